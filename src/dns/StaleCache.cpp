#include "dns/StaleCache.h"

#include "dns/StaleHostBuffer.h"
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

}  // namespace

CStaleCache::CStaleCache(utils::CClock& clock) noexcept
    : m_clock(clock), m_pool(nullptr), m_sequence(0) {}

CStaleCache::~CStaleCache() {
    if (CPool* pool = m_pool.load()) {
        ::VirtualFree(pool, 0, MEM_RELEASE);
    }
}

CStaleCache::CPool* CStaleCache::Pool() noexcept {
    CPool* pool = m_pool.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return pool;
    }
    // Fresh zeroed pages straight from the system: every slot free, slots never used cost no
    // memory, and no heap lock is taken, which a thread killed inside would keep. Remembering
    // leaves the real call's last-error value; only this call may change it.
    utils::CLastErrorSaver callerError;
    auto* fresh = static_cast<CPool*>(
        ::VirtualAlloc(nullptr, sizeof(CPool), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!m_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
        ::VirtualFree(fresh, 0, MEM_RELEASE);
        return pool;
    }
    return fresh;
}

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
    CPool* pool = m_pool.load(std::memory_order_acquire);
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
    CPool* pool = m_pool.load(std::memory_order_acquire);
    const int kept = Find(key);
    *own = kept >= 0;
    if (kept >= 0) {
        return kept;
    }
    int oldest = 0;
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        if (pool->sequences[i] == 0) {
            return i;
        }
        if (pool->sequences[i] < pool->sequences[oldest]) {
            oldest = i;
        }
    }
    return oldest;
}

void CStaleCache::BeginWrite(int slot) noexcept {
    CPool* pool = m_pool.load(std::memory_order_relaxed);
    ++pool->versions[slot];
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void CStaleCache::Stamp(int slot, const CKey& key, ULONGLONG tick, bool own) noexcept {
    CPool* pool = m_pool.load(std::memory_order_relaxed);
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
    pool->hints[key.hash % HINT_COUNT] = static_cast<WORD>(slot + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++pool->versions[slot];
}

void CStaleCache::Repair() noexcept {
    CPool* pool = m_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        return;
    }
    ULONGLONG newest = 0;
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        if ((pool->versions[i] & 1) != 0) {
            pool->sequences[i] = 0;
            pool->hashes[i] = 0;
            ++pool->versions[i];
        }
        if (pool->sequences[i] > newest) {
            newest = pool->sequences[i];
        }
    }
    // The dead thread may have been half-way through raising it.
    m_sequence = newest;
}

void CStaleCache::Remember(const char* name, const hostent* answer, ULONGLONG tick) noexcept {
    if (answer == nullptr || answer->h_addrtype != AF_INET ||
        answer->h_length != static_cast<short>(sizeof(IN_ADDR)) || answer->h_addr_list == nullptr ||
        answer->h_addr_list[0] == nullptr) {
        return;
    }
    CKey key;
    // Checked before the lock, so that an answer not kept leaves an older one in place.
    const int officialLength = answer->h_name != nullptr ? BoundedLength(answer->h_name) : 0;
    if (!MakeKey(name, &key) || officialLength < 0) {
        return;
    }

    // Nothing here changes the last-error value: the real call's stays for the caller.
    CPool* pool = Pool();
    if (pool == nullptr) {
        return;
    }
    utils::COwnedLockGuard lock(m_lock);
    if (!lock.Owns()) {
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
    CStaleAnswer& slot = pool->answers[index];
    if (answer->h_name != nullptr) {
        CopyKnown(answer->h_name, officialLength, slot.officialName);
    } else {
        slot.officialName[0] = '\0';
    }
    int aliases = 0;
    if (answer->h_aliases != nullptr) {
        for (char** alias = answer->h_aliases; *alias != nullptr && aliases < STALE_MAX_ALIASES;
             ++alias) {
            if (CopyBounded(*alias, slot.aliases[aliases])) {
                ++aliases;
            }
        }
    }
    slot.aliasCount = aliases;
    int addresses = 0;
    for (char** address = answer->h_addr_list;
         *address != nullptr && addresses < STALE_MAX_ADDRESSES; ++address) {
        std::memcpy(&slot.addresses[addresses++], *address, sizeof(IN_ADDR));
    }
    slot.addressCount = addresses;
    Stamp(index, key, tick, own);
}

void CStaleCache::RememberAddresses(const char* name, const IN_ADDR* addresses, int count,
                                    ULONGLONG tick) noexcept {
    if (addresses == nullptr || count <= 0) {
        return;
    }
    CKey key;
    if (!MakeKey(name, &key)) {
        return;
    }
    CPool* pool = Pool();
    if (pool == nullptr) {
        return;
    }
    utils::COwnedLockGuard lock(m_lock);
    if (!lock.Owns()) {
        return;
    }
    if (lock.TookOver()) {
        Repair();
    }
    bool own = false;
    const int index = SlotFor(key, &own);
    BeginWrite(index);
    utils::AtHoldPoint(utils::EHoldPoint::STALE_WRITE);
    CStaleAnswer& slot = pool->answers[index];
    CopyBounded(name, slot.officialName);
    slot.aliasCount = 0;
    slot.addressCount = count < STALE_MAX_ADDRESSES ? count : STALE_MAX_ADDRESSES;
    std::memcpy(slot.addresses, addresses, sizeof(IN_ADDR) * slot.addressCount);
    Stamp(index, key, tick, own);
}

CStaleAnswer* CStaleCache::FindYoung(const CKey& key, DWORD maxAgeMs) noexcept {
    const int index = Find(key);
    if (index < 0) {
        return nullptr;
    }
    CStaleAnswer& answer = m_pool.load(std::memory_order_relaxed)->answers[index];
    // Ticks read under the lock, after every stamp a lookup's entry tick made: no answer can
    // lie ahead of it.
    if (m_clock.Ticks64() - answer.answerTick > maxAgeMs) {
        return nullptr;
    }
    return &answer;
}

hostent* CStaleCache::Serve(const char* name, DWORD maxAgeMs) noexcept {
    CKey key;
    if (!MakeKey(name, &key)) {
        return nullptr;
    }
    utils::CLastErrorSaver callerError;
    // Copied out under the lock and into the thread's entry after it, so that the lock is
    // never held while a buffer is found or allocated.
    CStaleAnswer copy;
    {
        utils::COwnedLockGuard lock(m_lock);
        if (!lock.Owns()) {
            return nullptr;
        }
        if (lock.TookOver()) {
            Repair();
        }
        CStaleAnswer* slot = FindYoung(key, maxAgeMs);
        if (slot == nullptr) {
            return nullptr;
        }
        utils::AtHoldPoint(utils::EHoldPoint::STALE_SERVE);
        copy = *slot;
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
    utils::COwnedLockGuard lock(m_lock);
    if (!lock.Owns()) {
        return false;
    }
    if (lock.TookOver()) {
        Repair();
    }
    CStaleAnswer* slot = FindYoung(key, maxAgeMs);
    if (slot == nullptr) {
        return false;
    }
    utils::AtHoldPoint(utils::EHoldPoint::STALE_SERVE);
    *address = slot->addresses[0];
    return true;
}
