#pragma once

#include "utils/Clock.h"

#include <windows.h>

#include <atomic>

namespace test_support {

// A clock that tests drive: ticks move only when a test advances them or when the code
// under test sleeps, so a 46 s window costs nothing. It starts just below the 32-bit tick's
// wrap by default, so windows measured from the start cross it; the 64-bit tick goes on
// counting across it.
class CFakeClock final : public utils::CClock {
public:
    static constexpr DWORD NEAR_WRAP = 0xFFFFFFFFu - 30000u;

    explicit CFakeClock(ULONGLONG start = NEAR_WRAP) noexcept : m_ticks(start) {
        m_localTime = SYSTEMTIME{2026, 12, 2, 22, 9, 5, 7, 42};
    }

    ULONGLONG Ticks64() noexcept override { return m_ticks.load(); }
    void Sleep(DWORD milliseconds) noexcept override {
        ::InterlockedIncrement(&m_sleeps);
        Advance(milliseconds);
    }
    void LocalTime(SYSTEMTIME* time) noexcept override { *time = m_localTime; }

    void Advance(ULONGLONG milliseconds) noexcept { m_ticks.fetch_add(milliseconds); }
    // Sets the low 32 bits and moves the 64-bit tick the shorter way there (by at most 2^31
    // ms either way): tests written in 32-bit ticks keep one continuous 64-bit time.
    void Set(DWORD ticks) noexcept {
        ULONGLONG now = m_ticks.load();
        ULONGLONG next;
        do {
            const LONG step = static_cast<LONG>(ticks - static_cast<DWORD>(now));
            next = now + static_cast<ULONGLONG>(static_cast<LONGLONG>(step));
        } while (!m_ticks.compare_exchange_weak(now, next));
    }
    void SetLocalTime(const SYSTEMTIME& time) noexcept { m_localTime = time; }
    LONG Sleeps() const noexcept { return m_sleeps; }

private:
    std::atomic<ULONGLONG> m_ticks;
    volatile LONG m_sleeps = 0;
    SYSTEMTIME m_localTime;
};

}  // namespace test_support
