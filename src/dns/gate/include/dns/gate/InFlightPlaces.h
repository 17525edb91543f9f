#pragma once

#include <windows.h>

#include "dns/gate/AccountingSeam.h"
#include "dns/gate/ThreadHandles.h"
#include "utils/OwnedLock.h"

#include <cstdint>

// Which threads are inside the gate's real call, kept so that the count of lookups in
// flight stays exact when a thread is killed (TerminateThread runs no thread-detach code) at
// any instruction of its lookup.
//
// The count of lookups in flight and the completion counter share one word (the count in the
// low 16 bits, completions in the high 16), so a completion is one locked add: no instant
// lies between the count's fall and the counter's move. Every lookup in flight holds a place,
// a cache line that only its thread writes while it lives, and walks it through four states
// around the two adds: idle, raising (the count is about to rise), in flight (it has risen),
// completing (it is about to fall). A thread killed in raising or completing leaves it open
// whether its add happened; the healer does not guess: it reads every place twice with the
// word between, and once no live thread is between two states, what the word holds beyond the
// live lookups in flight is exactly what the ended ones still hold. It counts that many
// completions and frees their places.
//
// Places: HOME_PLACES home places, one per thread for its life, taken at its first lookup and
// freed at its thread detach or by the healer once the thread has ended; a thread that finds
// none free first has the places of ended threads freed, and failing that takes one of
// LOOKUP_PLACES per-lookup places for each lookup. A thread whose handle cannot be duplicated
// takes a per-lookup place under its thread id, which counts as ended once OpenThread on the
// id fails or the thread it opens has exited. A lookup that finds every place taken waits as
// one over the limit does. All of it is fixed, reserved with the gate.
class CInFlightPlaces {
public:
    static constexpr int HOME_PLACES = 128;
    static constexpr int LOOKUP_PLACES = 32;
    static constexpr int PLACE_COUNT = HOME_PLACES + LOOKUP_PLACES;

    static constexpr LONG COUNT_MASK = 0xFFFF;
    static constexpr int COMPLETION_SHIFT = 16;

    struct alignas(64) CPlace {
        // 0: free. A handle's low 32 bits (all a handle carries; a multiple of 4), or a
        // thread id with the low bit set.
        volatile LONG owner;
        // Counts the state changes; its low two bits are the state.
        volatile LONG steps;
    };

    enum EState : LONG { IDLE = 0, RAISING = 1, IN_FLIGHT = 2, COMPLETING = 3 };

    // The word of count and completions: the gate's, read by it on every decision. Each
    // table keeps its threads' words in a thread-local slot of its own, so gates do not share
    // home places.
    explicit CInFlightPlaces(volatile LONG& lookups) noexcept;
    // Frees the slot and closes the handles the places still hold.
    ~CInFlightPlaces();

    CInFlightPlaces(const CInFlightPlaces&) = delete;
    CInFlightPlaces& operator=(const CInFlightPlaces&) = delete;

    // The calling thread's place for one lookup: its home place, else a per-lookup place;
    // null when it has no home place and every per-lookup place is taken. A thread's first
    // call duplicates its handle and claims its home place. Leaves the last-error value as
    // it was.
    CPlace* Take() noexcept {
        const std::uintptr_t word = CThreadHandles::Word(m_slot);
        if ((word & HOME_TAG) != 0) {
            CPlace& home = m_places[word >> HOME_SHIFT];
            // Busy only when the real function looked a name up through this gate again.
            if ((home.steps & 3) == IDLE) {
                return &home;
            }
        }
        return TakeWithoutHome(word);
    }
    // After the lookup, or instead of it: a per-lookup place goes back; a home place stays.
    void Give(CPlace* place) noexcept {
        if (place != nullptr && place >= &m_places[HOME_PLACES]) {
            place->owner = 0;
        }
    }

    // The count rises: the place says so first.
    void Raise(CPlace& place) noexcept {
        const LONG steps = place.steps;
        AccountingStep(EAccountingStep::PLACE_TAKEN);
        Mark(place, steps + 1);
        AccountingStep(EAccountingStep::RAISING_MARKED);
        ::InterlockedExchangeAdd(&m_lookups, 1);
        AccountingStep(EAccountingStep::COUNT_RAISED);
        Mark(place, steps + 2);
        AccountingStep(EAccountingStep::IN_FLIGHT_MARKED);
    }
    // The count falls and the completion counter moves, in one add.
    void Complete(CPlace& place) noexcept {
        const LONG steps = place.steps;
        Mark(place, steps + 1);
        AccountingStep(EAccountingStep::COMPLETING_MARKED);
        ::InterlockedExchangeAdd(&m_lookups, COMPLETION_ADD);
        AccountingStep(EAccountingStep::COUNT_LOWERED);
        Mark(place, steps + 2);
        AccountingStep(EAccountingStep::IDLE_MARKED);
    }

    // Counts the completions that threads ended inside a lookup still owe and frees the places
    // of ended threads; returns how many completions it counted. One healer runs at a time;
    // another call meanwhile returns 0 at once. Costs a system call per held place.
    int Heal() noexcept;

    // For a thread that is ending normally: a lookup it is still in flight with (the real
    // function ended the thread) completes, and its place and handle go back.
    void OnThreadDetach() noexcept;

    // Where the completions counted by heals that no caller sees are told: those at a
    // thread's first lookup (see TakeWithoutHome). Before the first lookup.
    using HealSink = void (*)(void* context, int lookups) noexcept;
    void ReportHealsTo(HealSink sink, void* context) noexcept {
        m_healSink = sink;
        m_healContext = context;
    }

    // The calling thread's home place, 0 to HOME_PLACES - 1, or -1 while it has none.
    int HomeIndexOfCallingThread() const noexcept;
    // A place's index if it is a home place, 0 to HOME_PLACES - 1; -1 for a per-lookup one.
    int HomeIndexOf(const CPlace& place) const noexcept {
        const std::ptrdiff_t index = &place - m_places;
        return index < HOME_PLACES ? static_cast<int>(index) : -1;
    }

    // The place at `index`, 0 to PLACE_COUNT - 1, the home places first: for tests, which
    // read who holds each place and hold places for an owner of their own.
    CPlace& PlaceAt(int index) noexcept { return m_places[index]; }

private:
    // The thread's word: (home index << HOME_SHIFT) | HOME_TAG; or, without a home place, its
    // handle, or NO_HANDLE.
    static constexpr std::uintptr_t HOME_TAG = 1;
    static constexpr int HOME_SHIFT = 2;
    static constexpr std::uintptr_t NO_HANDLE = 2;
    // Adds 0x10000 - 1: one completion up, one lookup down (the count is at least 1).
    static constexpr LONG COMPLETION_ADD = (1 << COMPLETION_SHIFT) - 1;

    static void Mark(CPlace& place, LONG steps) noexcept {
        // The compiler keeps the marks in order around the locked adds (which are full
        // barriers); the processor keeps stores in order.
        asm volatile("" ::: "memory");
        place.steps = steps;
        asm volatile("" ::: "memory");
    }

    CPlace* TakeWithoutHome(std::uintptr_t word) noexcept;
    void HealAndReport() noexcept;
    CPlace* ClaimHome(LONG owner) noexcept;
    CPlace* ClaimLookupPlace(LONG owner) noexcept;
    // Counts a completion for a place left in flight by a thread that is ending now.
    void CompleteForEnded(CPlace& place) noexcept;

    // Read on every lookup, written only at construction.
    volatile LONG& m_lookups;
    const DWORD m_slot;
    alignas(64) CPlace m_places[PLACE_COUNT];
    // The healer's: names its holder, so a healer killed inside Heal is taken over from.
    alignas(64) utils::COwnedLock m_healLock;
    HealSink m_healSink = nullptr;
    void* m_healContext = nullptr;
};
