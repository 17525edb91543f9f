#pragma once

#include <winsock2.h>
#include <windows.h>

#include <optional>

#include "dns/fail_level/FailLevel.h"
#include "dns/gate/GatedCall.h"
#include "dns/gate/InFlightPlaces.h"
#include "dns/shared_streak/SharedStreakLink.h"
#include "dns/stale/StaleCache.h"
#include "live_state/LiveState.h"
#include "utils/Clock.h"
#include "utils/Settings.h"
#include "utils/Singleton.h"

// The lookup gate: passes lookups to the real function while resolution works and, while
// lookups fail slowly, holds new ones back or refuses them so that callers do not stall.
//
// The counters are touched only by Interlocked calls and read by plain loads; the gate holds
// no lock of its own and none across the real call, and the history takes none at all. Every
// lookup in flight holds a place (see CInFlightPlaces), so a lookup killed at any instruction
// of the gate leaves the count as if it had either never begun or completed, once another
// lookup finds its thread ended.
//
// With stale answers on (a setting), successes are remembered and a lookup the gate would
// refuse gets a young enough remembered answer instead; such an answer touches no counter and
// no history, so a streak neither ends nor grows by it.
//
// With the streak shared (a setting), the gate keeps no streak of its own: the streak, its
// history, level, window and probe are the session's (see CSharedStreak), and only the limit
// of lookups in flight and its waits stay in the process.
class CDnsCenter : public utils::CSingleton<CDnsCenter> {
public:
    static constexpr DWORD SLOW_FAIL_MS = 5000;
    static constexpr DWORD STREAK_EXPIRY_MS = 120000;
    static constexpr DWORD POLL_INTERVAL_MS = 100;
    static constexpr int MAX_WAIT_POLLS = 80;
    static constexpr DWORD REFUSAL_BASE_MS = 10000;
    static constexpr DWORD REFUSAL_STEP_MS = 6000;

    // The process-wide gate: the system clock and the process's settings.
    CDnsCenter() noexcept;
    // A second process-wide gate, publishing into `live`.
    explicit CDnsCenter(CLiveState& live) noexcept;
    // The clock, the settings source and the live state must outlive the gate. Without a
    // source every setting is off; without a live state nothing is published.
    explicit CDnsCenter(utils::CClock& clock, utils::CSettingsSource* settings = nullptr,
                        CLiveState* live = nullptr) noexcept;

    enum class EPass { REFUSED, RETURNED, FAULTED };
    // The gate for any entry of this gate: refuses, or runs the call and counts its outcome.
    // A refused call leaves the thread's last-error value as it was; one that ran leaves the
    // real call's value, also when it faulted.
    EPass Pass(CGatedCall& call) noexcept;

    LONG SlowFailCount() const noexcept { return m_slowFailCount; }
    DWORD LastSlowFailTick() const noexcept { return static_cast<DWORD>(m_lastSlowFailTick); }
    LONG ActiveLookups() const noexcept { return m_lookups & CInFlightPlaces::COUNT_MASK; }
    // Falls by one per completion from 0; 16 bits wide, so it wraps after 65536 completions
    // (it is compared only for equality).
    LONG CompletionCounter() const noexcept {
        return -static_cast<LONG>(static_cast<DWORD>(m_lookups) >>
                                  CInFlightPlaces::COMPLETION_SHIFT);
    }

    // The level of the gate's own history: recomputed, and reported, when a slow failure came
    // since the last recomputation, as the next lookup in a streak would.
    int FailLevel() noexcept { return m_failHistory.GetFailLevel(); }
    // The places of the lookups in flight, for a caller that heals them or looks at who holds
    // them.
    CInFlightPlaces& Places() noexcept { return m_places; }

    // The calling thread's home place among the gate's in-flight places (0 to
    // CInFlightPlaces::HOME_PLACES - 1, the same for the thread's whole life), or -1 while
    // it has none. Leaves the last-error value as it was.
    int HomePlaceIndex() const noexcept { return m_places.HomeIndexOfCallingThread(); }

    // Where the gate's counts and state go.
    CLiveState& Live() noexcept { return m_live; }

    // Called on a thread that is ending normally: completes a lookup that the real function
    // ended, gives back its place and its handle, and frees its stale answer's entry.
    void OnThreadDetach() noexcept;

    // The settings, read from the source at the first call and kept from then on. Never call
    // it before the first lookup: the gate is built inside DllMain, where the registry must
    // not be read. A gate that keeps its own streak first asks once a lookup has been decided;
    // the forward gate asks at the start of its first lookup, for the shared streak's setting.
    const utils::CSettings& Settings() noexcept { return m_settingsOnce.Get(m_settingsSource); }

    // Tests: with the setting on, share the streak through `state` instead of the session's
    // section. Before the first lookup.
    void ShareStreakOver(CSharedStreakLayout& state, CProbeOwners& owners) noexcept {
        m_sharedStreak.UseState(state, owners);
    }
    // Tests: the section `name` backed by `file` in place of the session's.
    void ShareStreakThrough(const wchar_t* name, const wchar_t* file) noexcept {
        m_sharedStreak.UseSection(name, file);
    }
    // The session's streak is that of forward lookups: a gate of other lookups keeps its own
    // whatever the setting. Before the first lookup.
    void KeepOwnStreak() noexcept { m_keepOwnStreak = true; }

private:
    CDnsCenter(utils::CClock& clock, utils::CSettingsOnce& settingsOnce,
               utils::CSettingsSource& settingsSource, CLiveState& live) noexcept;

    enum class EAdmission {
        // Call the real function.
        PASS,
        // Inside the refusal window: refuse after one pause.
        REFUSE_AFTER_PAUSE,
        // Refuse now, the wait for a completion over.
        REFUSE,
    };

    // What the live state counts of a lookup beside its outcome.
    struct CMarks {
        bool waited = false;
        bool probe = false;
        // A refusal that the session's shared streak caused.
        bool sharedRefusal = false;
    };

    // One lookup through the gate, from its entry to its count: every step of the decision, the
    // real call and the accounting takes it. A lookup that passes at once has it on Pass's
    // stack, where its address is never taken, so that its fields stay in registers; every
    // other lookup has it on Decide's.
    struct CLookup {
        // The real call's start is the entry unless the lookup waits.
        CLookup(CGatedCall& call, CSharedStreak* shared, ULONGLONG entry,
                CInFlightPlaces::CPlace* place) noexcept
            : call(call),
              shared(shared),
              entry(entry),
              place(place),
              start(static_cast<DWORD>(entry)) {}

        CGatedCall& call;
        // The session's streak, null when the gate keeps its own.
        CSharedStreak* const shared;
        // The whole entry tick, which the live state's times are read from.
        const ULONGLONG entry;
        // The lookup's place, null while none was free: such a lookup waits as one over the
        // limit does, and takes a place when it may pass.
        CInFlightPlaces::CPlace* place;
        // The entry tick, and the tick of the real call's start for a lookup that waited or
        // whose first count made the live state's section.
        DWORD start;
        // The live state's counter slot, the home place's index, once the lookup is in flight.
        int slot = CLiveState::NO_SLOT;
        CMarks marks;
        // This lookup took the session's probe.
        bool sessionProbe = false;
    };

    // Every lookup that the working path does not pass at once: waits, probes, refusals.
    [[gnu::noinline]] EPass Decide(CGatedCall& call, CSharedStreak* shared, ULONGLONG entry,
                                   CInFlightPlaces::CPlace* place) noexcept;
    // After the real call: the place goes back and a success is remembered.
    EPass Passed(CGatedCall& call, CInFlightPlaces::CPlace& place, EPass passed,
                 ULONGLONG entry) noexcept;
    // Steps up to the decision over the gate's own streak; `now` stamps what the live state is
    // shown (the entry tick, or a later one for a lookup that fell back to this gate).
    EAdmission Admit(CLookup& lookup, ULONGLONG now) noexcept;
    // The same decision over the shared streak; the lookup's `sessionProbe` is set when it took
    // the session's probe. Falls back to Admit once the shared state proves malformed.
    EAdmission AdmitShared(CLookup& lookup, CSharedStreak& shared) noexcept;
    // The shared streak idle, or seen ended at `now`: shown normal, then the lookup passes if
    // fewer than two are in flight and it holds a place, or else waits.
    EAdmission AdmitSharedIdle(CLookup& lookup, CSharedStreak& shared, ULONGLONG now) noexcept;
    // Reads the shared streak into `streak` at `now` and expires it when its last slow failure
    // is older than the streak expiry; false once the shared state proves malformed.
    bool ReadSharedStreak(CSharedStreak& shared, ULONGLONG now,
                          CSharedStreak::CStreak* streak) noexcept;
    // During the session's streak with no lookup of this process in flight: refuses inside the
    // window, else takes the session's probe or follows another process's. Nothing when that
    // probe ended without a new slow failure and the lookup decides again at `now`.
    std::optional<EAdmission> AdmitAlone(CLookup& lookup, CSharedStreak& shared,
                                         const CSharedStreak::CStreak& streak, ULONGLONG* now,
                                         int* pollsLeft) noexcept;
    // Follows the probe that another process holds (`held`) until its outcome, polling at most
    // `pollsLeft` times over all of this lookup's follows; `now` is the tick of the last poll.
    // Nothing when the lookup decides again.
    std::optional<EAdmission> FollowProbe(CLookup& lookup, CSharedStreak& shared,
                                          const CSharedStreak::CStreak& streak, LONG64 held,
                                          ULONGLONG* now, int* pollsLeft) noexcept;
    // The shared state proved malformed: this process's own gate decides from now on, and the
    // live state says that its state is no longer the session's.
    EAdmission FallBack(CLookup& lookup, ULONGLONG now) noexcept;
    // The shared streak as this gate just read it, for the live state.
    void ShowShared(ULONGLONG now, live_state::EGateState state, int level, ULONGLONG windowEnd,
                    ULONGLONG lastFail) noexcept;
    // The shared streak seen ended: shown once, not on every lookup.
    void ShowSharedNormal(ULONGLONG now) noexcept {
        if (!m_live.ShowsNormal()) {
            ShowShared(now, live_state::STATE_NORMAL, 0, 0, 0);
        }
    }
    // Polls for a completion of a lookup of this process since `snapshot`; a streak that goes
    // on refuses. `shared` is the streak it reads, null for the gate's own.
    EAdmission WaitForCompletion(CLookup& lookup, LONG snapshot, CSharedStreak* shared) noexcept;
    // The shared streak when the setting is on and it is usable, else null.
    CSharedStreak* SharedStreak() noexcept {
        return !m_keepOwnStreak && Settings().shareStreak ? m_sharedStreak.Get() : nullptr;
    }
    // The working path: in line in Pass, where a call and its stacked arguments would cost as
    // much as one of the path's own steps; failures go to CountFailure. The lookup holds a
    // place.
    [[gnu::always_inline]] inline EPass CallReal(CLookup& lookup) noexcept;
    // A success over the shared streak ends it for the session.
    void EndSharedStreak(const CLookup& lookup) noexcept {
        // The outcome first, then the probe: a lookup elsewhere that waits on the probe finds
        // the streak ended when it finds the probe gone.
        lookup.shared->End(m_clock);
        if (lookup.sessionProbe) {
            lookup.shared->ReleaseProbe();
        }
        ShowSharedNormal(lookup.entry);
    }
    // The real call failed, or `returned` false, faulted: counts it, and a slow failure joins
    // the streak.
    EPass CountFailure(const CLookup& lookup, bool returned) noexcept;
    // The live state's count of lookups healed where no lookup of the gate sees the heal.
    static void CountHealedInto(void* live, int lookups) noexcept;
    // A lookup that held no place in the end ended with `outcome`.
    void CountUnplaced(const CLookup& lookup, live_state::ECounter outcome) noexcept;
    // `now` stamps the state's change when a streak ends. Almost every call finds no streak
    // and an empty history, and then only reads. A live state that does not show normal yet
    // (the end's one try at its lock failed) is published again.
    void EndStreak(ULONGLONG now) noexcept {
        if (m_slowFailCount != 0 || m_lastSlowFailTick != 0 || !m_live.ShowsNormal()) {
            EndStreakSlow(now);
        } else {
            m_failHistory.ClearFailRecords();
        }
    }
    // A streak to end: the pair is zeroed, the history cleared and the state published.
    void EndStreakSlow(ULONGLONG now) noexcept;
    LONG Completions() const noexcept {
        return static_cast<LONG>(static_cast<DWORD>(m_lookups) >>
                                 CInFlightPlaces::COMPLETION_SHIFT);
    }

    CFailLevel m_failHistory;
    // Cache-line boundaries between groups of fields that different threads touch at
    // different rates. Every working lookup changes the word of lookups in flight and
    // completions, so it gets a line of its own, and marks its own place, each on a line of its
    // own; the streak pair and the history are only read then, and stay shared in every core's
    // cache; the clock is read on every lookup and must not sit on the in-flight line.
    alignas(64) volatile LONG m_slowFailCount;
    volatile LONG m_lastSlowFailTick;
    // The lookups in flight (low 16 bits) and the completions (high 16), see CInFlightPlaces:
    // the count of lookups in flight and the completion counter in one word, the completions
    // counted up (CompletionCounter() shows them falling from 0).
    alignas(64) volatile LONG m_lookups;
    alignas(64) CInFlightPlaces m_places;
    alignas(64) utils::CClock& m_clock;
    utils::CSettingsOnce& m_settingsOnce;
    utils::CSettingsSource& m_settingsSource;
    // The reader of a gate that tests build; the process's gate uses the process's reader.
    utils::CSettingsOnce m_ownSettings;
    CLiveState& m_live;
    // The live state of a gate that tests build without one: publishes nothing.
    CLiveState m_ownLive;
    CStaleCache m_staleCache;
    CSharedStreakLink m_sharedStreak;
    bool m_keepOwnStreak = false;
};
