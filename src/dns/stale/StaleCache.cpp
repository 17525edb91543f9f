#include "dns/stale/StaleCache.h"

#include "LeastRecentSlot.h"
#include "dns/stale/StaleHostBuffer.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"

#include <cstring>

namespace {

char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of a terminated string, or -1 when it is null or longer than a kept name. The
// string helpers here are loops of our own: the runtime's are calls into another module that
// cost more than the whole loop for a name of ordinary length, on every remembered success.
int BoundedLength(const char* text) noexcept {
    if (text == nullptr) {
        return -1;
    }
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        if (text[i] == '\0') {
            return i;
        }
    }
    return -1;
}

// Copies a terminated string of at most STALE_MAX_NAME_CHARS characters; false, with an empty
// string left, for a null or longer one.
bool CopyBounded(const char* from, char (&to)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    if (from != nullptr) {
        // One pass: copied up to the terminator, and undone if none comes within the bound.
        for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
            to[i] = from[i];
            if (from[i] == '\0') {
                return true;
            }
        }
    }
    to[0] = '\0';
    return false;
}

// Copies a terminated string of a known length (at most STALE_MAX_NAME_CHARS), four characters
// at a time.
void CopyKnown(const char* from, int length, char (&to)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    int i = 0;
    for (; i + 4 <= length + 1; i += 4) {
        std::memcpy(to + i, from + i, 4);
    }
    for (; i <= length; ++i) {
        to[i] = from[i];
    }
}

// Both hold at least `length` characters: compared four at a time, then the rest.
bool SameText(const char* a, const char* b, int length) noexcept {
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        DWORD left;
        DWORD right;
        std::memcpy(&left, a + i, sizeof left);
        std::memcpy(&right, b + i, sizeof right);
        if (left != right) {
            return false;
        }
    }
    for (; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Both terminated, the kept one within STALE_MAX_NAME_CHARS: the same text. A longer given
// text never matches.
bool SameKept(const char* given, const char (&kept)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        if (given[i] != kept[i]) {
            return false;
        }
        if (kept[i] == '\0') {
            return true;
        }
    }
    return false;
}

// A name as asked against a kept (lowered) one: the same once lowered. The kept one may be
// torn by a writer; the loop stays within it.
bool SameLowered(const char* given, const char (&kept)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        const char c = LowerAscii(given[i]);
        if (c != kept[i]) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
    return false;
}

// A kept list of addresses, whatever a writer did to its count meanwhile, against the first
// STALE_MAX_ADDRESSES of a given one.
template <class Next>
bool SameAddresses(const CStaleAnswer& kept, int givenCount, Next given) noexcept {
    const int count = givenCount < STALE_MAX_ADDRESSES ? givenCount : STALE_MAX_ADDRESSES;
    if (kept.addressCount != count) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(&kept.addresses[i], given(i), sizeof(IN_ADDR)) != 0) {
            return false;
        }
    }
    return true;
}

// gethostbyname's answer as a remembered answer keeps it: the official name, the aliases that
// fit (the first STALE_MAX_ALIASES of them), the first STALE_MAX_ADDRESSES addresses.
class CHostEntrySource {
public:
    explicit CHostEntrySource(const hostent& entry) noexcept : m_entry(entry) {}

    bool Same(const CStaleAnswer& kept) const noexcept {
        if (!SameKept(m_entry.h_name != nullptr ? m_entry.h_name : "", kept.officialName)) {
            return false;
        }
        // An alias too long to keep is left out of what is kept; it counts as a change here,
        // so such an answer is written again at each lookup.
        int aliases = 0;
        if (m_entry.h_aliases != nullptr) {
            for (char** alias = m_entry.h_aliases; *alias != nullptr; ++alias) {
                if (aliases == STALE_MAX_ALIASES || !SameKept(*alias, kept.aliases[aliases])) {
                    return aliases == STALE_MAX_ALIASES && kept.aliasCount == aliases;
                }
                ++aliases;
            }
        }
        if (kept.aliasCount != aliases) {
            return false;
        }
        int addresses = 0;
        while (addresses < STALE_MAX_ADDRESSES && m_entry.h_addr_list[addresses] != nullptr) {
            ++addresses;
        }
        return SameAddresses(kept, addresses, [this](int i) { return m_entry.h_addr_list[i]; });
    }

    // Checked before the lock, so that an answer not kept leaves an older one in place.
    bool Keepable() noexcept {
        m_officialLength = m_entry.h_name != nullptr ? BoundedLength(m_entry.h_name) : 0;
        return m_officialLength >= 0;
    }

    void Fill(CStaleAnswer& slot) const noexcept {
        if (m_entry.h_name != nullptr) {
            CopyKnown(m_entry.h_name, m_officialLength, slot.officialName);
        } else {
            slot.officialName[0] = '\0';
        }
        int aliases = 0;
        if (m_entry.h_aliases != nullptr) {
            for (char** alias = m_entry.h_aliases; *alias != nullptr && aliases < STALE_MAX_ALIASES;
                 ++alias) {
                if (CopyBounded(*alias, slot.aliases[aliases])) {
                    ++aliases;
                }
            }
        }
        slot.aliasCount = aliases;
        int addresses = 0;
        for (char** address = m_entry.h_addr_list;
             *address != nullptr && addresses < STALE_MAX_ADDRESSES; ++address) {
            std::memcpy(&slot.addresses[addresses++], *address, sizeof(IN_ADDR));
        }
        slot.addressCount = addresses;
    }

private:
    const hostent& m_entry;
    int m_officialLength = -1;
};

// Addresses learnt another way, under the name as asked, which stands as the official name.
class CAddressListSource {
public:
    CAddressListSource(const char* name, const IN_ADDR* addresses, int count) noexcept
        : m_name(name), m_addresses(addresses), m_count(count) {}

    bool Same(const CStaleAnswer& kept) const noexcept {
        return kept.aliasCount == 0 && SameKept(m_name, kept.officialName) &&
               SameAddresses(kept, m_count, [this](int i) { return &m_addresses[i]; });
    }
    // The name fits: its key was made.
    bool Keepable() const noexcept { return true; }

    void Fill(CStaleAnswer& slot) const noexcept {
        CopyBounded(m_name, slot.officialName);
        slot.aliasCount = 0;
        slot.addressCount = m_count < STALE_MAX_ADDRESSES ? m_count : STALE_MAX_ADDRESSES;
        std::memcpy(slot.addresses, m_addresses, sizeof(IN_ADDR) * slot.addressCount);
    }

private:
    const char* m_name;
    const IN_ADDR* m_addresses;
    int m_count;
};

}  // namespace

CStaleCache::CStaleCache(utils::CClock& clock) noexcept : m_clock(clock), m_sequence(0) {}

bool CStaleCache::MakeKey(const char* name, CKey* key) noexcept {
    if (name == nullptr) {
        return false;
    }
    // FNV-1a over the lowered name, in two lanes (even and odd characters) so that the two
    // multiplications of a pair do not wait on each other: a scan of the pool compares
    // hashes first, and every remembered success pays for this loop.
    DWORD even = 2166136261u;
    DWORD odd = 2166136261u ^ 0x5BD1E995u;
    int i = 0;
    for (;;) {
        const char first = LowerAscii(name[i]);
        key->name[i] = first;
        if (first == '\0') {
            break;
        }
        even = (even ^ static_cast<unsigned char>(first)) * 16777619u;
        if (++i > STALE_MAX_NAME_CHARS) {
            return false;
        }
        const char second = LowerAscii(name[i]);
        key->name[i] = second;
        if (second == '\0') {
            break;
        }
        odd = (odd ^ static_cast<unsigned char>(second)) * 16777619u;
        if (++i > STALE_MAX_NAME_CHARS) {
            return false;
        }
    }
    key->length = i;
    key->hash = even ^ (odd * 0x9E3779B1u);
    return true;
}

bool CStaleCache::Holds(const CPool& pool, int slot, const CKey& key) const noexcept {
    if (pool.hashes[slot] != key.hash || pool.sequences[slot] == 0 ||
        (pool.versions[slot] & 1) != 0) {
        return false;
    }
    const CStaleAnswer& answer = pool.answers[slot];
    return answer.nameLength == key.length && SameText(answer.name, key.name, key.length);
}

int CStaleCache::Find(const CKey& key) noexcept {
    CPool* pool = m_pool.Existing();
    if (pool == nullptr) {
        return -1;
    }
    const int hinted = pool->hints[key.hash % HINT_COUNT] - 1;
    if (hinted >= 0 && Holds(*pool, hinted, key)) {
        return hinted;
    }
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        if (Holds(*pool, i, key)) {
            return i;
        }
    }
    return -1;
}

int CStaleCache::SlotFor(const CKey& key, bool* own) noexcept {
    const int kept = Find(key);
    *own = kept >= 0;
    if (kept >= 0) {
        return kept;
    }
    return LeastRecentSlot(m_pool.Existing()->sequences, STALE_MAX_NAMES);
}

void CStaleCache::BeginWrite(int slot) noexcept {
    DWORD& version = m_pool.Existing()->versions[slot];
    __atomic_store_n(&version, version + 1, __ATOMIC_RELAXED);
    // Readers outside the lock (HoldsWhole) see the odd version before any change.
    std::atomic_thread_fence(std::memory_order_release);
}

void CStaleCache::Stamp(int slot, const CKey& key, ULONGLONG tick, bool own) noexcept {
    CPool* pool = m_pool.Existing();
    CStaleAnswer& answer = pool->answers[slot];
    // A success for a name already kept finds its own slot, the name in it already.
    if (!own) {
        for (int i = 0; i <= key.length; ++i) {
            answer.name[i] = key.name[i];
        }
        answer.nameLength = key.length;
    }
    answer.answerTick = tick;
    pool->hashes[slot] = key.hash;
    pool->sequences[slot] = ++m_sequence;
    __atomic_store_n(&pool->hints[key.hash % HINT_COUNT], static_cast<WORD>(slot + 1),
                     __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(&pool->versions[slot], pool->versions[slot] + 1, __ATOMIC_RELAXED);
}

void CStaleCache::Repair() noexcept {
    CPool* pool = m_pool.Existing();
    if (pool == nullptr) {
        return;
    }
    ULONGLONG newest = 0;
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        if ((pool->versions[i] & 1) != 0) {
            pool->sequences[i] = 0;
            pool->hashes[i] = 0;
            std::atomic_thread_fence(std::memory_order_release);
            __atomic_store_n(&pool->versions[i], pool->versions[i] + 1, __ATOMIC_RELAXED);
        }
        if (pool->sequences[i] > newest) {
            newest = pool->sequences[i];
        }
    }
    // The dead thread may have been half-way through raising it.
    m_sequence = newest;
}

template <class Source, class Named>
bool CStaleCache::HoldsWhole(const CPool& pool, int slot, ULONGLONG tick, const Source& source,
                             Named named) const noexcept {
    // Read without the lock, as a reader of a sequence lock: whatever a writer changes
    // meanwhile, or left half-written when it was killed, shows in the slot's version, and the
    // answer then counts as not held.
    const DWORD version = __atomic_load_n(&pool.versions[slot], __ATOMIC_ACQUIRE);
    const CStaleAnswer& kept = pool.answers[slot];
    const bool held =
        (version & 1) == 0 && named(kept) && kept.answerTick >= tick && source.Same(kept);
    std::atomic_thread_fence(std::memory_order_acquire);
    return held && __atomic_load_n(&pool.versions[slot], __ATOMIC_RELAXED) == version;
}

template <class Source>
int CStaleCache::HeldSlot(const CPool& pool, const CKey& key, ULONGLONG tick,
                          const Source& source) const noexcept {
    // Only the hinted slot is looked at.
    const int slot = __atomic_load_n(&pool.hints[key.hash % HINT_COUNT], __ATOMIC_RELAXED) - 1;
    const auto named = [&](const CStaleAnswer&) { return Holds(pool, slot, key); };
    return slot >= 0 && HoldsWhole(pool, slot, tick, source, named) ? slot : -1;
}

void CStaleCache::NoteHome(CPool& pool, int home, int slot) noexcept {
    // Written only when it changes: a thread that answers one name over and over writes
    // nothing.
    if (home >= 0 && home < HOME_HINTS && pool.homes[home].slot != slot + 1) {
        pool.homes[home].slot = slot + 1;
    }
}

template <class Source>
void CStaleCache::RememberFrom(const char* name, Source& source, ULONGLONG tick,
                               int home) noexcept {
    if (name == nullptr) {
        return;
    }
    // Nothing here changes the last-error value: the real call's stays for the caller.
    // The same answer stamped at this lookup's entry tick or later is kept already: stamping
    // it again would change nothing but the order of names answered within one tick, and the
    // lock is the dearest step of remembering. The slot this home place remembered into last
    // is tried first, by the name as asked: most threads answer the same few names.
    if (home >= 0 && home < HOME_HINTS) {
        if (const CPool* existing = m_pool.Existing()) {
            const int slot = existing->homes[home].slot - 1;
            const auto named = [&](const CStaleAnswer& kept) {
                return existing->sequences[slot] != 0 && SameLowered(name, kept.name);
            };
            if (slot >= 0 && HoldsWhole(*existing, slot, tick, source, named)) {
                return;
            }
        }
    }
    CKey key;
    if (!MakeKey(name, &key)) {
        return;
    }
    CPool* pool = m_pool.Get();
    if (pool == nullptr) {
        return;
    }
    const int held = HeldSlot(*pool, key, tick, source);
    if (held >= 0) {
        NoteHome(*pool, home, held);
        return;
    }
    if (!source.Keepable()) {
        return;
    }
    utils::COwnedLockGuard lock = m_lock.TryLock();
    if (!lock) {
        // Another lookup is inside: this answer goes unremembered.
        return;
    }
    if (lock.TookOver()) {
        Repair();
    }
    bool own = false;
    const int index = SlotFor(key, &own);
    BeginWrite(index);
    utils::AtHoldPoint(utils::EHoldPoint::STALE_WRITE);
    source.Fill(pool->answers[index]);
    Stamp(index, key, tick, own);
    NoteHome(*pool, home, index);
}

void CStaleCache::Remember(const char* name, const hostent* answer, ULONGLONG tick,
                           int home) noexcept {
    if (answer == nullptr || answer->h_addrtype != AF_INET ||
        answer->h_length != static_cast<short>(sizeof(IN_ADDR)) || answer->h_addr_list == nullptr ||
        answer->h_addr_list[0] == nullptr) {
        return;
    }
    CHostEntrySource source(*answer);
    RememberFrom(name, source, tick, home);
}

void CStaleCache::RememberAddresses(const char* name, const IN_ADDR* addresses, int count,
                                    ULONGLONG tick) noexcept {
    if (addresses == nullptr || count <= 0) {
        return;
    }
    CAddressListSource source(name, addresses, count);
    RememberFrom(name, source, tick, -1);
}

template <class Copy>
CStaleCache::ERead CStaleCache::ReadSlot(const CPool& pool, int slot, const CKey& key,
                                         Copy copy) const noexcept {
    // As a reader of a sequence lock: what a writer changes meanwhile, or left half-written
    // when it was killed, shows in the slot's version.
    const DWORD version = __atomic_load_n(&pool.versions[slot], __ATOMIC_ACQUIRE);
    if ((version & 1) != 0) {
        return ERead::BUSY;
    }
    const bool held = Holds(pool, slot, key);
    if (held) {
        copy(pool.answers[slot]);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (__atomic_load_n(&pool.versions[slot], __ATOMIC_RELAXED) != version) {
        return ERead::BUSY;
    }
    return held ? ERead::FOUND : ERead::NONE;
}

template <class Copy>
CStaleCache::ERead CStaleCache::ReadKept(const CKey& key, Copy copy) const noexcept {
    const CPool* pool = m_pool.Existing();
    if (pool == nullptr) {
        return ERead::NONE;
    }
    const int hinted = __atomic_load_n(&pool->hints[key.hash % HINT_COUNT], __ATOMIC_RELAXED) - 1;
    if (hinted >= 0 && ReadSlot(*pool, hinted, key, copy) == ERead::FOUND) {
        return ERead::FOUND;
    }
    // A slot being written may be becoming the key's: the key counts as not kept only when
    // no slot was.
    bool busy = false;
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        const ERead read = ReadSlot(*pool, i, key, copy);
        if (read == ERead::FOUND) {
            return ERead::FOUND;
        }
        busy = busy || read == ERead::BUSY;
    }
    return busy ? ERead::BUSY : ERead::NONE;
}

template <class Copy>
bool CStaleCache::ReadYoung(const CKey& key, DWORD maxAgeMs, Copy copy) noexcept {
    ULONGLONG answerTick = 0;
    const auto copyWithTick = [&](const CStaleAnswer& kept) {
        utils::AtHoldPoint(utils::EHoldPoint::STALE_SERVE);
        answerTick = kept.answerTick;
        copy(kept);
    };
    for (int attempt = 0; attempt < SERVE_TRIES; ++attempt) {
        switch (ReadKept(key, copyWithTick)) {
            case ERead::FOUND:
                // Ticks read after the copy, after the stamp that the lookup's entry tick made:
                // no answer can lie ahead of it.
                return m_clock.Ticks64() - answerTick <= maxAgeMs;
            case ERead::NONE:
                return false;
            case ERead::BUSY:
                break;
        }
        // A slot is being written, by a writer inside the lock or one that died there; the
        // dead one's slot is freed by whoever takes the lock over.
        if (m_lock.Owner() != 0) {
            utils::COwnedLockGuard lock = m_lock.TryLock();
            if (lock.TookOver()) {
                Repair();
            }
        }
        // A live writer is a few stores from its end: let it run.
        if (attempt < SERVE_TRIES - SERVE_SLEEPS) {
            ::SwitchToThread();
        } else {
            ::Sleep(1);
        }
    }
    return false;
}

hostent* CStaleCache::Serve(const char* name, DWORD maxAgeMs) noexcept {
    CKey key;
    if (!MakeKey(name, &key)) {
        return nullptr;
    }
    utils::CLastErrorSaver callerError;
    // Copied out of the slot and into the thread's entry after, so that no buffer is found or
    // allocated while a slot is read.
    CStaleAnswer copy;
    if (!ReadYoung(key, maxAgeMs, [&](const CStaleAnswer& kept) { copy = kept; })) {
        return nullptr;
    }
    CStaleHostBuffer* buffer = CStaleHostBuffer::ForThisThread();
    return buffer == nullptr ? nullptr : buffer->Fill(copy);
}

bool CStaleCache::FirstAddress(const char* name, DWORD maxAgeMs, IN_ADDR* address) noexcept {
    CKey key;
    if (!MakeKey(name, &key)) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    IN_ADDR first{};
    if (!ReadYoung(key, maxAgeMs, [&](const CStaleAnswer& kept) { first = kept.addresses[0]; })) {
        return false;
    }
    *address = first;
    return true;
}
