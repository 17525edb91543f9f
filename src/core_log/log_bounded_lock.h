#pragma once

#include "utils/Clock.h"
#include "utils/OwnedLock.h"

#include <windows.h>

namespace core_log {

// How long a log call waits for the manager's lock before it drops its line. A ring write
// holds the lock for well under a millisecond; a window write for as long as the viewer
// takes, up to its time-out.
inline constexpr DWORD LOG_LOCK_WAIT_MS = 50;

// The manager's lock, taken within a bound or not at all: the callers are the host's
// lookups, and none of them may wait without bound. The lock names its holder, so a thread
// killed while it holds the lock, or while it waits for it, costs the next caller at most a
// look at the dead holder: that caller takes the lock over and is told, to release whatever
// the dead holder had open. Polls the lock each millisecond through the clock seam.
class log_bounded_lock {
public:
    log_bounded_lock(utils::COwnedLock& lock, utils::CClock& clock) noexcept
        : m_guard(lock.LockWithin(LOG_LOCK_WAIT_MS, clock)) {}

    log_bounded_lock(const log_bounded_lock&) = delete;
    log_bounded_lock& operator=(const log_bounded_lock&) = delete;

    bool owns() const noexcept { return m_guard.Owns(); }
    bool took_over() const noexcept { return m_guard.TookOver(); }

private:
    utils::COwnedLockGuard m_guard;
};

}  // namespace core_log
