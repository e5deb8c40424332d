#pragma once
// A very small test harness for the Qt-free Windows tests that run under Wine.
// Prints one line per failed check and a closing "N passed, N failed" line.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace mini {

struct Case {
    const char *name;
    std::function<void()> body;
};

inline std::vector<Case> &cases()
{
    static std::vector<Case> all;
    return all;
}

inline bool &currentFailed()
{
    static bool failed = false;
    return failed;
}

struct Register {
    Register(const char *name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

inline void check(bool ok, const char *expr, const char *file, int line)
{
    if (!ok) {
        std::printf("FAIL %s:%d: %s\n", file, line, expr);
        currentFailed() = true;
    }
}

inline int run()
{
    int passed = 0, failed = 0;
    for (const Case &c : cases()) {
        currentFailed() = false;
        c.body();
        if (currentFailed()) {
            ++failed;
            std::printf("FAIL   %s\n", c.name);
        } else {
            ++passed;
            std::printf("PASS   %s\n", c.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace mini

#define MINI_CAT2(a, b) a##b
#define MINI_CAT(a, b) MINI_CAT2(a, b)
#define TEST_CASE(name) \
    static void MINI_CAT(test_, __LINE__)(); \
    static mini::Register MINI_CAT(reg_, __LINE__)(name, MINI_CAT(test_, __LINE__)); \
    static void MINI_CAT(test_, __LINE__)()
#define CHECK(expr) mini::check(static_cast<bool>(expr), #expr, __FILE__, __LINE__)
#define MINI_MAIN() int main() { return mini::run(); }
