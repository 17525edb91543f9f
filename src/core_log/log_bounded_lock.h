#pragma once

#include "utils/Clock.h"
#include "utils/CriticalSection.h"

#include <windows.h>

namespace core_log {

// How long a log call waits for the manager's lock before it drops its line. A ring write
// holds the lock for well under a millisecond; a window write for as long as the viewer
// takes, up to its time-out, and a thread killed inside one holds it for ever.
inline constexpr DWORD LOG_LOCK_WAIT_MS = 50;

// The manager's lock, taken within a bound or not at all: the callers are the host's
// lookups, and none of them may wait without bound on a lock that a killed thread could
// hold. Polls the lock each millisecond through the clock seam.
class log_bounded_lock {
public:
    log_bounded_lock(utils::CCriticalSection& section, utils::CClock& clock) noexcept
        : m_section(section), m_owns(section.TryEnter()) {
        const DWORD begun = clock.Ticks();
        while (!m_owns && clock.Ticks() - begun < LOG_LOCK_WAIT_MS) {
            clock.Sleep(1);
            m_owns = section.TryEnter();
        }
    }
    ~log_bounded_lock() {
        if (m_owns) {
            m_section.Leave();
        }
    }

    log_bounded_lock(const log_bounded_lock&) = delete;
    log_bounded_lock& operator=(const log_bounded_lock&) = delete;

    bool owns() const noexcept { return m_owns; }

private:
    utils::CCriticalSection& m_section;
    bool m_owns;
};

}  // namespace core_log
