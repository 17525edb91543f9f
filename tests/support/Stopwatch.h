#pragma once

#include <windows.h>

namespace test_support {

// Milliseconds since it was made, by the performance counter, which Wine reads from the host's
// monotonic clock. Wine's tick count (GetTickCount) is kept up to date by its server and lags
// on a busy machine: a 100 ms Sleep has measured 84 ms by it.
class CStopwatch {
public:
    CStopwatch() noexcept {
        ::QueryPerformanceFrequency(&m_frequency);
        ::QueryPerformanceCounter(&m_start);
    }

    DWORD ElapsedMs() const noexcept {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return static_cast<DWORD>((now.QuadPart - m_start.QuadPart) * 1000 / m_frequency.QuadPart);
    }

private:
    LARGE_INTEGER m_frequency;
    LARGE_INTEGER m_start;
};

}  // namespace test_support
