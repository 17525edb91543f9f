#pragma once

#include <windows.h>

namespace utils {

// Keeps the calling thread's last-error value across code that calls Win32 functions on
// the caller's behalf: read when built, written back when destroyed.
class CLastErrorSaver {
public:
    CLastErrorSaver() noexcept : m_saved(::GetLastError()) {}
    ~CLastErrorSaver() { ::SetLastError(m_saved); }

    CLastErrorSaver(const CLastErrorSaver&) = delete;
    CLastErrorSaver& operator=(const CLastErrorSaver&) = delete;

    DWORD Saved() const noexcept { return m_saved; }

private:
    DWORD m_saved;
};

}  // namespace utils
