#include "dns/ThreadHandles.h"

#include "utils/LastErrorSaver.h"

namespace {

// The thread-local slot, allocated at the first use by any thread; a loser of the race to
// allocate it gives its own back.
DWORD TlsIndex() noexcept {
    static volatile LONG s_index = static_cast<LONG>(TLS_OUT_OF_INDEXES);
    const LONG known = s_index;
    if (known != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        return static_cast<DWORD>(known);
    }
    const DWORD fresh = ::TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) {
        return fresh;
    }
    const LONG previous = ::InterlockedCompareExchange(&s_index, static_cast<LONG>(fresh),
                                                       static_cast<LONG>(TLS_OUT_OF_INDEXES));
    if (previous != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        ::TlsFree(fresh);
        return static_cast<DWORD>(previous);
    }
    return fresh;
}

}  // namespace

std::atomic<long> CThreadHandles::s_inspections{0};

HANDLE CThreadHandles::Current() noexcept {
    const DWORD index = TlsIndex();
    if (index == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    HANDLE handle = ::TlsGetValue(index);
    if (handle != nullptr) {
        return handle;
    }
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetCurrentThread(), process, &handle, SYNCHRONIZE, FALSE,
                           0)) {
        return nullptr;
    }
    if (!::TlsSetValue(index, handle)) {
        ::CloseHandle(handle);
        return nullptr;
    }
    return handle;
}

HANDLE CThreadHandles::Cached() noexcept {
    utils::CLastErrorSaver callerError;
    const DWORD index = TlsIndex();
    return index == TLS_OUT_OF_INDEXES ? nullptr : ::TlsGetValue(index);
}

void CThreadHandles::ForgetCurrent() noexcept {
    utils::CLastErrorSaver callerError;
    const DWORD index = TlsIndex();
    if (index == TLS_OUT_OF_INDEXES) {
        return;
    }
    HANDLE handle = ::TlsGetValue(index);
    if (handle == nullptr) {
        return;
    }
    ::TlsSetValue(index, nullptr);
    // The thread holds no in-flight place any more, so an inspection that starts from now on
    // does not find this handle; one that started before might still wait on it. The fence
    // keeps the place's release ahead of the count's read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s_inspections.load() == 0) {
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
