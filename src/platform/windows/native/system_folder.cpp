/*
 * Joins `fileName` to the folder from GetSystemDirectoryW, which returns zero on failure or a size
 * of at least MAX_PATH when the buffer is too small; both cases give an empty path.
 */
#include "platform/windows/native/system_folder.h"

#include <windows.h>

namespace winsys {

std::wstring systemProgram(const std::wstring &fileName)
{
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    std::wstring path(folder, n);
    // Only a folder without a trailing backslash gets one.
    if (path.back() != L'\\')
        path += L'\\';
    return path + fileName;
}

} // namespace winsys
