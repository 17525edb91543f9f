#pragma once

#include "utils/Clock.h"

#include <windows.h>

#include <atomic>

namespace utils {

// A lock that a thread killed while holding it, or while waiting for it, cannot keep. The
// word holds its owner's identity (CThreadIdentity); a taker that finds the word held by a
// thread that has ended takes it over and is told so, so that it can reset whatever the dead
// owner was half-way through writing. A waiter leaves nothing behind: there is no count of
// waiters to raise.
//
// Not recursive, and never waits without a bound: a caller either tries once or gives a
// bound, and decides what to do without the lock.
class COwnedLock {
public:
    enum class ETake {
        // Held by a live thread.
        BUSY,
        TAKEN,
        // Taken from an owner that had ended: what it guarded may be half-written.
        TAKEN_OVER,
    };

    constexpr COwnedLock() = default;
    COwnedLock(const COwnedLock&) = delete;
    COwnedLock& operator=(const COwnedLock&) = delete;

    // One try; a held word's owner is looked at (a few system calls) only when the word is
    // held.
    ETake TryTake() noexcept;
    // Tries each millisecond of the clock until boundMs have passed; the owner is looked at
    // on the first refusal and every few milliseconds after.
    ETake TakeWithin(DWORD boundMs, CClock& clock) noexcept;
    // By the thread that took it.
    void Release() noexcept;

    // The holder's identity, 0 when free.
    ULONGLONG Owner() const noexcept { return m_owner.load(std::memory_order_acquire); }

private:
    ETake TryAs(ULONGLONG self, bool lookAtOwner) noexcept;

    std::atomic<ULONGLONG> m_owner{0};
};

static_assert(std::atomic<ULONGLONG>::is_always_lock_free,
              "the lock word must change by one instruction");

// Holds a COwnedLock for its own lifetime if it could be had.
class COwnedLockGuard {
public:
    // Tries once.
    explicit COwnedLockGuard(COwnedLock& lock) noexcept : m_lock(lock), m_take(lock.TryTake()) {}
    COwnedLockGuard(COwnedLock& lock, DWORD boundMs, CClock& clock) noexcept
        : m_lock(lock), m_take(lock.TakeWithin(boundMs, clock)) {}
    ~COwnedLockGuard() {
        if (Owns()) {
            m_lock.Release();
        }
    }

    COwnedLockGuard(const COwnedLockGuard&) = delete;
    COwnedLockGuard& operator=(const COwnedLockGuard&) = delete;

    bool Owns() const noexcept { return m_take != COwnedLock::ETake::BUSY; }
    bool TookOver() const noexcept { return m_take == COwnedLock::ETake::TAKEN_OVER; }

private:
    COwnedLock& m_lock;
    COwnedLock::ETake m_take;
};

}  // namespace utils
