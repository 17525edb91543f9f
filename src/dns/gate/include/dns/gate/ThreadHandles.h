#pragma once

#include "utils/ThreadSlot.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// What a gate keeps per thread, and each thread's handle to itself.
//
// Each gate's word for a thread lives in a thread-local slot of that gate's own. Its read is
// on every lookup's path, so it is taken from the thread's own environment block where the
// slot lies there (the first 64 slots): TlsGetValue would clear the thread's last-error
// value, which a lookup must leave as the real call set it.
//
// A thread's handle lets another thread tell later whether this one has ended without a
// system call per lookup. Thread ids are reused and a thread may exit with code 259, so only
// a handle answers that reliably. A handle may be closed only while nobody else can be
// waiting on it: a closed value can be reused at once for any object, and a wait on a reused
// mutex would take it. Whoever looks at other threads' handles does so inside a CInspection,
// and a handle is closed only when no inspection other than the closer's own is running;
// otherwise it is left open (one handle, for a thread that has ended). An inspection is a
// record that names its thread (CThreadIdentity), so one whose thread was killed inside it
// is seen to have ended and counts no longer.
class CThreadHandles {
public:
    // A slot of the caller's own, or TLS_OUT_OF_INDEXES; freeing it clears it in every
    // thread. Both leave the last-error value as it was.
    static DWORD AllocateSlot() noexcept;
    static void FreeSlot(DWORD slot) noexcept;

    // The calling thread's word in the slot; 0 until SetWord, and for no slot. Leaves the
    // last-error value as it was.
    static std::uintptr_t Word(DWORD slot) noexcept { return utils::ReadThreadSlot(slot); }
    // False when there is no slot or the system refused. Leaves the last-error value as it
    // was.
    static bool SetWord(DWORD slot, std::uintptr_t word) noexcept;

    // A new handle to the calling thread with SYNCHRONIZE access, or null. Leaves the
    // last-error value as it was.
    static HANDLE Duplicate() noexcept;

    // Closes a handle of a thread that no longer holds any shared place, if no inspection is
    // running. The fence keeps the place's release ahead of the count's read.
    static void CloseIfUnwatched(HANDLE handle) noexcept;

    class CInspection {
    public:
        // Claims a record naming the calling thread; a claim made in one exchange, so that
        // no instruction lies between the record's existence and its thread's name in it.
        CInspection() noexcept;
        ~CInspection();

        CInspection(const CInspection&) = delete;
        CInspection& operator=(const CInspection&) = delete;

        // False when every record was taken by a live inspection: this one must then look at
        // no handle.
        bool Admitted() const noexcept { return m_record >= 0; }
        // True when this is the only inspection running now: a handle that this inspection
        // took out of every shared place may then be closed.
        bool Alone() const noexcept;

    private:
        int m_record = -1;
    };

private:
    // One record per inspection running: its thread's identity, or 0.
    static constexpr int INSPECTION_RECORDS = 16;
    // True when a record other than `own` names a thread that still lives; records of ended
    // threads are cleared on the way.
    static bool Watched(int own) noexcept;

    static std::atomic<ULONGLONG> s_inspectors[INSPECTION_RECORDS];
};
