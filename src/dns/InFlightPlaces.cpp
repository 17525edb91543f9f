#include "dns/InFlightPlaces.h"

#include "dns/ThreadHandles.h"

#include <cstdint>

namespace {

// Handles carry only their low 32 bits, also in 64-bit processes, and sign-extend back.
LONG HolderBits(HANDLE thread) noexcept {
    return static_cast<LONG>(reinterpret_cast<std::intptr_t>(thread));
}
HANDLE HolderHandle(LONG holder) noexcept {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(holder));
}

}  // namespace

CInFlightPlaces::CInFlightPlaces() noexcept {
    for (CPlace& place : m_places) {
        place.holder = 0;
    }
}

int CInFlightPlaces::Claim(HANDLE thread) noexcept {
    const LONG holder = HolderBits(thread);
    if (holder == 0) {
        return UNTRACKED;
    }
    // Handle values are multiples of 4.
    const int first = static_cast<int>((static_cast<ULONG>(holder) >> 2) % PLACE_COUNT);
    for (int n = 0; n < PLACE_COUNT; ++n) {
        const int i = (first + n) % PLACE_COUNT;
        CPlace& place = m_places[i];
        if (place.holder == 0 && ::InterlockedCompareExchange(&place.holder, holder, 0) == 0) {
            return i;
        }
    }
    return UNTRACKED;
}

void CInFlightPlaces::Release(int place) noexcept {
    if (place == UNTRACKED) {
        return;
    }
    // Nobody else writes a word whose holder is alive.
    m_places[place].holder = 0;
}

bool CInFlightPlaces::ReleaseHeldBy(HANDLE thread) noexcept {
    const LONG holder = HolderBits(thread);
    if (holder == 0) {
        return false;
    }
    for (CPlace& place : m_places) {
        if (place.holder == holder) {
            place.holder = 0;
            return true;
        }
    }
    return false;
}

int CInFlightPlaces::ReleaseEnded() noexcept {
    CThreadHandles::CInspection inspection;
    int released = 0;
    for (CPlace& place : m_places) {
        const LONG holder = place.holder;
        if (holder == 0) {
            continue;
        }
        const HANDLE thread = HolderHandle(holder);
        if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            continue;
        }
        // While this inspection runs no handle that a word held when it began is closed, so
        // the value cannot have been reused by a new holder: only another healer may have
        // freed the word first.
        if (::InterlockedCompareExchange(&place.holder, 0, holder) != holder) {
            continue;
        }
        ++released;
        // The ended thread's own slot died with it; this was the last reference to the handle
        // unless another inspection read the word before it was freed.
        if (inspection.Alone()) {
            ::CloseHandle(thread);
        }
    }
    return released;
}
