#pragma once

#include "utils/Clock.h"

#include <windows.h>

namespace test_support {

// A clock that tests drive: ticks move only when a test advances them or when the code
// under test sleeps, so a 46 s window costs nothing. It starts just below the tick counter's
// wrap by default, so windows measured from the start cross it.
class CFakeClock final : public utils::CClock {
public:
    static constexpr DWORD NEAR_WRAP = 0xFFFFFFFFu - 30000u;

    explicit CFakeClock(DWORD start = NEAR_WRAP) noexcept : m_ticks(static_cast<LONG>(start)) {
        m_localTime = SYSTEMTIME{2026, 12, 2, 22, 9, 5, 7, 42};
    }

    DWORD Ticks() noexcept override { return static_cast<DWORD>(m_ticks); }
    void Sleep(DWORD milliseconds) noexcept override {
        ::InterlockedIncrement(&m_sleeps);
        Advance(milliseconds);
    }
    void LocalTime(SYSTEMTIME* time) noexcept override { *time = m_localTime; }

    void Advance(DWORD milliseconds) noexcept {
        ::InterlockedExchangeAdd(&m_ticks, static_cast<LONG>(milliseconds));
    }
    void Set(DWORD ticks) noexcept { ::InterlockedExchange(&m_ticks, static_cast<LONG>(ticks)); }
    void SetLocalTime(const SYSTEMTIME& time) noexcept { m_localTime = time; }
    LONG Sleeps() const noexcept { return m_sleeps; }

private:
    volatile LONG m_ticks;
    volatile LONG m_sleeps = 0;
    SYSTEMTIME m_localTime;
};

}  // namespace test_support
