#pragma once

#include <windows.h>

// Which threads hold the gate's in-flight places, so that the places of a thread killed
// inside its lookup (TerminateThread runs no thread-detach code) can be given back.
//
// A fixed table of words, each on a cache line of its own, claimed with a compare-exchange:
// a word holds its holder's thread handle (its low 32 bits, which are all a handle carries).
// A handle is never closed while a healer looks at the words (see CThreadHandles), so a value
// a healer read cannot meanwhile have come to name another thread. More lookups in flight
// than the table holds run untracked; the limit of two in flight keeps that rare.
class CInFlightPlaces {
public:
    static constexpr int PLACE_COUNT = 32;
    static constexpr int UNTRACKED = -1;

    CInFlightPlaces() noexcept;

    CInFlightPlaces(const CInFlightPlaces&) = delete;
    CInFlightPlaces& operator=(const CInFlightPlaces&) = delete;

    // A free word now holds `thread`; its index, or UNTRACKED when the thread has no handle
    // or every word is taken. The search starts at a word picked by the handle, so threads
    // mostly keep to words of their own, each on a cache line of its own.
    int Claim(HANDLE thread) noexcept;
    // Only the holder releases its own word, and only while it is alive.
    void Release(int place) noexcept;
    // Releases the word `thread` holds, if any; for a thread that is ending.
    bool ReleaseHeldBy(HANDLE thread) noexcept;
    // Frees the words of threads that have ended and returns how many were freed. Each call
    // waits on every held word's handle with a time-out of 0: one system call per held word.
    int ReleaseEnded() noexcept;

private:
    struct alignas(64) CPlace {
        volatile LONG holder;
    };

    CPlace m_places[PLACE_COUNT];
};
