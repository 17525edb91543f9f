#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dns/stale/StaleAnswer.h"
#include "utils/Clock.h"
#include "utils/FreshPages.h"
#include "utils/OwnedLock.h"

// The answers that the real function gave, kept so that a lookup the gate would refuse can be
// answered from them while they are young enough: the last answer of each of up to
// STALE_MAX_NAMES names, the least recently answered going first when the pool is full.
//
// The pool is one fixed block of fresh pages, allocated at the first answer remembered, so a
// process that never turns the feature on pays nothing for it. A success whose answer the pool
// holds already, stamped at the lookup's entry tick or later, is not written again: it is
// checked outside the lock, against the slot's version. m_lock guards the pool and is
// innermost: none of the gate's or the log's locks is taken while it is held, nor is it held
// across a real call or an allocation. It is tried once and never waited for: a lookup that
// finds it held leaves its answer unremembered. A serve does not take it: it reads a slot as
// a reader of a sequence lock (an even version, the same after the copy as before), so that
// any number of lookups are served at once, and one that finds a slot being written reads
// again, a bounded number of times. A thread killed inside the lock leaves at most one slot
// half-written, marked by an odd version; the next taker, which takes the lock over from the
// dead thread, frees that slot: a serve that finds a slot odd tries the lock to that end.
class CStaleCache {
public:
    static constexpr int STALE_MAX_NAMES = 256;
    static constexpr int HINT_COUNT = 4096;
    // The callers' home places (see CInFlightPlaces), each of which keeps the slot it last
    // remembered into.
    static constexpr int HOME_HINTS = 128;
    // A serve that finds a slot being written reads again, at most this many times, the last
    // SERVE_SLEEPS of them after a millisecond's sleep.
    static constexpr int SERVE_TRIES = 24;
    static constexpr int SERVE_SLEEPS = 4;

    explicit CStaleCache(utils::CClock& clock) noexcept;

    CStaleCache(const CStaleCache&) = delete;
    CStaleCache& operator=(const CStaleCache&) = delete;

    // Remembers a successful answer of gethostbyname for the name as asked, stamped with
    // `tick` (CClock::Ticks64), the lookup's entry tick, or without it the tick now. Only an IPv4
    // entry with at least one address is kept; a name longer than STALE_MAX_NAME_CHARS, or an
    // official name that long, is not kept at all, and an alias that long is left out. Answers for
    // a name already kept replace it. `home` is the caller's home place, 0 to HOME_HINTS - 1,
    // or -1 for none: the slot that place remembered into last is looked at first, so that a
    // thread that answers the same name again finds it held without making its key.
    void Remember(const char* name, const hostent* answer, ULONGLONG tick, int home = -1) noexcept;
    void Remember(const char* name, const hostent* answer) noexcept {
        Remember(name, answer, m_clock.Ticks64());
    }

    // Remembers IPv4 addresses learnt another way (an address list, in its order) under the
    // name as asked, which stands as the official name too.
    void RememberAddresses(const char* name, const IN_ADDR* addresses, int count,
                           ULONGLONG tick) noexcept;
    void RememberAddresses(const char* name, const IN_ADDR* addresses, int count) noexcept {
        RememberAddresses(name, addresses, count, m_clock.Ticks64());
    }

    // Ages are taken on the 64-bit tick: an answer that no success refreshes stays old, also
    // once the 32-bit tick has come round again.
    // The answer kept for the name, if it was answered at most maxAgeMs ago, copied into the
    // calling thread's own host entry (see CStaleHostBuffer); null otherwise. Leaves the
    // thread's last-error value as it was.
    hostent* Serve(const char* name, DWORD maxAgeMs) noexcept;

    // The first address kept for the name, under the same age rule as Serve.
    bool FirstAddress(const char* name, DWORD maxAgeMs, IN_ADDR* address) noexcept;

private:
    // The lowered name, its length and its hash; false for a null or too long name.
    struct CKey {
        char name[STALE_MAX_NAME_CHARS + 1];
        int length;
        DWORD hash;
    };
    static bool MakeKey(const char* name, CKey* key) noexcept;

    // The answers, and apart from them what a scan reads (each slot's hash and order of
    // remembering), so that a scan of the pool reads a few kilobytes, not every answer.
    struct CPool {
        // The slot last stamped for a name with the hash's low bits, plus 1; 0: none. A
        // success for a name already kept finds its slot here without a scan.
        WORD hints[HINT_COUNT];
        DWORD hashes[STALE_MAX_NAMES];
        // The lowest of a full pool goes first; 0: the slot is free.
        ULONGLONG sequences[STALE_MAX_NAMES];
        // Odd while the slot is being written.
        DWORD versions[STALE_MAX_NAMES];
        CStaleAnswer answers[STALE_MAX_NAMES];
        // Per home place, the slot it last found held or wrote, plus 1; 0: none. Each on a
        // line of its own: only that place's thread writes it.
        struct alignas(64) CHomeHint {
            int slot;
        } homes[HOME_HINTS];
    };

    // Under m_lock. The slot holding the key, or -1.
    int Find(const CKey& key) noexcept;
    // Under m_lock: whether the slot holds the key's answer, whole.
    bool Holds(const CPool& pool, int slot, const CKey& key) const noexcept;
    // Under m_lock. The slot for the key: its own, else a free one, else the oldest; -1 when
    // the pool cannot be allocated.
    // *own: the slot holds the key already.
    int SlotFor(const CKey& key, bool* own) noexcept;
    // What a read of the pool outside the lock found: the key's answer, copied whole; no
    // answer for the key; or a slot being written meanwhile, so that it cannot tell.
    enum class ERead { FOUND, NONE, BUSY };
    // Outside the lock: whether the slot holds the key, its answer given to `copy` and
    // unchanged across the copy.
    template <class Copy>
    ERead ReadSlot(const CPool& pool, int slot, const CKey& key, Copy copy) const noexcept;
    // Outside the lock: the key's hinted slot, then every slot.
    template <class Copy>
    ERead ReadKept(const CKey& key, Copy copy) const noexcept;
    // Outside the lock, retried while a slot is being written: whether the key's answer,
    // given to `copy`, is at most maxAgeMs old.
    template <class Copy>
    bool ReadYoung(const CKey& key, DWORD maxAgeMs, Copy copy) noexcept;
    // Under m_lock: marks a slot as being written, before anything of it changes.
    void BeginWrite(int slot) noexcept;
    // Under m_lock: stamps a filled slot as the newest answer for the key, and ends its write.
    // `own`: the slot held the key already, its name in place.
    void Stamp(int slot, const CKey& key, ULONGLONG tick, bool own) noexcept;
    // Under m_lock, taken over from a thread that died inside it: frees a slot it left
    // half-written and recounts the sequence.
    void Repair() noexcept;
    // Outside the lock: whether the slot holds the source's answer whole, stamped at `tick` or
    // later, under a name that `named` (called with the slot's answer) takes for the asked one.
    template <class Source, class Named>
    bool HoldsWhole(const CPool& pool, int slot, ULONGLONG tick, const Source& source,
                    Named named) const noexcept;
    // Outside the lock: the key's hinted slot if it holds the source's answer whole, stamped
    // at `tick` or later; else -1.
    template <class Source>
    int HeldSlot(const CPool& pool, const CKey& key, ULONGLONG tick,
                 const Source& source) const noexcept;
    // The home place's slot from now on.
    static void NoteHome(CPool& pool, int home, int slot) noexcept;
    // What both remember paths share; the source tells whether a kept answer is its own,
    // whether it can be kept at all, and copies itself into a slot.
    template <class Source>
    void RememberFrom(const char* name, Source& source, ULONGLONG tick, int home) noexcept;

    utils::CClock& m_clock;
    utils::COwnedLock m_lock;
    utils::CFreshPages<CPool> m_pool;
    ULONGLONG m_sequence;
};
