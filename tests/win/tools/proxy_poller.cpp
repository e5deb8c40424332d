// Watches the current user's proxy from outside, as a program that follows it would: reads
// ProxyEnable and ProxyServer every 5 ms and prints one line at each change,
// "ENABLE SERVER" ("-" for an absent value), the first after "ready". Ends once the file
// named by its argument exists.
//
// usage: proxy_poller STOPFILE

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string enableValue()
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return "-";
    return std::to_string(value);
}

std::string serverValue()
{
    wchar_t buffer[1024];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "-";
    std::string out;
    for (const wchar_t *c = buffer; *c; ++c)
        out += char(*c < 128 ? *c : '?');
    return out;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_poller STOPFILE\n");
        return 64;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string last;
    while (GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        const std::string now = enableValue() + " " + serverValue();
        if (now != last) {
            std::printf("%s\n", now.c_str());
            std::fflush(stdout);
            last = now;
        }
        Sleep(5);
    }
    return 0;
}
