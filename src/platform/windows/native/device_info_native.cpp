/*
 * Reads two machine identifiers through Win32: the MachineId string from the 64-bit registry view
 * under HKLM, and the fully qualified DNS computer name. Each function first asks Windows for the
 * size it needs, then reads into a buffer with room to spare, and puts the Windows error code into
 * `error` on failure.
 */
#include "platform/windows/native/device_info_native.h"

#include <windows.h>

#include <vector>

namespace kivo::windevice {

bool machineId(std::wstring &id, std::string &error)
{
    const wchar_t *key = L"SOFTWARE\\Microsoft\\SQMClient";
    const wchar_t *value = L"MachineId";
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
    DWORD bytes = 0;
    // With no buffer, this call only sets `bytes` to the value's size in bytes.
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) {
        error = "machine id not readable (" + std::to_string(rc) + ")";
        return false;
    }
    // One extra wide character keeps the text terminated even when the stored string has no null;
    // e.g. 78 bytes give 39 + 1 = 40 characters.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = DWORD(buffer.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, buffer.data(), &bytes);
    if (rc != ERROR_SUCCESS) {
        error = "machine id not readable (" + std::to_string(rc) + ")";
        return false;
    }
    id.assign(buffer.data());
    if (id.empty()) {
        error = "machine id is empty";
        return false;
    }
    return true;
}

bool computerName(std::wstring &name, std::string &error)
{
    DWORD size = 0;
    // With no buffer the call fails and sets `size` to the characters needed, null included; zero
    // means Windows gave no size at all.
    GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
    if (size == 0) {
        error = "computer name not readable (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    std::vector<wchar_t> buffer(size + 1, L'\0');
    size = DWORD(buffer.size());
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer.data(), &size)) {
        error = "computer name not readable (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    // On success `size` counts the characters without the null, so the null is left out of the
    // name.
    name.assign(buffer.data(), size);
    return true;
}

} // namespace kivo::windevice
