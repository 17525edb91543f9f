#pragma once

#include <windows.h>

#include <atomic>

// Each thread's own handle to itself, made once per thread and kept in its thread-local
// slot, so that another thread can later tell whether this one has ended without a system
// call per lookup. Thread ids are reused and a thread may exit with code 259, so only a
// handle answers that reliably.
//
// A handle may be closed only while nobody else can be waiting on it: a closed value can be
// reused at once for any object, and a wait on a reused mutex would take it. Whoever looks
// at other threads' handles does so inside a CInspection, and a handle is closed only when
// no inspection other than the closer's own is running; otherwise it is left open (one
// handle, for a thread that has ended).
class CThreadHandles {
public:
    // The calling thread's handle with SYNCHRONIZE access, or null when it cannot be had.
    // The first call on a thread duplicates it; later calls read the thread-local slot. May
    // change the thread's last-error value (TlsGetValue clears it): the gate calls it where
    // the caller's value is kept anyway.
    static HANDLE Current() noexcept;

    // The calling thread's handle if Current has made one, or null; never makes one.
    static HANDLE Cached() noexcept;

    // Called as the calling thread ends: closes its handle if it has one and no inspection
    // is running.
    static void ForgetCurrent() noexcept;

    class CInspection {
    public:
        CInspection() noexcept;
        ~CInspection();

        CInspection(const CInspection&) = delete;
        CInspection& operator=(const CInspection&) = delete;

        // True when this is the only inspection running now: a handle that this inspection
        // took out of every shared place may then be closed.
        bool Alone() const noexcept;
    };

private:
    static std::atomic<long> s_inspections;
};
