/*
 * Turns launch at start-up on, off and reads it back through two HKCU values of the same name: the
 * Run value holding the quoted program path, and the binary StartupApproved value. setValue,
 * deleteValue and readValue wrap the registry calls and turn each status into a message. enable
 * writes Run before the approval, and isEnabled reads the approval only when Run names this
 * program.
 */
#include "platform/windows/native/startup_registry.h"

#include <windows.h>

#include <vector>

namespace kivo::startup {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

namespace {

std::string failure(const char *what, LSTATUS status)
{
    return std::string(what) + " failed (error " + std::to_string(status) + ")";
}

// Creates the key when it is missing, with write access only; the handle is closed before the
// status is checked, so it is also closed on failure.
bool setValue(const wchar_t *key, const std::wstring &name, DWORD type, const void *data, DWORD size, std::string &error)
{
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) {
        error = failure("RegCreateKeyExW", status);
        return false;
    }
    status = RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE *>(data), size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) {
        error = failure("RegSetValueExW", status);
        return false;
    }
    return true;
}

bool deleteValue(const wchar_t *key, const std::wstring &name, std::string &error)
{
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name.c_str());
    // A value that is already gone counts as success, so disable also works for an entry that was
    // never written.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        error = failure("RegDeleteKeyValueW", status);
        return false;
    }
    return true;
}

// Missing covers both an absent value and a value of a type not asked for.
enum class Read { Found, Missing, Failed };

// Reads a value of the types in `flags` into `data`.
Read readValue(const wchar_t *key, const std::wstring &name, DWORD flags, std::vector<BYTE> &data, std::string &error)
{
    // The first pass has no buffer: Windows answers with success and the size, e.g. 40 bytes; the
    // buffer grows to 40 and the loop reads again. ERROR_MORE_DATA means the value grew between
    // the passes.
    for (;;) {
        DWORD size = DWORD(data.size());
        const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), flags | RRF_NOEXPAND, nullptr,
                                            data.empty() ? nullptr : data.data(), &size);
        if (status == ERROR_FILE_NOT_FOUND)
            return Read::Missing;
        if (status == ERROR_UNSUPPORTED_TYPE)
            return Read::Missing; // a value of another type is not ours
        // An empty value (size 0) falls through as Found with no data.
        if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
            data.resize(size);
            continue;
        }
        if (status != ERROR_SUCCESS) {
            error = failure("RegGetValueW", status);
            return Read::Failed;
        }
        data.resize(size);
        return Read::Found;
    }
}

} // namespace

std::wstring runCommand(const std::wstring &exePath)
{
    return L"\"" + exePath + L"\"";
}

bool enable(const std::wstring &name, const std::wstring &exePath, std::string &error)
{
    const std::wstring command = runCommand(exePath);
    // The size counts the terminating null: `"C:\a b.exe"` with its quotes is 12 characters, so 13
    // × 2 = 26 bytes.
    if (!setValue(kRunKey, name, REG_SZ, command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t)), error))
        return false;
    const BYTE approved[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // This is reached only when the Run value was written.
    return setValue(kApprovedKey, name, REG_BINARY, approved, sizeof(approved), error);
}

bool disable(const std::wstring &name, std::string &error)
{
    // Both deletions run even when the first fails; `error` then holds the message of the later
    // failure, if there was one.
    const bool run = deleteValue(kRunKey, name, error);
    const bool approved = deleteValue(kApprovedKey, name, error);
    return run && approved;
}

bool isEnabled(const std::wstring &name, const std::wstring &exePath, bool &enabled, std::string &error)
{
    // Set first, so that every early return reports "not enabled".
    enabled = false;
    std::vector<BYTE> data;
    const Read run = readValue(kRunKey, name, RRF_RT_REG_SZ, data, error);
    if (run == Read::Failed)
        return false;
    if (run == Read::Missing)
        return true;
    std::wstring value(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
    // The size read includes the terminator, so trailing nulls are dropped before the comparison.
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    // The comparison is exact, case included. Another program's entry returns true with `enabled`
    // false.
    if (value != exePath && value != runCommand(exePath))
        return true;

    data.clear();
    // The approval is read whatever its type, because only its first byte matters.
    const Read approved = readValue(kApprovedKey, name, RRF_RT_ANY, data, error);
    if (approved == Read::Failed)
        return false;
    // For example, {2, 0, …} has bit 0 clear, so the entry is enabled; {3, 0, …} has it set, so
    // the entry is disabled. An approval value of 0 or 1 bytes also counts as enabled.
    enabled = approved == Read::Missing || data.size() < 2 || (data[0] & 1) == 0;
    return true;
}

} // namespace kivo::startup
