// The system tools by full path: the folder is the system's, whatever the working folder.
#include "mini_test.h"

#include "platform/windows/native/system_folder.h"

#include <windows.h>

namespace {

bool isFile(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    // True only for an existing entry that is not a directory; a missing path yields
    // `INVALID_FILE_ATTRIBUTES`.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring systemFolder()
{
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // `GetSystemDirectoryW` returns the length without the terminator, so the string ends exactly
    // at the folder name.
    return std::wstring(folder, n);
}

} // namespace

TEST_CASE("tools are in the system folder")
{
    for (const wchar_t *tool : {L"reg.exe", L"taskkill.exe"}) {
        const std::wstring path = winsys::systemProgram(tool);
        CHECK(path == systemFolder() + L"\\" + tool);
        CHECK(isFile(path));
    }
}

TEST_CASE("the working folder does not matter")
{
    wchar_t temp[MAX_PATH];
    CHECK(GetTempPathW(MAX_PATH, temp) > 0);
    const std::wstring before = winsys::systemProgram(L"reg.exe");
    // After moving to the temporary folder, any result that depended on the working folder would
    // now differ from `before`.
    CHECK(SetCurrentDirectoryW(temp) != 0);
    CHECK(winsys::systemProgram(L"reg.exe") == before);
}

MINI_MAIN()
