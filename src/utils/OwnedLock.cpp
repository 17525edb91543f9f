#include "utils/OwnedLock.h"

#include "utils/ThreadIdentity.h"

namespace utils {
namespace {

// While a bounded take waits on a live owner, how often it looks again whether that owner
// has ended.
constexpr DWORD OWNER_LOOK_PERIOD_MS = 8;

}  // namespace

COwnedLock::ETake COwnedLock::TryAs(ULONGLONG self, bool lookAtOwner) noexcept {
    ULONGLONG held = 0;
    if (m_owner.compare_exchange_strong(held, self, std::memory_order_acquire)) {
        return ETake::TAKEN;
    }
    // The word naming this thread means a nested take, which this lock refuses like any
    // other while its holder lives.
    if (!lookAtOwner || held == self || !CThreadIdentity::HasEnded(held)) {
        return ETake::BUSY;
    }
    // The exchange names the dead owner exactly: an identity is never reused, so the word
    // cannot have been released and taken again by the same value meanwhile.
    if (m_owner.compare_exchange_strong(held, self, std::memory_order_acquire)) {
        return ETake::TAKEN_OVER;
    }
    return ETake::BUSY;
}

COwnedLock::ETake COwnedLock::TryTake() noexcept {
    return TryAs(CThreadIdentity::Current(), true);
}

COwnedLock::ETake COwnedLock::TakeWithin(DWORD boundMs, CClock& clock) noexcept {
    const ULONGLONG self = CThreadIdentity::Current();
    ETake take = TryAs(self, true);
    if (take != ETake::BUSY) {
        return take;
    }
    const DWORD begun = clock.Ticks();
    DWORD lookedAt = begun;
    ULONGLONG lastOwner = Owner();
    while (clock.Ticks() - begun < boundMs) {
        clock.Sleep(1);
        const DWORD now = clock.Ticks();
        const ULONGLONG owner = Owner();
        // A new owner is looked at at once; the same one only every few milliseconds.
        const bool look = owner != lastOwner || now - lookedAt >= OWNER_LOOK_PERIOD_MS;
        take = TryAs(self, look);
        if (take != ETake::BUSY) {
            return take;
        }
        if (look) {
            lookedAt = now;
            lastOwner = owner;
        }
    }
    return ETake::BUSY;
}

void COwnedLock::Release() noexcept {
    m_owner.store(0, std::memory_order_release);
}

}  // namespace utils
