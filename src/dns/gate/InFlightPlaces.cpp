#include "dns/gate/InFlightPlaces.h"

#include "dns/gate/ThreadHandles.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"

#ifdef DNSGATE_ACCOUNTING_SEAM
void (*volatile g_accountingSeam)(EAccountingStep step) = nullptr;
#endif

namespace {

// Handles carry only their low 32 bits, also in 64-bit processes, and sign-extend back.
LONG HandleBits(HANDLE thread) noexcept {
    return static_cast<LONG>(reinterpret_cast<std::intptr_t>(thread));
}
HANDLE OwnerHandle(LONG owner) noexcept {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(owner));
}

bool IsThreadId(LONG owner) noexcept {
    return (owner & 1) != 0;
}

// Whether the owner's thread has ended. A handle answers for its own thread; an id for
// whichever thread bears it now, so an id reused by a new thread reads as alive until that
// one ends too.
bool HasEnded(LONG owner) noexcept {
    if (!IsThreadId(owner)) {
        return ::WaitForSingleObject(OwnerHandle(owner), 0) == WAIT_OBJECT_0;
    }
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(owner & ~1));
    if (thread == nullptr) {
        return true;
    }
    const bool ended = ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return ended;
}

// How many times a healer reads the places again when a live thread was between two states.
constexpr int HEAL_ATTEMPTS = 8;

}  // namespace

CInFlightPlaces::CInFlightPlaces(volatile LONG& lookups) noexcept
    : m_lookups(lookups), m_slot(CThreadHandles::AllocateSlot()) {
    for (CPlace& place : m_places) {
        place.owner = 0;
        place.steps = 0;
    }
}

CInFlightPlaces::~CInFlightPlaces() {
    CThreadHandles::FreeSlot(m_slot);
    utils::CLastErrorSaver callerError;
    for (CPlace& place : m_places) {
        const LONG owner = place.owner;
        if (owner != 0 && !IsThreadId(owner) && &place < &m_places[HOME_PLACES]) {
            ::CloseHandle(OwnerHandle(owner));
        }
    }
}

int CInFlightPlaces::HomeIndexOfCallingThread() const noexcept {
    const std::uintptr_t word = CThreadHandles::Word(m_slot);
    return (word & HOME_TAG) != 0 ? static_cast<int>(word >> HOME_SHIFT) : -1;
}

CInFlightPlaces::CPlace* CInFlightPlaces::ClaimHome(LONG owner) noexcept {
    for (int i = 0; i < HOME_PLACES; ++i) {
        CPlace& place = m_places[i];
        if (place.owner == 0 && ::InterlockedCompareExchange(&place.owner, owner, 0) == 0) {
            return &place;
        }
    }
    return nullptr;
}

CInFlightPlaces::CPlace* CInFlightPlaces::ClaimLookupPlace(LONG owner) noexcept {
    for (int i = HOME_PLACES; i < PLACE_COUNT; ++i) {
        CPlace& place = m_places[i];
        if (place.owner == 0 && ::InterlockedCompareExchange(&place.owner, owner, 0) == 0) {
            return &place;
        }
    }
    return nullptr;
}

void CInFlightPlaces::HealAndReport() noexcept {
    const int healed = Heal();
    if (healed > 0 && m_healSink != nullptr) {
        m_healSink(m_healContext, healed);
    }
}

CInFlightPlaces::CPlace* CInFlightPlaces::TakeWithoutHome(std::uintptr_t word) noexcept {
    utils::CLastErrorSaver callerError;
    if (word == 0) {
        // The thread's first lookup. A lookup of an ended thread that is alone in flight
        // keeps no later one waiting, so no waiting lookup ever heals it: healed here, so that
        // the count (and the live state) comes back to what is really in flight.
        if ((m_lookups & COUNT_MASK) != 0) {
            HealAndReport();
        }
        const HANDLE self = CThreadHandles::Duplicate();
        if (self == nullptr) {
            word = NO_HANDLE;
        } else {
            const LONG owner = HandleBits(self);
            CPlace* home = ClaimHome(owner);
            if (home == nullptr) {
                // Threads that ended without their thread detach may still hold some.
                HealAndReport();
                home = ClaimHome(owner);
            }
            if (home != nullptr) {
                const auto index = static_cast<std::uintptr_t>(home - m_places);
                if (CThreadHandles::SetWord(m_slot, (index << HOME_SHIFT) | HOME_TAG)) {
                    return home;
                }
                // No slot to find it by again: the place cannot stay this thread's.
                home->owner = 0;
            }
            word = CThreadHandles::SetWord(m_slot, reinterpret_cast<std::uintptr_t>(self))
                       ? reinterpret_cast<std::uintptr_t>(self)
                       : NO_HANDLE;
            if (word == NO_HANDLE) {
                ::CloseHandle(self);
            }
        }
        if (word == NO_HANDLE) {
            CThreadHandles::SetWord(m_slot, NO_HANDLE);
        }
    }
    LONG owner;
    if ((word & HOME_TAG) != 0) {
        // A lookup inside the real call of another one on this thread: the home place is
        // busy with the outer lookup.
        owner = m_places[word >> HOME_SHIFT].owner;
    } else if (word == NO_HANDLE) {
        owner = static_cast<LONG>(::GetCurrentThreadId() | 1);
    } else {
        owner = HandleBits(reinterpret_cast<HANDLE>(word));
    }
    return ClaimLookupPlace(owner);
}

void CInFlightPlaces::CompleteForEnded(CPlace& place) noexcept {
    if ((place.steps & 3) == IN_FLIGHT) {
        Complete(place);
    }
}

void CInFlightPlaces::OnThreadDetach() noexcept {
    utils::CLastErrorSaver callerError;
    const std::uintptr_t word = CThreadHandles::Word(m_slot);
    if (word == 0) {
        return;
    }
    CThreadHandles::SetWord(m_slot, 0);
    if ((word & HOME_TAG) != 0) {
        CPlace& home = m_places[word >> HOME_SHIFT];
        const LONG owner = home.owner;
        CompleteForEnded(home);
        // Only a thread killed between two steps leaves raising or completing behind, and a
        // killed thread never comes here; should it ever, the healer settles the place once
        // the thread has ended.
        if ((home.steps & 3) != IDLE) {
            return;
        }
        home.owner = 0;
        CThreadHandles::CloseIfUnwatched(OwnerHandle(owner));
        return;
    }
    const LONG owner = word == NO_HANDLE ? static_cast<LONG>(::GetCurrentThreadId() | 1)
                                         : HandleBits(reinterpret_cast<HANDLE>(word));
    for (int i = HOME_PLACES; i < PLACE_COUNT; ++i) {
        CPlace& place = m_places[i];
        if (place.owner == owner) {
            CompleteForEnded(place);
            if ((place.steps & 3) != IDLE) {
                return;
            }
            place.owner = 0;
            break;
        }
    }
    if (word != NO_HANDLE) {
        CThreadHandles::CloseIfUnwatched(reinterpret_cast<HANDLE>(word));
    }
}

int CInFlightPlaces::Heal() noexcept {
    utils::CLastErrorSaver callerError;
    const utils::COwnedLockGuard healing = m_healLock.TryLock();
    if (!healing.Owns()) {
        return 0;
    }
    CThreadHandles::CInspection inspection;
    if (!inspection.Admitted()) {
        return 0;
    }
    utils::AtHoldPoint(utils::EHoldPoint::HEAL);
    int healed = 0;
    for (int attempt = 0; attempt < HEAL_ATTEMPTS; ++attempt) {
        // Which owners have ended, asked before the places are read: a thread found ended
        // has changed nothing since, so what the reads below see of it holds.
        LONG owners[PLACE_COUNT];
        bool ended[PLACE_COUNT];
        int endedCount = 0;
        for (int i = 0; i < PLACE_COUNT; ++i) {
            owners[i] = m_places[i].owner;
            ended[i] = owners[i] != 0 && HasEnded(owners[i]);
            endedCount += ended[i] ? 1 : 0;
        }
        if (endedCount == 0) {
            break;
        }
        LONG steps[PLACE_COUNT];
        LONG endedBusy = 0;
        for (int i = 0; i < PLACE_COUNT; ++i) {
            steps[i] = m_places[i].steps;
            endedBusy += (ended[i] && (steps[i] & 3) != IDLE) ? 1 : 0;
        }
        asm volatile("" ::: "memory");
        const LONG lookups = m_lookups;
        asm volatile("" ::: "memory");
        // A live thread's marks come before its add and after it, so a place that reads the
        // same on both sides of the word's read, in idle or in flight, was in that state when
        // the word was read.
        bool settled = true;
        int liveInFlight = 0;
        for (int i = 0; i < PLACE_COUNT && settled; ++i) {
            const CPlace& place = m_places[i];
            if (place.owner != owners[i] || place.steps != steps[i]) {
                settled = false;
                break;
            }
            if (owners[i] == 0 || ended[i]) {
                continue;
            }
            const LONG state = steps[i] & 3;
            if (state == IN_FLIGHT) {
                ++liveInFlight;
            } else if (state != IDLE) {
                settled = false;
            }
        }
        if (!settled) {
            ::SwitchToThread();
            continue;
        }
        // Whatever the count holds beyond the live lookups in flight, ended threads hold.
        LONG owed = (lookups & COUNT_MASK) - liveInFlight;
        // Each ended place holds one lookup at most.
        if (owed < 0) {
            owed = 0;
        } else if (owed > endedBusy) {
            owed = endedBusy;
        }
        for (LONG n = 0; n < owed; ++n) {
            ::InterlockedExchangeAdd(&m_lookups, COMPLETION_ADD);
        }
        healed = static_cast<int>(owed);
        for (int i = 0; i < PLACE_COUNT; ++i) {
            if (!ended[i]) {
                continue;
            }
            CPlace& place = m_places[i];
            // Idle again before it is free, so that a healer killed between the two leaves a
            // place that the next one only frees.
            place.steps = (steps[i] | 3) + 1;
            if (::InterlockedCompareExchange(&place.owner, 0, owners[i]) == owners[i] &&
                !IsThreadId(owners[i]) && inspection.Alone()) {
                // The ended thread's own word died with it; this was the last reference to
                // the handle unless another inspection read the place before it was freed.
                ::CloseHandle(OwnerHandle(owners[i]));
            }
        }
        break;
    }
    return healed;
}
