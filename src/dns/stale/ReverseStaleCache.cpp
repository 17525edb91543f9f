#include "dns/stale/ReverseStaleCache.h"

#include "LeastRecentSlot.h"
#include "utils/LastErrorSaver.h"

#include <atomic>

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

CReverseStaleCache::ERead CReverseStaleCache::ReadKept(const CPool& pool,
                                                       const CReverseAddress& address,
                                                       char (&name)[STALE_MAX_NAME_CHARS + 1],
                                                       ULONGLONG* answerTick) const noexcept {
    for (int i = 0; i < REVERSE_MAX_ADDRESSES; ++i) {
        // A slot's sequence is 0 while it is written and new after: the same before and after
        // the copy, the copy is whole.
        const ULONGLONG sequence = __atomic_load_n(&pool.sequences[i], __ATOMIC_ACQUIRE);
        if (sequence == 0 || !(pool.addresses[i] == address)) {
            continue;
        }
        *answerTick = pool.answerTicks[i];
        for (int c = 0; c <= STALE_MAX_NAME_CHARS; ++c) {
            name[c] = pool.names[i][c];
            if (name[c] == '\0') {
                break;
            }
        }
        name[STALE_MAX_NAME_CHARS] = '\0';
        std::atomic_thread_fence(std::memory_order_acquire);
        if (__atomic_load_n(&pool.sequences[i], __ATOMIC_RELAXED) != sequence) {
            return ERead::BUSY;
        }
        return ERead::FOUND;
    }
    return ERead::NONE;
}

bool CReverseStaleCache::Find(const CReverseAddress& address, DWORD maxAgeMs,
                              char (&name)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    utils::CLastErrorSaver callerError;
    const CPool* pool = m_pool.Existing();
    if (pool == nullptr) {
        return false;
    }
    for (int attempt = 0; attempt < FIND_TRIES; ++attempt) {
        ULONGLONG answerTick = 0;
        ERead read = ReadKept(*pool, address, name, &answerTick);
        if (read == ERead::NONE) {
            // The address's slot may be being written, free until its last store: only a
            // read under the lock tells that there is none.
            utils::COwnedLockGuard lock = m_lock.TryLock();
            if (lock.Owns()) {
                read = ReadKept(*pool, address, name, &answerTick);
                if (read == ERead::NONE) {
                    return false;
                }
            }
        }
        if (read == ERead::FOUND) {
            // Ticks read after the copy, after the stamp that the lookup's entry tick made: no
            // name can lie ahead of it.
            return m_clock.Ticks64() - answerTick <= maxAgeMs;
        }
        // A writer is a few stores from its end: let it run.
        if (attempt < FIND_TRIES - FIND_SLEEPS) {
            ::SwitchToThread();
        } else {
            ::Sleep(1);
        }
    }
    return false;
}
