#pragma once

#include <windows.h>

#include "dns/stale/ReverseAddress.h"
#include "dns/stale/StaleAnswer.h"
#include "utils/Clock.h"
#include "utils/FreshPages.h"
#include "utils/OwnedLock.h"

// The names that reverse lookups gave, kept so that a reverse lookup the reverse gate would
// refuse can be answered from them while they are young enough: the last name of each of up
// to REVERSE_MAX_ADDRESSES addresses, the least recently answered going first when the pool
// is full. A pool of its own, apart from the forward answers: the keys are addresses.
//
// One fixed block of fresh pages, allocated at the first name remembered. m_lock guards its
// writes, is tried once and never held across a real call: a lookup that finds it busy does
// not remember. A slot being written is free (sequence 0) until its last store, so a writer
// killed half-way leaves a free slot, never a half-written name. A lookup is answered
// without the lock, the slot's sequence the same after the copy as before, so that any
// number are answered at once; one that finds no name takes the lock to be sure that no
// writer was rewriting the address's slot, and reads again a bounded number of times while
// the lock is busy.
class CReverseStaleCache {
public:
    static constexpr int REVERSE_MAX_ADDRESSES = 256;
    // A lookup that cannot tell whether a name is kept reads again, at most this many times,
    // the last FIND_SLEEPS of them after a millisecond's sleep.
    static constexpr int FIND_TRIES = 24;
    static constexpr int FIND_SLEEPS = 4;

    explicit CReverseStaleCache(utils::CClock& clock) noexcept;

    CReverseStaleCache(const CReverseStaleCache&) = delete;
    CReverseStaleCache& operator=(const CReverseStaleCache&) = delete;

    // Remembers the name given for the address, stamped with `tick` (CClock::Ticks64), the
    // lookup's entry tick. An empty name, or one longer than STALE_MAX_NAME_CHARS, is not kept
    // (an older one stays).
    void Remember(const CReverseAddress& address, const char* name, ULONGLONG tick) noexcept;
    // The same for a wide name, kept only when it is all ASCII.
    void Remember(const CReverseAddress& address, const wchar_t* name, ULONGLONG tick) noexcept;

    // Copies the name kept for the address into `name` when it was answered at most maxAgeMs
    // ago, by the 64-bit tick. Leaves the thread's last-error value as it was.
    bool Find(const CReverseAddress& address, DWORD maxAgeMs,
              char (&name)[STALE_MAX_NAME_CHARS + 1]) noexcept;

private:
    struct CPool {
        CReverseAddress addresses[REVERSE_MAX_ADDRESSES];
        // The lowest of a full pool goes first; 0: the slot is free.
        ULONGLONG sequences[REVERSE_MAX_ADDRESSES];
        ULONGLONG answerTicks[REVERSE_MAX_ADDRESSES];
        char names[REVERSE_MAX_ADDRESSES][STALE_MAX_NAME_CHARS + 1];
    };

    // Under m_lock. The address's slot, or -1.
    int FindSlot(const CReverseAddress& address) const noexcept;
    // What a read of the pool outside the lock found: the address's name, copied whole; no
    // name; or the address's slot rewritten during the copy.
    enum class ERead { FOUND, NONE, BUSY };
    ERead ReadKept(const CPool& pool, const CReverseAddress& address,
                   char (&name)[STALE_MAX_NAME_CHARS + 1], ULONGLONG* answerTick) const noexcept;

    utils::CClock& m_clock;
    utils::COwnedLock m_lock;
    utils::CFreshPages<CPool> m_pool;
    // Under m_lock; only ever raised, so a dead writer's step leaves it usable.
    ULONGLONG m_sequence;
};
