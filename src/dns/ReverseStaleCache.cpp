#include "dns/ReverseStaleCache.h"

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
    : m_clock(clock), m_pool(nullptr), m_sequence(0) {}

CReverseStaleCache::~CReverseStaleCache() {
    if (m_pool != nullptr) {
        ::HeapFree(::GetProcessHeap(), 0, m_pool);
    }
}

int CReverseStaleCache::FindSlot(const CReverseAddress& address) const noexcept {
    if (m_pool == nullptr) {
        return -1;
    }
    for (int i = 0; i < REVERSE_MAX_ADDRESSES; ++i) {
        if (m_pool->sequences[i] != 0 && m_pool->addresses[i] == address) {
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
    utils::CScopedLock lock(m_lock);
    if (m_pool == nullptr) {
        m_pool =
            static_cast<CPool*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(CPool)));
        if (m_pool == nullptr) {
            return;
        }
    }
    int slot = FindSlot(address);
    if (slot < 0) {
        slot = 0;
        for (int i = 0; i < REVERSE_MAX_ADDRESSES; ++i) {
            if (m_pool->sequences[i] == 0) {
                slot = i;
                break;
            }
            if (m_pool->sequences[i] < m_pool->sequences[slot]) {
                slot = i;
            }
        }
    }
    m_pool->addresses[slot] = address;
    for (int i = 0; i <= length; ++i) {
        m_pool->names[slot][i] = name[i];
    }
    m_pool->answerTicks[slot] = tick;
    m_pool->sequences[slot] = ++m_sequence;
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
    utils::CScopedLock lock(m_lock);
    const int slot = FindSlot(address);
    // Ticks read under the lock, after every stamp a lookup's entry tick made: no name can lie
    // ahead of it.
    if (slot < 0 || m_clock.Ticks64() - m_pool->answerTicks[slot] > maxAgeMs) {
        return false;
    }
    for (int i = 0; i <= STALE_MAX_NAME_CHARS; ++i) {
        name[i] = m_pool->names[slot][i];
        if (name[i] == '\0') {
            break;
        }
    }
    return true;
}
