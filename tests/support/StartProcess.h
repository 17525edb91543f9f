#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "utils/Handle.h"

namespace test_support {

// CreateProcessW for the programs a test starts. Under load Wine sometimes fails to set a new
// 64-bit process up at all: it dies before running any of its code ("failed to map the shared
// user data") and the call fails with ERROR_INTERNAL_ERROR. Such a start is made once more,
// and said on standard error; any other failure is the caller's to report, with its error.
inline bool StartProcess(const wchar_t* application, const std::wstring& commandLine,
                         bool inheritHandles, STARTUPINFOW* startup, PROCESS_INFORMATION* info,
                         DWORD creationFlags = 0) {
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line.
        std::wstring buffer = commandLine;
        if (::CreateProcessW(application, buffer.data(), nullptr, nullptr, inheritHandles,
                             creationFlags, nullptr, nullptr, startup, info)) {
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

// How a child starts: by default with no handle inherited and the caller's console.
struct SChildStart {
    // Given, the program file; otherwise the command line's first word names it.
    const wchar_t* application = nullptr;
    DWORD creationFlags = 0;
    // Given (all three or none), the child's standard handles, which it inherits: the caller
    // makes each inheritable.
    bool standardHandles = false;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    // Every inheritable handle of the caller, with or without standard handles.
    bool inheritHandles = false;
};

// One child program a test starts: its process handle, id and first thread's id. The handle
// is closed when the object goes; the program is not ended by it.
class CChildProcess {
public:
    bool Start(const std::wstring& commandLine, const SChildStart& how = {}) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (how.standardHandles) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = how.input;
            startup.hStdOutput = how.output;
            startup.hStdError = how.error;
        }
        PROCESS_INFORMATION info{};
        if (!StartProcess(how.application, commandLine, how.inheritHandles || how.standardHandles,
                          &startup, &info, how.creationFlags)) {
            return false;
        }
        // Wine hands out no handles for a Unix program it starts.
        if (info.hThread != nullptr) {
            ::CloseHandle(info.hThread);
        }
        m_process.reset(info.hProcess);
        m_pid = info.dwProcessId;
        m_mainThread = info.dwThreadId;
        return true;
    }

    // The exit code, or STILL_ACTIVE when the program did not end within timeoutMs.
    DWORD Wait(DWORD timeoutMs) const {
        if (::WaitForSingleObject(m_process.get(), timeoutMs) != WAIT_OBJECT_0) {
            return STILL_ACTIVE;
        }
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(m_process.get(), &code);
        return code;
    }
    // As Wait; a program that did not end within timeoutMs is ended with endCode, and waited
    // for as long again.
    DWORD WaitOrEnd(DWORD timeoutMs, UINT endCode) {
        const DWORD code = Wait(timeoutMs);
        if (code == STILL_ACTIVE) {
            End(endCode, timeoutMs);
        }
        return code;
    }
    // Ends a program still running, and waits up to timeoutMs for it to be gone.
    void End(UINT endCode, DWORD timeoutMs) {
        if (m_process) {
            ::TerminateProcess(m_process.get(), endCode);
            ::WaitForSingleObject(m_process.get(), timeoutMs);
        }
    }

    explicit operator bool() const { return static_cast<bool>(m_process); }
    HANDLE Handle() const { return m_process.get(); }
    DWORD Pid() const { return m_pid; }
    DWORD MainThread() const { return m_mainThread; }

private:
    utils::CHandle m_process;
    DWORD m_pid = 0;
    DWORD m_mainThread = 0;
};

}  // namespace test_support
