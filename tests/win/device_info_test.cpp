/*
 * Tests the device information readers against the real registry and system. A helper writes a
 * known MachineId value under the key, the reader must return it, and the value is deleted again
 * so the next case finds it missing. The cases share that one registry value.
 */
#include "mini_test.h"
#include "platform/windows/native/device_info_native.h"

#include <windows.h>

#include <string>

namespace {

const wchar_t *kKey = L"SOFTWARE\\Microsoft\\SQMClient";

bool setMachineId(const std::wstring &value)
{
    HKEY key = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit registry view even from a 32-bit build, and creating the
    // key when it is absent lets the test run on a system without it.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The size counts the terminating null: the 38-character id takes 39 * 2 = 78 bytes.
    const LSTATUS rc = RegSetValueExW(key, L"MachineId", 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                      DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void removeMachineId()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"MachineId");
        RegCloseKey(key);
    }
}

} // namespace

TEST_CASE("the machine id is read from the SQM client key")
{
    const std::wstring id = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    CHECK(setMachineId(id));
    std::wstring got;
    std::string error;
    CHECK(kivo::windevice::machineId(got, error));
    CHECK(got == id);
    removeMachineId();
}

TEST_CASE("a missing machine id is a failure, not an empty id")
{
    removeMachineId();
    std::wstring got = L"left";
    std::string error;
    // The call must report failure and fill in a reason; what it leaves in got is not checked.
    CHECK(!kivo::windevice::machineId(got, error));
    CHECK(!error.empty());
}

TEST_CASE("the computer name is not empty")
{
    std::wstring name;
    std::string error;
    CHECK(kivo::windevice::computerName(name, error));
    CHECK(!name.empty());
    // An embedded null would show a length taken with its terminator or an unfilled buffer.
    CHECK(name.find(L'\0') == std::wstring::npos);
}

MINI_MAIN()
