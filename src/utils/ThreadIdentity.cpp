#include "utils/ThreadIdentity.h"

#include "utils/Handle.h"
#include "utils/LastErrorSaver.h"
#include "utils/ThreadSlot.h"

#include <cstdint>

namespace utils {
namespace {

// The mark of a thread whose creation time could not be read: its identity is its id alone.
constexpr DWORD UNKNOWN_BIRTH = 1;

DWORD BirthOf(HANDLE thread) noexcept {
    FILETIME creation;
    FILETIME exit;
    FILETIME kernel;
    FILETIME user;
    if (!::GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        return UNKNOWN_BIRTH;
    }
    return creation.dwLowDateTime | UNKNOWN_BIRTH;
}

// The slot that keeps each thread's birth bits; a loser of the race to allocate it gives its
// own back.
DWORD BirthSlot() noexcept {
    static volatile LONG s_slot = static_cast<LONG>(TLS_OUT_OF_INDEXES);
    const LONG known = s_slot;
    if (known != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        return static_cast<DWORD>(known);
    }
    const DWORD fresh = ::TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) {
        return fresh;
    }
    const LONG previous = ::InterlockedCompareExchange(&s_slot, static_cast<LONG>(fresh),
                                                       static_cast<LONG>(TLS_OUT_OF_INDEXES));
    if (previous != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        ::TlsFree(fresh);
        return static_cast<DWORD>(previous);
    }
    return fresh;
}

ULONGLONG Compose(DWORD id, DWORD birth) noexcept {
    return (static_cast<ULONGLONG>(birth) << 32) | id;
}

}  // namespace

ULONGLONG CThreadIdentity::Current() noexcept {
    const DWORD id = ::GetCurrentThreadId();
    const DWORD slot = BirthSlot();
    if (slot == TLS_OUT_OF_INDEXES) {
        // No slot to keep it in: read each time. An identity of the id alone would name every
        // later thread under the id too, and a lock of this one, killed, would stay theirs.
        CLastErrorSaver callerError;
        return Compose(id, BirthOf(::GetCurrentThread()));
    }
    // On every lock's path: read without a last-error saver.
    const auto kept = static_cast<DWORD>(ReadThreadSlot(slot));
    if (kept != 0) {
        return Compose(id, kept);
    }
    CLastErrorSaver callerError;
    const DWORD birth = BirthOf(::GetCurrentThread());
    ::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<std::uintptr_t>(birth)));
    return Compose(id, birth);
}

bool CThreadIdentity::HasEnded(ULONGLONG identity) noexcept {
    CLastErrorSaver callerError;
    const DWORD id = ThreadId(identity);
    const auto birth = static_cast<DWORD>(identity >> 32);
    const CHandle thread(::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id));
    if (!thread) {
        // No thread has the id any more; any other refusal tells nothing.
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    }
    if (::WaitForSingleObject(thread.get(), 0) == WAIT_OBJECT_0) {
        return true;
    }
    if (birth == UNKNOWN_BIRTH) {
        return false;
    }
    const DWORD now = BirthOf(thread.get());
    return now != UNKNOWN_BIRTH && now != birth;
}

}  // namespace utils
