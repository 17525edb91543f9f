#include "dns/InFlightPlaces.h"

#include "dns/ThreadHandles.h"

namespace {

// Handles carry only their low 32 bits, also in 64-bit processes, and sign-extend back.
std::uint64_t HolderBits(HANDLE thread) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(thread));
}
HANDLE HolderHandle(std::uint64_t word) noexcept {
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(low));
}

}  // namespace

CInFlightPlaces::CInFlightPlaces() noexcept {
    for (auto& place : m_places) {
        place.store(0, std::memory_order_relaxed);
    }
}

int CInFlightPlaces::Claim(HANDLE thread) noexcept {
    const std::uint64_t holder = HolderBits(thread);
    if (holder == 0) {
        return UNTRACKED;
    }
    for (int i = 0; i < PLACE_COUNT; ++i) {
        std::uint64_t word = m_places[i].load();
        if ((word & HOLDER_MASK) != 0) {
            continue;
        }
        const std::uint64_t claimed = ((word & ~HOLDER_MASK) + (HOLDER_MASK + 1)) | holder;
        if (m_places[i].compare_exchange_strong(word, claimed)) {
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
    m_places[place].store(m_places[place].load() & ~HOLDER_MASK);
}

bool CInFlightPlaces::ReleaseHeldBy(HANDLE thread) noexcept {
    const std::uint64_t holder = HolderBits(thread);
    if (holder == 0) {
        return false;
    }
    for (auto& place : m_places) {
        std::uint64_t word = place.load();
        if ((word & HOLDER_MASK) == holder &&
            place.compare_exchange_strong(word, word & ~HOLDER_MASK)) {
            return true;
        }
    }
    return false;
}

int CInFlightPlaces::ReleaseEnded() noexcept {
    CThreadHandles::CInspection inspection;
    int released = 0;
    for (auto& place : m_places) {
        std::uint64_t word = place.load();
        if ((word & HOLDER_MASK) == 0) {
            continue;
        }
        const HANDLE thread = HolderHandle(word);
        if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            continue;
        }
        // Another healer may have freed the word first, and a new holder taken it since:
        // the claim count in the word tells.
        if (!place.compare_exchange_strong(word, word & ~HOLDER_MASK)) {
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
