/*
 * Tests `ApplyTitleBarTheme` by swapping the call in `host::titleBarThemeCalls()` for a recorder
 * and staging the `AppsUseLightTheme` value under the personalization key in the current user's
 * registry. `Fixture` saves the user's value and its type first, and afterwards puts them back or
 * deletes the value, and restores `host::SetDarkTitleBar`, so a failing check still leaves the
 * setting as it was. The table case fixes how each value type maps to a call and its dark flag.
 * The last case checks that the value is read afresh on each call.
 */
#include "mini_test.h"
#include "host/windows/native/title_bar_theme.h"

#include <cstdio>
#include <vector>

namespace host = kivo::host;

namespace {

struct Seen {
    int calls = 0;
    HWND window = nullptr;
    // -1 is neither `TRUE` nor `FALSE`, so "never called" is told apart from a call with `FALSE`.
    BOOL dark = -1;
};
Seen seen;

void recordDarkTitleBar(HWND window, BOOL dark)
{
    ++seen.calls;
    seen.window = window;
    seen.dark = dark;
}

// Puts the real DWM call back and the user's own setting, also when a check failed.
struct Fixture {
    std::vector<BYTE> saved;
    DWORD savedType = 0;
    // False when the user had no value, so the destructor deletes rather than restores.
    bool hadValue = false;

    Fixture()
    {
        DWORD size = 0;
        // The first read gets the size only. `RRF_RT_ANY` lets a value of any type be saved and
        // later written back with its own type.
        hadValue = RegGetValueW(HKEY_CURRENT_USER, host::kPersonalizeKey, host::kAppsUseLightTheme, RRF_RT_ANY,
                                &savedType, nullptr, &size) == ERROR_SUCCESS;
        if (hadValue) {
            saved.resize(size);
            RegGetValueW(HKEY_CURRENT_USER, host::kPersonalizeKey, host::kAppsUseLightTheme, RRF_RT_ANY, &savedType,
                         saved.data(), &size);
        }
        host::titleBarThemeCalls().setDarkTitleBar = recordDarkTitleBar;
        // `seen` is reset after the swap, so each row starts at zero calls.
        seen = {};
    }
    ~Fixture()
    {
        host::titleBarThemeCalls().setDarkTitleBar = host::SetDarkTitleBar;
        if (hadValue)
            write(savedType, saved.data(), DWORD(saved.size()));
        else
            remove();
    }
    static void write(DWORD type, const void *data, DWORD size)
    {
        HKEY key = nullptr;
        CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, host::kPersonalizeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr) == ERROR_SUCCESS);
        CHECK(RegSetValueExW(key, host::kAppsUseLightTheme, 0, type, static_cast<const BYTE *>(data), size)
              == ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void writeNumber(DWORD value) { write(REG_DWORD, &value, sizeof(value)); }
    static void remove() { RegDeleteKeyValueW(HKEY_CURRENT_USER, host::kPersonalizeKey, host::kAppsUseLightTheme); }
};

// A fixed non-null handle value, only compared with the one the recorder receives.
const HWND kWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x4242));

} // namespace

TEST_CASE("the app colour setting in the registry decides the title bar")
{
    enum class Setting { Number, Missing, Text, Binary };
    struct Row {
        const char *what;
        Setting setting;
        DWORD number;
        int expectedCalls;
        BOOL expectedDark;
    };
    // Only a `REG_DWORD` leads to a call: 0 gives dark `TRUE` and any other number `FALSE`, as in
    // the row for 2. A missing value, a `REG_SZ` "0" and four zero bytes of `REG_BINARY` each
    // leave the call unmade, so `dark` stays -1.
    const std::vector<Row> rows = {
        {"0: dark apps", Setting::Number, 0, 1, TRUE},
        {"1: light apps", Setting::Number, 1, 1, FALSE},
        {"any other number is not 0: light", Setting::Number, 2, 1, FALSE},
        {"missing: untouched", Setting::Missing, 0, 0, -1},
        {"a text \"0\" is of another type: untouched", Setting::Text, 0, 0, -1},
        {"four binary zero bytes are of another type: untouched", Setting::Binary, 0, 0, -1},
    };
    for (const Row &row : rows) {
        Fixture fixture;
        switch (row.setting) {
        case Setting::Number:
            Fixture::writeNumber(row.number);
            break;
        case Setting::Missing:
            Fixture::remove();
            break;
        case Setting::Text:
            // `sizeof(L"0")` counts the terminator: two wide characters.
            Fixture::write(REG_SZ, L"0", sizeof(L"0"));
            break;
        case Setting::Binary: {
            const BYTE zero[4] = {};
            Fixture::write(REG_BINARY, zero, sizeof(zero));
            break;
        }
        }
        host::ApplyTitleBarTheme(kWindow);
        const bool ok = seen.calls == row.expectedCalls && seen.dark == row.expectedDark
                        && (row.expectedCalls == 0 || seen.window == kWindow);
        if (!ok) {
            std::printf("  row \"%s\": %d calls, dark %d\n", row.what, seen.calls, int(seen.dark));
            CHECK(ok);
        }
    }
}

TEST_CASE("the setting is read again on every call")
{
    Fixture fixture;
    Fixture::writeNumber(1);
    host::ApplyTitleBarTheme(kWindow);
    CHECK(seen.dark == FALSE);
    // The value changes between calls, so a result cached from the first call would fail here.
    Fixture::writeNumber(0);
    host::ApplyTitleBarTheme(kWindow);
    CHECK(seen.dark == TRUE);
    CHECK(seen.calls == 2);
}

MINI_MAIN()
