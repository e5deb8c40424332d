// Stands in for xray.exe (and sing-box.exe) in the Windows tests under Wine, where no
// engine exists: takes "run -c FILE" like the engines, records its arguments and the
// configuration's inbound ports in ".invocation" in the working folder, and serves the
// two local inbounds the client's configurations open (SOCKS 10808, HTTP 10809) until it
// is killed. Every HTTP request, proxied or not, gets "200 OK" with a short body, so that
// a ping through the HTTP inbound answers. A configuration that cannot be read ends it
// with exit code 23, as a broken file ends the real engines. KIVO_STAND_IN_LISTEN_AFTER_MS
// makes it an engine slow to open its ports, for a connect that stays in its first state.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned short kSocksPort = 10808;
constexpr unsigned short kHttpPort = 10809;

SOCKET listenOn(unsigned short port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void answerHttp(SOCKET c)
{
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, size_t(n));
    }
    const std::string body = "stand-in engine\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    send(c, answer.data(), int(answer.size()), 0);
    shutdown(c, SD_BOTH);
    closesocket(c);
}

void serve(SOCKET s, bool http)
{
    for (;;) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return;
        if (http)
            std::thread(answerHttp, c).detach();
        else
            closesocket(c);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string config;
    std::ostringstream args;
    for (int i = 1; i < argc; ++i) {
        args << (i > 1 ? " " : "") << argv[i];
        if (std::string(argv[i]) == "-c" && i + 1 < argc)
            config = argv[i + 1];
    }
    std::ifstream in(config, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (config.empty() || !in || text.str().find("\"inbounds\"") == std::string::npos) {
        std::fprintf(stderr, "stand-in engine: cannot read the configuration \"%s\"\n", config.c_str());
        return 23;
    }
    {
        std::ofstream rec(".invocation", std::ios::binary | std::ios::trunc);
        rec << args.str() << "\n";
    }

    if (const char *after = std::getenv("KIVO_STAND_IN_LISTEN_AFTER_MS"))
        Sleep(DWORD(std::strtoul(after, nullptr, 10)));

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 24;
    const SOCKET socks = listenOn(kSocksPort);
    const SOCKET http = listenOn(kHttpPort);
    if (socks == INVALID_SOCKET || http == INVALID_SOCKET) {
        std::fprintf(stderr, "stand-in engine: the local ports are taken\n");
        return 25;
    }
    std::printf("stand-in engine: listening on 127.0.0.1:%u and 127.0.0.1:%u\n", kSocksPort, kHttpPort);
    std::fflush(stdout);
    std::thread(serve, socks, false).detach();
    serve(http, true);
    return 0;
}
