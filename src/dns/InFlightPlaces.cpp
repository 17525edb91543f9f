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

LONGLONG Word(LONG holder, LONG claims) noexcept {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(claims)) << 32) |
                                 static_cast<ULONG>(holder));
}

}  // namespace

CInFlightPlaces::CInFlightPlaces() noexcept {
    for (CPlace& place : m_places) {
        place.holder = 0;
        place.claims = 0;
    }
}

bool CInFlightPlaces::Exchange(CPlace& place, LONG holder, LONG claims, LONG newHolder,
                               LONG newClaims) noexcept {
    const LONGLONG expected = Word(holder, claims);
    return ::InterlockedCompareExchange64(reinterpret_cast<volatile LONGLONG*>(&place),
                                          Word(newHolder, newClaims), expected) == expected;
}

int CInFlightPlaces::Claim(HANDLE thread) noexcept {
    const LONG holder = HolderBits(thread);
    if (holder == 0) {
        return UNTRACKED;
    }
    for (int i = 0; i < PLACE_COUNT; ++i) {
        CPlace& place = m_places[i];
        if (place.holder != 0) {
            continue;
        }
        const LONG claims = place.claims;
        if (Exchange(place, 0, claims, holder, static_cast<LONG>(static_cast<ULONG>(claims) + 1))) {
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
        const LONG claims = place.claims;
        if (holder == 0) {
            continue;
        }
        const HANDLE thread = HolderHandle(holder);
        if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            continue;
        }
        // Another healer may have freed the word first, and a new holder taken it since (or
        // the two halves were read apart): the claim count in the word tells.
        if (!Exchange(place, holder, claims, 0, claims)) {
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
