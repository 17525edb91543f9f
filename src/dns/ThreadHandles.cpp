#include "dns/ThreadHandles.h"

#include "utils/LastErrorSaver.h"

std::atomic<long> CThreadHandles::s_inspections{0};

DWORD CThreadHandles::AllocateSlot() noexcept {
    utils::CLastErrorSaver callerError;
    return ::TlsAlloc();
}

void CThreadHandles::FreeSlot(DWORD slot) noexcept {
    if (slot != TLS_OUT_OF_INDEXES) {
        utils::CLastErrorSaver callerError;
        ::TlsFree(slot);
    }
}

bool CThreadHandles::SetWord(DWORD slot, std::uintptr_t word) noexcept {
    if (slot == TLS_OUT_OF_INDEXES) {
        return false;
    }
    utils::CLastErrorSaver callerError;
    return ::TlsSetValue(slot, reinterpret_cast<void*>(word)) != FALSE;
}

HANDLE CThreadHandles::Duplicate() noexcept {
    utils::CLastErrorSaver callerError;
    HANDLE handle = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetCurrentThread(), process, &handle, SYNCHRONIZE, FALSE,
                           0)) {
        return nullptr;
    }
    return handle;
}

void CThreadHandles::CloseIfUnwatched(HANDLE handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    // The thread holds no place any more, so an inspection that starts from now on does not
    // find this handle; one that started before might still wait on it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s_inspections.load() == 0) {
        utils::CLastErrorSaver callerError;
        ::CloseHandle(handle);
    }
}

CThreadHandles::CInspection::CInspection() noexcept {
    s_inspections.fetch_add(1);
}

CThreadHandles::CInspection::~CInspection() {
    s_inspections.fetch_sub(1);
}

bool CThreadHandles::CInspection::Alone() const noexcept {
    return s_inspections.load() == 1;
}
