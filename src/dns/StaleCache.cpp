#include "dns/StaleCache.h"

#include "dns/StaleHostBuffer.h"
#include "utils/LastErrorSaver.h"

#include <cstring>

namespace {

char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copies a terminated string of at most STALE_MAX_NAME_CHARS characters; false, with nothing
// copied, for a null or longer one.
bool CopyBounded(const char* from, char (&to)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    if (from == nullptr) {
        return false;
    }
    const size_t length = ::strnlen(from, STALE_MAX_NAME_CHARS + 1);
    if (length > static_cast<size_t>(STALE_MAX_NAME_CHARS)) {
        return false;
    }
    std::memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

}  // namespace

CStaleCache::CStaleCache(utils::CClock& clock) noexcept
    : m_clock(clock), m_pool(nullptr), m_sequence(0) {}

CStaleCache::~CStaleCache() {
    if (m_pool != nullptr) {
        ::HeapFree(::GetProcessHeap(), 0, m_pool);
    }
}

bool CStaleCache::MakeKey(const char* name, CKey* key) noexcept {
    if (!CopyBounded(name, key->name)) {
        return false;
    }
    // FNV-1a over the lowered name: a scan of the pool compares hashes first.
    DWORD hash = 2166136261u;
    for (char* c = key->name; *c != '\0'; ++c) {
        *c = LowerAscii(*c);
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    }
    key->hash = hash;
    return true;
}

CStaleAnswer* CStaleCache::Find(const CKey& key) noexcept {
    if (m_pool == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        CStaleAnswer& slot = m_pool[i];
        if (slot.sequence != 0 && slot.nameHash == key.hash &&
            std::strcmp(slot.name, key.name) == 0) {
            return &slot;
        }
    }
    return nullptr;
}

CStaleAnswer* CStaleCache::SlotFor(const CKey& key) noexcept {
    if (m_pool == nullptr) {
        // Zeroed: every slot free. Fresh pages from the system, so untouched slots cost no
        // memory.
        m_pool = static_cast<CStaleAnswer*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                        sizeof(CStaleAnswer) * STALE_MAX_NAMES));
        if (m_pool == nullptr) {
            return nullptr;
        }
    }
    if (CStaleAnswer* own = Find(key)) {
        return own;
    }
    CStaleAnswer* oldest = &m_pool[0];
    for (int i = 0; i < STALE_MAX_NAMES; ++i) {
        CStaleAnswer& slot = m_pool[i];
        if (slot.sequence == 0) {
            return &slot;
        }
        if (slot.sequence < oldest->sequence) {
            oldest = &slot;
        }
    }
    return oldest;
}

void CStaleCache::Stamp(CStaleAnswer* slot, const CKey& key) noexcept {
    std::memcpy(slot->name, key.name, sizeof(slot->name));
    slot->nameHash = key.hash;
    slot->answerTick = m_clock.Ticks();
    slot->sequence = ++m_sequence;
}

void CStaleCache::Remember(const char* name, const hostent* answer) noexcept {
    if (answer == nullptr || answer->h_addrtype != AF_INET ||
        answer->h_length != static_cast<short>(sizeof(IN_ADDR)) || answer->h_addr_list == nullptr ||
        answer->h_addr_list[0] == nullptr) {
        return;
    }
    CKey key;
    if (!MakeKey(name, &key)) {
        return;
    }
    // Checked before the lock, so that an answer not kept leaves an older one in place.
    const size_t officialLength =
        answer->h_name == nullptr ? 0 : ::strnlen(answer->h_name, STALE_MAX_NAME_CHARS + 1);
    if (officialLength > static_cast<size_t>(STALE_MAX_NAME_CHARS)) {
        return;
    }

    utils::CLastErrorSaver callerError;
    utils::CScopedLock lock(m_lock);
    CStaleAnswer* slot = SlotFor(key);
    if (slot == nullptr) {
        return;
    }
    if (!CopyBounded(answer->h_name, slot->officialName)) {
        slot->officialName[0] = '\0';
    }
    int aliases = 0;
    if (answer->h_aliases != nullptr) {
        for (char** alias = answer->h_aliases; *alias != nullptr && aliases < STALE_MAX_ALIASES;
             ++alias) {
            if (CopyBounded(*alias, slot->aliases[aliases])) {
                ++aliases;
            }
        }
    }
    slot->aliasCount = aliases;
    int addresses = 0;
    for (char** address = answer->h_addr_list;
         *address != nullptr && addresses < STALE_MAX_ADDRESSES; ++address) {
        std::memcpy(&slot->addresses[addresses++], *address, sizeof(IN_ADDR));
    }
    slot->addressCount = addresses;
    Stamp(slot, key);
}

void CStaleCache::RememberAddresses(const char* name, const IN_ADDR* addresses,
                                    int count) noexcept {
    if (addresses == nullptr || count <= 0) {
        return;
    }
    CKey key;
    if (!MakeKey(name, &key)) {
        return;
    }
    utils::CLastErrorSaver callerError;
    utils::CScopedLock lock(m_lock);
    CStaleAnswer* slot = SlotFor(key);
    if (slot == nullptr) {
        return;
    }
    CopyBounded(name, slot->officialName);
    slot->aliasCount = 0;
    slot->addressCount = count < STALE_MAX_ADDRESSES ? count : STALE_MAX_ADDRESSES;
    std::memcpy(slot->addresses, addresses, sizeof(IN_ADDR) * slot->addressCount);
    Stamp(slot, key);
}

CStaleAnswer* CStaleCache::FindYoung(const CKey& key, DWORD maxAgeMs) noexcept {
    CStaleAnswer* slot = Find(key);
    // Ticks read under the lock: no answer stamped by another thread can lie ahead of it.
    if (slot == nullptr || m_clock.Ticks() - slot->answerTick > maxAgeMs) {
        return nullptr;
    }
    return slot;
}

hostent* CStaleCache::Serve(const char* name, DWORD maxAgeMs) noexcept {
    CKey key;
    if (!MakeKey(name, &key)) {
        return nullptr;
    }
    utils::CLastErrorSaver callerError;
    utils::CScopedLock lock(m_lock);
    CStaleAnswer* slot = FindYoung(key, maxAgeMs);
    return slot == nullptr ? nullptr : CStaleHostBuffer::FillForThisThread(*slot);
}

bool CStaleCache::FirstAddress(const char* name, DWORD maxAgeMs, IN_ADDR* address) noexcept {
    CKey key;
    if (!MakeKey(name, &key)) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    utils::CScopedLock lock(m_lock);
    CStaleAnswer* slot = FindYoung(key, maxAgeMs);
    if (slot == nullptr) {
        return false;
    }
    *address = slot->addresses[0];
    return true;
}
