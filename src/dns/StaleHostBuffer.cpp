#include "dns/StaleHostBuffer.h"

#include "utils/LastErrorSaver.h"

namespace {

constexpr LONG NO_SLOT = static_cast<LONG>(TLS_OUT_OF_INDEXES);

// The thread slot that holds each thread's buffer, allocated at the first stale answer of the
// process and kept until the process ends.
volatile LONG g_slot = NO_SLOT;
volatile LONG g_liveBuffers = 0;

DWORD SlotForUse() noexcept {
    const LONG slot = g_slot;
    if (slot != NO_SLOT) {
        return static_cast<DWORD>(slot);
    }
    const DWORD fresh = ::TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) {
        return TLS_OUT_OF_INDEXES;
    }
    const LONG published = ::InterlockedCompareExchange(&g_slot, static_cast<LONG>(fresh), NO_SLOT);
    if (published != NO_SLOT) {
        // Another thread's slot won; each thread must find its buffer in the same one.
        ::TlsFree(fresh);
        return static_cast<DWORD>(published);
    }
    return fresh;
}

// Copies a kept string, terminator included.
void CopyKept(const char* from, char (&to)[STALE_MAX_NAME_CHARS + 1]) noexcept {
    int i = 0;
    for (; i < STALE_MAX_NAME_CHARS && from[i] != '\0'; ++i) {
        to[i] = from[i];
    }
    to[i] = '\0';
}

}  // namespace

hostent* CStaleHostBuffer::FillForThisThread(const CStaleAnswer& answer) noexcept {
    // TlsGetValue clears the last-error value even when it succeeds.
    utils::CLastErrorSaver callerError;
    const DWORD slot = SlotForUse();
    if (slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    auto* buffer = static_cast<CStaleHostBuffer*>(::TlsGetValue(slot));
    if (buffer == nullptr) {
        buffer = static_cast<CStaleHostBuffer*>(
            ::HeapAlloc(::GetProcessHeap(), 0, sizeof(CStaleHostBuffer)));
        if (buffer == nullptr) {
            return nullptr;
        }
        if (!::TlsSetValue(slot, buffer)) {
            ::HeapFree(::GetProcessHeap(), 0, buffer);
            return nullptr;
        }
        ::InterlockedIncrement(&g_liveBuffers);
    }
    buffer->Fill(answer);
    return &buffer->m_entry;
}

void CStaleHostBuffer::ReleaseForThisThread() noexcept {
    const LONG slot = g_slot;
    if (slot == NO_SLOT) {
        return;
    }
    utils::CLastErrorSaver callerError;
    void* buffer = ::TlsGetValue(static_cast<DWORD>(slot));
    if (buffer == nullptr) {
        return;
    }
    ::TlsSetValue(static_cast<DWORD>(slot), nullptr);
    ::HeapFree(::GetProcessHeap(), 0, buffer);
    ::InterlockedDecrement(&g_liveBuffers);
}

LONG CStaleHostBuffer::LiveBuffers() noexcept {
    return g_liveBuffers;
}

void CStaleHostBuffer::Fill(const CStaleAnswer& answer) noexcept {
    CopyKept(answer.officialName, m_officialName);
    for (int i = 0; i < answer.aliasCount; ++i) {
        CopyKept(answer.aliases[i], m_aliases[i]);
        m_aliasList[i] = m_aliases[i];
    }
    m_aliasList[answer.aliasCount] = nullptr;
    for (int i = 0; i < answer.addressCount; ++i) {
        m_addresses[i] = answer.addresses[i];
        m_addressList[i] = reinterpret_cast<char*>(&m_addresses[i]);
    }
    m_addressList[answer.addressCount] = nullptr;

    m_entry.h_name = m_officialName;
    m_entry.h_aliases = m_aliasList;
    m_entry.h_addrtype = AF_INET;
    m_entry.h_length = sizeof(IN_ADDR);
    m_entry.h_addr_list = m_addressList;
}
