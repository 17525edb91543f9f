#pragma once

#include <windows.h>

#include <string>

namespace test_support {

// A name no other run of any test program uses at the same time: for files, folders and
// named kernel objects, which every process of the machine (or the Wine prefix) shares.
inline std::wstring UniqueName(const wchar_t* prefix) {
    static volatile LONG counter = 0;
    return std::wstring(prefix) + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::InterlockedIncrement(&counter));
}

}  // namespace test_support
