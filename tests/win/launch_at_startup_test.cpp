/*
 * Tests the startup registration functions against the real current-user registry, where they keep
 * a Run value and an approval value under the keys the startup namespace names. The local helpers
 * read and write those values directly through the registry API rather than through the code under
 * test. This lets a case stage states a user or another tool could leave, then check `enable`,
 * `disable`, `isEnabled` and `runCommand` against the raw stored bytes. Every case, and every row
 * of the table case, holds a `Cleanup` that deletes both names from both keys on scope exit, so a
 * failing check does not carry values into the next case.
 */
#include "mini_test.h"
#include "platform/windows/native/startup_registry.h"

#include <windows.h>

#include <string>
#include <vector>

namespace startup = kivo::startup;
using Bytes = std::vector<BYTE>;

namespace {

// The value name every case writes; `Cleanup` removes it from both keys.
const std::wstring kName = L"Kivo VPN Test";
const std::wstring kPath = L"C:\\Program Files\\Kivo VPN\\kivo_vpn.exe";
// A second program's entry, staged only to prove that `disable` touches `kName` alone.
const std::wstring kOther = L"Other Program Test";

void removeValue(const wchar_t *key, const std::wstring &name)
{
    // The result is ignored: during cleanup the value is often already absent.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name.c_str());
}

// Removes what a case wrote, also when one of its checks failed.
struct Cleanup {
    ~Cleanup()
    {
        // Both names under both keys, four deletions in all; an absent value costs nothing.
        for (const std::wstring &name : {kName, kOther}) {
            removeValue(startup::kRunKey, name);
            removeValue(startup::kApprovedKey, name);
        }
    }
};

// Two calls: the first, with no buffer, yields the size in bytes and the second fills the buffer.
// `RRF_NOEXPAND` keeps expandable strings as stored. It returns false for a missing value, which
// `exists` relies on.
bool readRaw(const wchar_t *key, const std::wstring &name, DWORD &type, Bytes &data)
{
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    data.resize(size);
    // A zero-length value passes no buffer, since there is nothing to copy.
    return RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, size ? data.data() : nullptr, &size) == ERROR_SUCCESS;
}

void writeRaw(const wchar_t *key, const std::wstring &name, DWORD type, const void *data, DWORD size)
{
    HKEY h = nullptr;
    // Creates the key when absent, since a profile may not yet have the approval key.
    CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) == ERROR_SUCCESS);
    CHECK(RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE *>(data), size) == ERROR_SUCCESS);
    RegCloseKey(h);
}

void writeText(const wchar_t *key, const std::wstring &name, const std::wstring &text)
{
    // The size counts the terminating null: `C:\other.exe` is 12 characters, so (12 + 1) * 2 = 26
    // bytes.
    writeRaw(key, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t)));
}

std::wstring textOf(const Bytes &data)
{
    // The byte count becomes a character count, so an odd trailing byte is dropped. Trailing
    // nulls, stored or appended by `RegGetValueW`, are stripped so the text compares equal to a
    // plain literal.
    std::wstring s(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0')
        s.pop_back();
    return s;
}

bool enabledFor(const std::wstring &path)
{
    bool enabled = true;
    std::string error;
    // `isEnabled` reports through its out parameter. The call itself must succeed with an empty
    // error for every state staged here, including a missing or non-text Run value.
    CHECK(startup::isEnabled(kName, path, enabled, error));
    CHECK(error.empty());
    return enabled;
}

bool exists(const wchar_t *key, const std::wstring &name)
{
    DWORD type = 0;
    Bytes data;
    return readRaw(key, name, type, data);
}

} // namespace

// `enable` must store the path wrapped in double quotes as `REG_SZ`, and an approval value of
// exactly twelve bytes: 2 followed by eleven zeros.
TEST_CASE("enable writes the quoted path and the 12 approval bytes")
{
    Cleanup cleanup;
    std::string error;
    CHECK(startup::enable(kName, kPath, error));
    DWORD type = 0;
    Bytes data;
    CHECK(readRaw(startup::kRunKey, kName, type, data));
    CHECK(type == REG_SZ);
    CHECK(textOf(data) == L"\"C:\\Program Files\\Kivo VPN\\kivo_vpn.exe\"");
    CHECK(readRaw(startup::kApprovedKey, kName, type, data));
    CHECK(type == REG_BINARY);
    CHECK(data == Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    CHECK(enabledFor(kPath));
    // Another executable path is not this entry.
    CHECK(!enabledFor(L"C:\\Other\\kivo_vpn.exe"));
}

TEST_CASE("enable again after the user switched the entry off turns it on")
{
    Cleanup cleanup;
    std::string error;
    // An entry as a user might leave it switched off: bit 0 of the first byte is set and the later
    // bytes are non-zero. After `enable`, `isEnabled` must read it as on whatever the old bytes
    // held.
    const Bytes off = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    // `runCommand` yields the Run text just as `enable` stores it, so only the approval value
    // differs from an enabled entry.
    writeText(startup::kRunKey, kName, startup::runCommand(kPath));
    writeRaw(startup::kApprovedKey, kName, REG_BINARY, off.data(), DWORD(off.size()));
    CHECK(!enabledFor(kPath));
    CHECK(startup::enable(kName, kPath, error));
    CHECK(enabledFor(kPath));
}

TEST_CASE("disable deletes both values and leaves other programs alone")
{
    Cleanup cleanup;
    std::string error;
    // The other program's values are written first; after `disable` both must still exist.
    writeText(startup::kRunKey, kOther, L"C:\\other.exe");
    const Bytes approved = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    writeRaw(startup::kApprovedKey, kOther, REG_BINARY, approved.data(), DWORD(approved.size()));
    CHECK(startup::enable(kName, kPath, error));
    CHECK(startup::disable(kName, error));
    CHECK(!exists(startup::kRunKey, kName));
    CHECK(!exists(startup::kApprovedKey, kName));
    CHECK(!enabledFor(kPath));
    CHECK(exists(startup::kRunKey, kOther));
    CHECK(exists(startup::kApprovedKey, kOther));
    // Nothing left to delete is no failure.
    CHECK(startup::disable(kName, error));
    // Disabling an entry that is already gone must also leave the error text empty.
    CHECK(error.empty());
}

TEST_CASE("is enabled follows the Run value and the approval value")
{
    // The states the Run value can be in before `isEnabled` is asked.
    enum class Run { Absent, Quoted, Bare, OtherPath, NotText };
    struct Row {
        const char *what;
        Run run;
        bool approvedPresent;
        Bytes approved;
        bool expected;
    };
    const Bytes twelve = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Taken together, the rows require the following. The Run value must be text naming this exact
    // path, quoted or bare. A missing approval value counts as on. An approval value of at least 2
    // bytes with bit 0 of its first byte set counts as off. For example, {1, 0} is two bytes with
    // bit 0 set, so off, while {3} is one byte, so on.
    const std::vector<Row> rows = {
        {"no Run value", Run::Absent, true, twelve, false},
        {"Run value names another program", Run::OtherPath, true, twelve, false},
        {"Run value of another type", Run::NotText, false, {}, false},
        {"approved as enable writes it", Run::Quoted, true, twelve, true},
        {"bare path as written by hand", Run::Bare, true, twelve, true},
        {"no approval value", Run::Quoted, false, {}, true},
        {"first byte 3: bit 0 set, switched off", Run::Quoted, true, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"two bytes, bit 0 set", Run::Quoted, true, {1, 0}, false},
        {"first byte 6: bit 0 clear", Run::Quoted, true, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"one byte with bit 0 set: shorter than 2", Run::Quoted, true, {3}, true},
        {"zero bytes: shorter than 2", Run::Quoted, true, {}, true},
    };
    for (const Row &row : rows) {
        // A per-row `Cleanup` empties both keys at the end of each iteration, so no row sees
        // values from the one before.
        Cleanup cleanup;
        switch (row.run) {
        case Run::Absent:
            break;
        case Run::Quoted:
            writeText(startup::kRunKey, kName, L"\"" + kPath + L"\"");
            break;
        case Run::Bare:
            writeText(startup::kRunKey, kName, kPath);
            break;
        case Run::OtherPath:
            writeText(startup::kRunKey, kName, L"\"C:\\Program Files\\Kivo VPN\\old.exe\"");
            break;
        case Run::NotText: {
            const DWORD one = 1;
            // A `REG_DWORD` under the Run name: `isEnabled` must report not enabled rather than
            // fail.
            writeRaw(startup::kRunKey, kName, REG_DWORD, &one, sizeof(one));
            break;
        }
        }
        if (row.approvedPresent)
            writeRaw(startup::kApprovedKey, kName, REG_BINARY, row.approved.data(), DWORD(row.approved.size()));
        const bool enabled = enabledFor(kPath);
        // Only a mismatch prints the row's name, so the output says which row broke.
        if (enabled != row.expected) {
            std::printf("  row \"%s\": expected %d\n", row.what, int(row.expected));
            CHECK(enabled == row.expected);
        }
    }
}

TEST_CASE("a path with letters outside ASCII round-trips")
{
    Cleanup cleanup;
    // Cyrillic letters and a Latin letter with a ring in the folder name check that the wide path
    // survives `enable`, `isEnabled` and the stored Run text character for character.
    const std::wstring path = L"C:\\Users\\\x042E\x043B\x0438\x044F \x00C5se\\AppData\\Local\\Kivo VPN\\kivo_vpn.exe";
    std::string error;
    CHECK(startup::enable(kName, path, error));
    CHECK(enabledFor(path));
    DWORD type = 0;
    Bytes data;
    CHECK(readRaw(startup::kRunKey, kName, type, data));
    CHECK(textOf(data) == L"\"" + path + L"\"");
}

MINI_MAIN()
