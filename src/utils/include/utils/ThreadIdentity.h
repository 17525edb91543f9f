#pragma once

#include <windows.h>

namespace utils {

// Names one thread for its whole life and never another: its id in the low half, and in the
// high half the low bits of its creation time (odd, so an identity is never 0). Ids are
// reused once a thread's object is gone; a reuse that also lands on the same creation bits
// would have to start a multiple of about 430 s after the first, to the 100 ns.
//
// Kept in a word of its own rather than a handle: whoever reads an identity opens the thread
// itself, so no handle value can be closed and reused under it.
class CThreadIdentity {
public:
    // The calling thread's identity. The first call on a thread reads its creation time and
    // keeps it in a thread-local slot; later calls are a slot read. Leaves the thread's
    // last-error value as it was.
    static ULONGLONG Current() noexcept;

    // True only when the thread named has ended: its object is gone, it is signalled, or the
    // id now names a thread created at another time. A thread that cannot be looked at is
    // taken to be alive. A few system calls; for contended paths only. Leaves the last-error
    // value as it was.
    static bool HasEnded(ULONGLONG identity) noexcept;

    static DWORD ThreadId(ULONGLONG identity) noexcept { return static_cast<DWORD>(identity); }
};

}  // namespace utils
