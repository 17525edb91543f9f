#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace test_support {

// CreateProcessW for the programs a test starts. Under load Wine sometimes fails to set a new
// 64-bit process up at all: it dies before running any of its code ("failed to map the shared
// user data") and the call fails with ERROR_INTERNAL_ERROR. Such a start is made once more,
// and said on standard error; any other failure is the caller's to report, with its error.
inline bool StartProcess(const wchar_t* application, const std::wstring& commandLine,
                         bool inheritHandles, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line.
        std::wstring buffer = commandLine;
        if (::CreateProcessW(application, buffer.data(), nullptr, nullptr, inheritHandles, 0,
                             nullptr, nullptr, startup, info)) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 2) {
            ::SetLastError(error);
            return false;
        }
        std::fprintf(stderr, "Wine did not start %ls (Internal error); starting it once more\n",
                     commandLine.c_str());
        std::fflush(stderr);
    }
}

}  // namespace test_support
