#pragma once

#include <windows.h>

#include <string>

namespace test_support {

// The folder that holds the running test program, with its trailing separator: the helper
// programs and the DLL are built next to it.
inline std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

}  // namespace test_support
