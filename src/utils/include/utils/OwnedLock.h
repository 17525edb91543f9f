#pragma once

#include "utils/Clock.h"

#include <windows.h>

#include <atomic>

namespace utils {

class COwnedLockGuard;

// A lock that a thread killed while holding it, or while waiting for it, cannot keep. The
// word holds its owner's identity (CThreadIdentity); a taker that finds the word held by a
// thread that has ended takes it over and is told so, so that it can reset whatever the dead
// owner was half-way through writing. A waiter leaves nothing behind: there is no count of
// waiters to raise.
//
// Not recursive, and never waits without a bound: a caller either tries once or gives a
// bound, and decides what to do without the lock. It is held only through the guards that
// TryLock() and LockWithin() return.
class COwnedLock {
public:
    constexpr COwnedLock() = default;
    COwnedLock(const COwnedLock&) = delete;
    COwnedLock& operator=(const COwnedLock&) = delete;

    // One try, as a guard: empty when the lock is busy. A held word's owner is looked at (a
    // few system calls) only when the word is held.
    [[nodiscard]] COwnedLockGuard TryLock() noexcept;
    // As a guard, empty when the bound passed: tries each millisecond of the clock until
    // boundMs have passed; the owner is looked at on the first refusal and every few
    // milliseconds after.
    [[nodiscard]] COwnedLockGuard LockWithin(DWORD boundMs, CClock& clock) noexcept;

    // The holder's identity, 0 when free.
    ULONGLONG Owner() const noexcept { return m_owner.load(std::memory_order_acquire); }

private:
    // The take and the release are the guard's alone: no holder can forget to let go.
    friend class COwnedLockGuard;

    enum class ETake {
        // Held by a live thread.
        BUSY,
        TAKEN,
        // Taken from an owner that had ended: what it guarded may be half-written.
        TAKEN_OVER,
    };

    ETake TryTake() noexcept;
    ETake TakeWithin(DWORD boundMs, CClock& clock) noexcept;
    // By the thread that took it.
    void Release() noexcept;
    ETake TryAs(ULONGLONG self, bool lookAtOwner) noexcept;

    std::atomic<ULONGLONG> m_owner{0};
};

static_assert(std::atomic<ULONGLONG>::is_always_lock_free,
              "the lock word must change by one instruction");

// Holds a COwnedLock from the take that made it to its own end, or holds nothing (the lock
// was busy). Moves, so that a take can be returned; never copies.
class COwnedLockGuard {
public:
    COwnedLockGuard(COwnedLockGuard&& other) noexcept : m_lock(other.m_lock), m_take(other.m_take) {
        other.m_lock = nullptr;
    }
    COwnedLockGuard& operator=(COwnedLockGuard&&) = delete;
    COwnedLockGuard(const COwnedLockGuard&) = delete;
    COwnedLockGuard& operator=(const COwnedLockGuard&) = delete;
    ~COwnedLockGuard() {
        if (m_lock != nullptr) {
            m_lock->Release();
        }
    }

    bool Owns() const noexcept { return m_lock != nullptr; }
    explicit operator bool() const noexcept { return Owns(); }
    // Held, and taken from an owner that had ended: what the lock guards may be half-written.
    bool TookOver() const noexcept { return m_take == COwnedLock::ETake::TAKEN_OVER; }

private:
    friend class COwnedLock;
    COwnedLockGuard(COwnedLock& lock, COwnedLock::ETake take) noexcept
        : m_lock(take != COwnedLock::ETake::BUSY ? &lock : nullptr), m_take(take) {}

    COwnedLock* m_lock;
    COwnedLock::ETake m_take;
};

inline COwnedLockGuard COwnedLock::TryLock() noexcept {
    return COwnedLockGuard(*this, TryTake());
}

inline COwnedLockGuard COwnedLock::LockWithin(DWORD boundMs, CClock& clock) noexcept {
    return COwnedLockGuard(*this, TakeWithin(boundMs, clock));
}

}  // namespace utils
