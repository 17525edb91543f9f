#pragma once

#include <windows.h>

// Which threads hold the gate's in-flight places, so that the places of a thread killed
// inside its lookup (TerminateThread runs no thread-detach code) can be given back.
//
// A fixed table of words, each claimed with a compare-exchange: the low half holds the
// holder's thread handle (its low 32 bits, which are all a handle carries), the high half a
// count of claims of that word, so that a word released and claimed again in between never
// looks like the one a healer inspected. More lookups in flight than the table holds run
// untracked; the limit of two in flight keeps that rare.
class CInFlightPlaces {
public:
    static constexpr int PLACE_COUNT = 30;
    static constexpr int UNTRACKED = -1;

    CInFlightPlaces() noexcept;

    CInFlightPlaces(const CInFlightPlaces&) = delete;
    CInFlightPlaces& operator=(const CInFlightPlaces&) = delete;

    // A free word now holds `thread`; its index, or UNTRACKED when the thread has no handle
    // or every word is taken. The first words are tried first, so with few lookups in flight
    // only the first cache line is touched.
    int Claim(HANDLE thread) noexcept;
    // Only the holder releases its own word, and only while it is alive.
    void Release(int place) noexcept;
    // Releases the word `thread` holds, if any; for a thread that is ending.
    bool ReleaseHeldBy(HANDLE thread) noexcept;
    // Frees the words of threads that have ended and returns how many were freed. Each call
    // waits on every held word's handle with a time-out of 0: one system call per held word.
    int ReleaseEnded() noexcept;

private:
    // Read a half at a time with plain loads; changed whole by a 64-bit compare-exchange,
    // which also tells a torn read, except that the holder gives its word back with a plain
    // store of its half.
    struct alignas(8) CPlace {
        volatile LONG holder;
        volatile LONG claims;
    };

    static bool Exchange(CPlace& place, LONG holder, LONG claims, LONG newHolder,
                         LONG newClaims) noexcept;

    CPlace m_places[PLACE_COUNT];
};
