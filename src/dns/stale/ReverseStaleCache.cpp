#include "dns/stale/ReverseStaleCache.h"

#include "LeastRecentSlot.h"
#include "utils/LastErrorSaver.h"

namespace {

// The length of a name that can be kept, or -1.
template <class Char>
int KeptLength(const Char* name) noexcept {
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        if (name[i] == 0) {
            return i == 0 ? -1 : i;
        }
        if (static_cast<unsigned long>(name[i]) >= 0x80 && sizeof(Char) > 1) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

CReverseStaleCache::CReverseStaleCache(utils::CClock& clock) noexcept
    : m_clock(clock), m_sequence(0) {}

int CReverseStaleCache::FindSlot(const CReverseAddress& address) const noexcept {
    const CPool* pool = m_pool.Existing();
    if (pool == nullptr) {
        return -1;
    }
    for (int i = 0; i < REVERSE_MAX_ADDRESSES; ++i) {
        if (pool->sequences[i] != 0 && pool->addresses[i] == address) {
            return i;
        }
    }
    return -1;
}

void CReverseStaleCache::Remember(const CReverseAddress& address, const char* name,
                                  ULONGLONG tick) noexcept {
    const int length = KeptLength(name);
    if (length < 0) {
        return;
    }
    utils::CLastErrorSaver callerError;
    CPool* pool = m_pool.Get();
    if (pool == nullptr) {
        return;
    }
    utils::COwnedLockGuard lock = m_lock.TryLock();
    if (!lock.Owns()) {
        // Another lookup is inside: this name goes unremembered.
        return;
    }
    int slot = FindSlot(address);
    if (slot < 0) {
        slot = LeastRecentSlot(pool->sequences, REVERSE_MAX_ADDRESSES);
    }
    pool->sequences[slot] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pool->addresses[slot] = address;
    for (int i = 0; i <= length; ++i) {
        pool->names[slot][i] = name[i];
    }
    pool->answerTicks[slot] = tick;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pool->sequences[slot] = ++m_sequence;
}

void CReverseStaleCache::Remember(const CReverseAddress& address, const wchar_t* name,
                                  ULONGLONG tick) noexcept {
    const int length = KeptLength(name);
    if (length < 0) {
        return;
    }
    char narrow[STALE_MAX_NAME_CHARS + 1];
    for (int i = 0; i <= length; ++i) {
        narrow[i] = static_cast<char>(name[i]);
    }
    Remember(address, narrow, tick);
}

bool CReverseStaleCache::Find(const CReverseAddress& address, DWORD maxAgeMs,
                              char (&name)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    utils::CLastErrorSaver callerError;
    utils::COwnedLockGuard lock = m_lock.TryLock();
    if (!lock.Owns()) {
        return false;
    }
    const int slot = FindSlot(address);
    const CPool* pool = m_pool.Existing();
    // Ticks read under the lock, after every stamp a lookup's entry tick made: no name can lie
    // ahead of it.
    if (slot < 0 || m_clock.Ticks64() - pool->answerTicks[slot] > maxAgeMs) {
        return false;
    }
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        name[i] = pool->names[slot][i];
        if (name[i] == '\0') {
            break;
        }
    }
    return true;
}
