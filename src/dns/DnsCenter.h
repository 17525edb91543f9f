#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dns/FailLevel.h"
#include "dns/InFlightPlaces.h"
#include "dns/LiveState.h"
#include "dns/RealCall.h"
#include "dns/ResolverFunctions.h"
#include "dns/StaleCache.h"
#include "utils/Clock.h"
#include "utils/Settings.h"
#include "utils/Singleton.h"

// The lookup gate: passes lookups to the real gethostbyname while resolution works and, while
// lookups fail slowly, holds new ones back or refuses them so that callers do not stall.
//
// The counters are touched only by Interlocked calls and read by plain loads; the gate holds
// no lock of its own and none across the real call, and the history's lock is never held
// across a call that can block. The threads holding in-flight places are known, so a lookup
// killed inside the gate gives its place back once another lookup finds it ended.
//
// With stale answers on (a setting), successes are remembered and a lookup the gate would
// refuse gets a young enough remembered answer instead; such an answer touches no counter and
// no history, so a streak neither ends nor grows by it.
class CDnsCenter : public utils::CSingleton<CDnsCenter> {
public:
    static constexpr DWORD SLOW_FAIL_MS = 5000;
    static constexpr DWORD STREAK_EXPIRY_MS = 120000;
    static constexpr DWORD POLL_INTERVAL_MS = 100;
    static constexpr int MAX_WAIT_POLLS = 80;
    static constexpr DWORD REFUSAL_BASE_MS = 10000;
    static constexpr DWORD REFUSAL_STEP_MS = 6000;

    // The process-wide gate: the system clock, g_realGetHostByName and the process's
    // settings.
    CDnsCenter() noexcept;
    // The clock, the variable holding the real function, the settings source and the live
    // state must outlive the gate; the variable is read on every lookup. Without a source
    // every setting is off; without a live state nothing is published.
    CDnsCenter(utils::CClock& clock, GetHostByNameFn* realFunction,
               utils::CSettingsSource* settings = nullptr, CLiveState* live = nullptr) noexcept;

    // Same contract as gethostbyname. A lookup that is let through returns the real
    // function's result and leaves its last-error value; a refused one returns null and
    // leaves the caller's last-error value as it was.
    hostent* GetHostByName(const char* name) noexcept;

    enum class EPass { Refused, Returned, Faulted };
    // The gate for any entry: refuses, or runs the call and counts its outcome. A refused
    // call leaves the thread's last-error value as it was; one that ran leaves the real
    // call's value, also when it faulted.
    EPass Pass(CRealCall& call) noexcept;

    LONG SlowFailCount() const noexcept { return m_slowFailCount; }
    DWORD LastSlowFailTick() const noexcept { return static_cast<DWORD>(m_lastSlowFailTick); }
    LONG ActiveLookups() const noexcept { return m_activeLookups; }
    LONG CompletionCounter() const noexcept { return m_completionCounter; }
    // Where the gate's counts and state go.
    CLiveState& Live() noexcept { return m_live; }

    // Called on a thread that is ending normally: gives back a place it might still hold,
    // closes its cached handle and frees its stale answer's entry.
    void OnThreadDetach() noexcept;

    // The settings, read from the source at the first call and kept from then on. Never call
    // it before the first lookup: the gate is built inside DllMain, where the registry must
    // not be read. The gate itself first asks once a lookup has been decided.
    const utils::CSettings& Settings() noexcept { return m_settingsOnce.Get(m_settingsSource); }

private:
    friend struct CDnsCenterTestAccess;

    CDnsCenter(utils::CClock& clock, GetHostByNameFn* realFunction,
               utils::CSettingsOnce& settingsOnce, utils::CSettingsSource& settingsSource,
               CLiveState& live) noexcept;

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
    };

    // Steps up to the decision.
    // `self` receives the calling thread's handle for its in-flight place.
    EAdmission Admit(HANDLE* self, CMarks* marks) noexcept;
    // A refused lookup: the remembered answer when stale answers are on and there is a young
    // enough one, otherwise null after the pause if one is due.
    hostent* Refuse(const char* name, bool pause, const CMarks& marks) noexcept;
    EPass CallReal(CRealCall& call, HANDLE self, const CMarks& marks) noexcept;
    // A lookup that held no place ended with `outcome`.
    void CountUnplaced(live_state::EEntry entry, live_state::ECounter outcome,
                       const CMarks& marks) noexcept;
    void EndStreak() noexcept;
    // What a completion does to the counters: for a finished lookup, or for the place of a
    // thread that ended inside its lookup.
    void CountCompletion() noexcept;
    // Gives back the places of threads that ended inside a lookup; called by a waiting lookup
    // that saw no completion.
    void ReleaseEndedLookups() noexcept;

    CFailLevel m_failHistory;
    // Cache-line boundaries between groups of fields that different threads touch at
    // different rates. Every working lookup writes the in-flight pair, so it gets a line of
    // its own, and claims a place, each on a line of its own; the streak pair and the history
    // are only read then, and stay shared in every core's cache; the clock and the real
    // function are read three times per lookup and must not sit on the in-flight line.
    alignas(64) volatile LONG m_slowFailCount;
    volatile LONG m_lastSlowFailTick;
    alignas(64) volatile LONG m_activeLookups;
    volatile LONG m_completionCounter;
    alignas(64) CInFlightPlaces m_places;
    alignas(64) utils::CClock& m_clock;
    GetHostByNameFn* m_realFunction;
    utils::CSettingsOnce& m_settingsOnce;
    utils::CSettingsSource& m_settingsSource;
    // The reader of a gate that tests build; the process's gate uses the process's reader.
    utils::CSettingsOnce m_ownSettings;
    CLiveState& m_live;
    // The live state of a gate that tests build without one: publishes nothing.
    CLiveState m_ownLive;
    CStaleCache m_staleCache;
};
