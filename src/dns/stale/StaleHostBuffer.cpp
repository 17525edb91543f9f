#include "dns/stale/StaleHostBuffer.h"

#include "utils/LastErrorSaver.h"
#include "utils/ThreadIdentity.h"

#include <atomic>
#include <new>

namespace {

constexpr LONG NO_SLOT = static_cast<LONG>(TLS_OUT_OF_INDEXES);

// One buffer and who holds it: a thread identity, or 0 when it was given back.
struct CKeptBuffer {
    std::atomic<ULONGLONG> holder;
    CKeptBuffer* next;
    CStaleHostBuffer buffer;
};

// The thread slot that points at each thread's kept buffer, allocated at the first stale
// answer of the process and kept until the process ends.
volatile LONG g_slot = NO_SLOT;
// Only ever pushed onto: a buffer, once in the list, stays there.
constinit std::atomic<CKeptBuffer*> g_kept{nullptr};
volatile LONG g_liveBuffers = 0;
volatile LONG g_allocatedBuffers = 0;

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

// A buffer given back, else one whose holder has ended, now held by `self`; null if none.
CKeptBuffer* TakeKept(ULONGLONG self) noexcept {
    for (CKeptBuffer* kept = g_kept.load(std::memory_order_acquire); kept != nullptr;
         kept = kept->next) {
        ULONGLONG free = 0;
        if (kept->holder.compare_exchange_strong(free, self)) {
            return kept;
        }
    }
    // Only a killed thread keeps a buffer past its end; looking costs a few system calls per
    // held buffer, once per thread.
    for (CKeptBuffer* kept = g_kept.load(std::memory_order_acquire); kept != nullptr;
         kept = kept->next) {
        ULONGLONG holder = kept->holder.load();
        if (holder != 0 && holder != self && utils::CThreadIdentity::HasEnded(holder) &&
            kept->holder.compare_exchange_strong(holder, self)) {
            ::InterlockedDecrement(&g_liveBuffers);
            return kept;
        }
    }
    return nullptr;
}

CKeptBuffer* AllocateKept(ULONGLONG self) noexcept {
    void* memory = ::HeapAlloc(::GetProcessHeap(), 0, sizeof(CKeptBuffer));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* kept = static_cast<CKeptBuffer*>(memory);
    ::new (&kept->holder) std::atomic<ULONGLONG>(self);
    kept->next = g_kept.load(std::memory_order_relaxed);
    while (!g_kept.compare_exchange_weak(kept->next, kept, std::memory_order_release)) {
    }
    ::InterlockedIncrement(&g_allocatedBuffers);
    return kept;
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

CStaleHostBuffer* CStaleHostBuffer::ForThisThread() noexcept {
    // TlsGetValue clears the last-error value even when it succeeds.
    utils::CLastErrorSaver callerError;
    const DWORD slot = SlotForUse();
    if (slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    auto* kept = static_cast<CKeptBuffer*>(::TlsGetValue(slot));
    if (kept != nullptr) {
        return &kept->buffer;
    }
    const ULONGLONG self = utils::CThreadIdentity::Current();
    kept = TakeKept(self);
    if (kept == nullptr) {
        kept = AllocateKept(self);
        if (kept == nullptr) {
            return nullptr;
        }
    }
    ::InterlockedIncrement(&g_liveBuffers);
    if (!::TlsSetValue(slot, kept)) {
        kept->holder.store(0);
        ::InterlockedDecrement(&g_liveBuffers);
        return nullptr;
    }
    return &kept->buffer;
}

void CStaleHostBuffer::ReleaseForThisThread() noexcept {
    const LONG slot = g_slot;
    if (slot == NO_SLOT) {
        return;
    }
    utils::CLastErrorSaver callerError;
    auto* kept = static_cast<CKeptBuffer*>(::TlsGetValue(static_cast<DWORD>(slot)));
    if (kept == nullptr) {
        return;
    }
    ::TlsSetValue(static_cast<DWORD>(slot), nullptr);
    kept->holder.store(0, std::memory_order_release);
    ::InterlockedDecrement(&g_liveBuffers);
}

LONG CStaleHostBuffer::LiveBuffers() noexcept {
    return g_liveBuffers;
}

LONG CStaleHostBuffer::AllocatedBuffers() noexcept {
    return g_allocatedBuffers;
}

hostent* CStaleHostBuffer::Fill(const CStaleAnswer& answer) noexcept {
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
    return &m_entry;
}
