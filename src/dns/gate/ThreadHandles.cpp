#include "dns/gate/ThreadHandles.h"

#include "utils/LastErrorSaver.h"
#include "utils/ThreadIdentity.h"

std::atomic<ULONGLONG> CThreadHandles::s_inspectors[INSPECTION_RECORDS]{};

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
    if (!Watched(-1)) {
        utils::CLastErrorSaver callerError;
        ::CloseHandle(handle);
    }
}

bool CThreadHandles::Watched(int own) noexcept {
    bool watched = false;
    for (int i = 0; i < INSPECTION_RECORDS; ++i) {
        ULONGLONG inspector = s_inspectors[i].load();
        if (i == own || inspector == 0) {
            continue;
        }
        if (utils::CThreadIdentity::HasEnded(inspector)) {
            // Killed inside its inspection: it waits on nothing any more.
            s_inspectors[i].compare_exchange_strong(inspector, 0);
            continue;
        }
        watched = true;
    }
    return watched;
}

CThreadHandles::CInspection::CInspection() noexcept {
    const ULONGLONG self = utils::CThreadIdentity::Current();
    for (int i = 0; i < INSPECTION_RECORDS; ++i) {
        ULONGLONG free = 0;
        if (s_inspectors[i].compare_exchange_strong(free, self)) {
            m_record = i;
            return;
        }
    }
    // Every record taken: those of ended inspectors are cleared for the next one.
    Watched(-1);
}

CThreadHandles::CInspection::~CInspection() {
    if (m_record >= 0) {
        s_inspectors[m_record].store(0);
    }
}

bool CThreadHandles::CInspection::Alone() const noexcept {
    return !Watched(m_record);
}
