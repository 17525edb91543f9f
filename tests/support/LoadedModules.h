#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "utils/Handle.h"

namespace test_support {

// The system DLLs that a process gets with user32 (its desktop connection and what comes
// with it), and shlwapi: a host that never shows a window should have none of them.
inline const std::vector<std::wstring>& DesktopModules() {
    static const std::vector<std::wstring> names = {L"user32.dll", L"gdi32.dll", L"win32u.dll",
                                                    L"imm32.dll", L"shlwapi.dll"};
    return names;
}

// The names of this process's modules as the system lists them, lower case.
inline std::vector<std::wstring> LoadedModules() {
    std::vector<std::wstring> names;
    // It fails with INVALID_HANDLE_VALUE, as a file would.
    utils::CFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snapshot) {
        return names;
    }
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more;
         more = ::Module32NextW(snapshot.get(), &entry)) {
        std::wstring name(entry.szModule);
        for (wchar_t& c : name) {
            if (c >= L'A' && c <= L'Z') {
                c = static_cast<wchar_t>(c - L'A' + L'a');
            }
        }
        names.push_back(name);
    }
    return names;
}

// Which of `wanted` are loaded now, as one line for a failure message ("" for none).
inline std::string LoadedAmong(const std::vector<std::wstring>& wanted) {
    const std::vector<std::wstring> loaded = LoadedModules();
    std::string found;
    for (const std::wstring& name : wanted) {
        for (const std::wstring& module : loaded) {
            if (module == name) {
                found += (found.empty() ? "" : " ") + std::string(name.begin(), name.end());
            }
        }
    }
    return found;
}

inline bool IsLoaded(const wchar_t* name) {
    return !LoadedAmong({name}).empty();
}

}  // namespace test_support
