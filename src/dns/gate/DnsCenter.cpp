#include "dns/gate/DnsCenter.h"

#include "dns/stale/StaleHostBuffer.h"
#include "utils/LastErrorSaver.h"
#include "utils/SehGuard.h"

namespace {

// Time from `since` to `now`, correct across the tick counter's wrap. A `since` up to the
// streak expiry ahead of `now` is a slow failure that another thread recorded after this
// lookup read its entry time: for this lookup no time has passed since it.
DWORD ElapsedSince(DWORD since, DWORD now) noexcept {
    if (since - now <= CDnsCenter::STREAK_EXPIRY_MS) {
        return 0;
    }
    return now - since;
}

// The whole tick of a 32-bit one read after `entry`.
ULONGLONG AfterEntry(ULONGLONG entry, DWORD tick) noexcept {
    return entry + static_cast<DWORD>(tick - static_cast<DWORD>(entry));
}

// The live state's counter slot of a lookup is its home place's index.
static_assert(CInFlightPlaces::HOME_PLACES == static_cast<int>(live_state::SLOT_COUNT));
// And its stale answers' home hint.
static_assert(CInFlightPlaces::HOME_PLACES == CStaleCache::HOME_HINTS);
// The live state's highest level is the gate's.
static_assert(CFailLevel::MAX_FAIL_LEVEL == static_cast<int>(live_state::MAX_FAIL_LEVEL));

bool IsSlowFailureError(DWORD error) noexcept {
    return error == WSAHOST_NOT_FOUND || error == WSANO_DATA;
}

}  // namespace

CDnsCenter::CDnsCenter() noexcept
    : CDnsCenter(utils::SystemClock(), utils::ProcessSettingsOnce(), utils::SystemSettingsSource(),
                 CLiveState::Process()) {}

CDnsCenter::CDnsCenter(CLiveState& live) noexcept
    : CDnsCenter(utils::SystemClock(), utils::ProcessSettingsOnce(), utils::SystemSettingsSource(),
                 live) {}

CDnsCenter::CDnsCenter(utils::CClock& clock, utils::CSettingsSource* settings,
                       CLiveState* live) noexcept
    : CDnsCenter(clock, m_ownSettings,
                 settings != nullptr ? *settings : utils::EmptySettingsSource(),
                 live != nullptr ? *live : m_ownLive) {}

CDnsCenter::CDnsCenter(utils::CClock& clock, utils::CSettingsOnce& settingsOnce,
                       utils::CSettingsSource& settingsSource, CLiveState& live) noexcept
    : m_failHistory(clock),
      m_slowFailCount(0),
      m_lastSlowFailTick(0),
      m_lookups(0),
      m_places(m_lookups),
      m_clock(clock),
      m_settingsOnce(settingsOnce),
      m_settingsSource(settingsSource),
      m_live(live),
      m_staleCache(clock) {
    m_places.ReportHealsTo(&CountHealedInto, &m_live);
}

void CDnsCenter::CountHealedInto(void* live, int lookups) noexcept {
    static_cast<CLiveState*>(live)->CountHealed(lookups);
}

CDnsCenter::EPass CDnsCenter::Pass(CGatedCall& call) noexcept {
    // Whether the streak is the session's decides the whole lookup, so a forward gate reads
    // its settings here at its first lookup, before the entry tick, which the first read would
    // otherwise delay.
    CSharedStreak* shared = SharedStreak();
    // One tick read on the working path: the entry time is the real call's start unless the
    // lookup waits, and stamps what a success leaves remembered.
    const ULONGLONG entry = m_clock.Ticks64();
    // Taken before the decision: a thread's first lookup makes its handle and its home place
    // here, and system calls made between reading the in-flight count and raising it would let
    // more lookups than the limit slip in together.
    CInFlightPlaces::CPlace* place = m_places.Take();
    // The working path decides here, as Admit and AdmitShared would: no streak, fewer than two
    // in flight, a place. Every other lookup goes on in a function of its own, so that the
    // working path keeps few registers to save.
    bool noStreak = m_slowFailCount == 0;
    if (shared != nullptr) {
        noStreak = shared->Idle();
        if (noStreak) {
            ShowSharedNormal(entry);
        }
    }
    if (!noStreak || ActiveLookups() >= 2 || place == nullptr) {
        return Decide(call, shared, entry, place);
    }
    CLookup lookup(call, shared, entry, place);
    return Passed(call, *place, CallReal(lookup), entry);
}

CDnsCenter::EPass CDnsCenter::Passed(CGatedCall& call, CInFlightPlaces::CPlace& place, EPass passed,
                                     ULONGLONG entry) noexcept {
    m_places.Give(&place);
    // A gate that keeps its own streak reads its settings here and on the refusal path, never
    // before the decision: the first read takes a while, and lookups that arrive together
    // would wait for it and then decide all at the same moment, past the in-flight limit. (A
    // forward gate has read them before the decision, see Pass.)
    if (passed == EPass::RETURNED && !call.failed) {
        if (Settings().ServeStaleMs() != 0) {
            call.RememberSuccess(m_staleCache, entry, m_places.HomeIndexOf(place));
        }
    }
    return passed;
}

CDnsCenter::EPass CDnsCenter::Decide(CGatedCall& call, CSharedStreak* shared, ULONGLONG entry,
                                     CInFlightPlaces::CPlace* place) noexcept {
    CLookup lookup(call, shared, entry, place);
    const EAdmission admission = lookup.shared != nullptr ? AdmitShared(lookup, *lookup.shared)
                                                          : Admit(lookup, lookup.entry);
    if (admission == EAdmission::PASS) {
        return Passed(call, *lookup.place, CallReal(lookup), entry);
    }
    m_places.Give(lookup.place);
    const DWORD staleMs = Settings().ServeStaleMs();
    if (staleMs != 0 && lookup.call.AnswerStale(m_staleCache, staleMs)) {
        CountUnplaced(lookup, live_state::SERVED_STALE);
        return EPass::RETURNED;
    }
    CountUnplaced(lookup, admission == EAdmission::REFUSE_AFTER_PAUSE
                              ? live_state::REFUSED_AT_ONCE
                              : live_state::REFUSED_AFTER_WAITING);
    if (lookup.marks.sharedRefusal) {
        m_live.CountSharedRefusal(lookup.call.Entry());
    }
    if (admission == EAdmission::REFUSE_AFTER_PAUSE) {
        utils::CLastErrorSaver callerError;
        m_clock.Sleep(POLL_INTERVAL_MS);
    }
    return EPass::REFUSED;
}

void CDnsCenter::CountUnplaced(const CLookup& lookup, live_state::ECounter outcome) noexcept {
    m_live.CountLookup(CLiveState::NO_SLOT, lookup.call.Entry(), outcome, lookup.marks.waited,
                       lookup.marks.probe);
}

CDnsCenter::EAdmission CDnsCenter::Admit(CLookup& lookup, ULONGLONG now) noexcept {
    const DWORD t0 = lookup.start;
    if (m_slowFailCount > 0) {
        // A streak counted but not yet stamped has only just begun: no age to expire by.
        const DWORD lastFail = LastSlowFailTick();
        if (lastFail != 0 && ElapsedSince(lastFail, t0) > STREAK_EXPIRY_MS) {
            EndStreak(now);
        }
    }
    // Any completion from here on ends a wait. The count and the completions come from one
    // read of their word: another thread's lookup takes the word's line away on each of its
    // adds, and every read after that waits for the line to come back.
    const LONG lookups = m_lookups;
    LONG snapshot =
        static_cast<LONG>(static_cast<DWORD>(lookups) >> CInFlightPlaces::COMPLETION_SHIFT);
    const LONG inFlight = lookups & CInFlightPlaces::COUNT_MASK;

    if (m_slowFailCount > 0) {
        if (inFlight <= 0 && lookup.place != nullptr) {
            // The report of a recomputed level may call the system; a refused lookup keeps the
            // caller's value, and a probe gets the real call's later.
            utils::CLastErrorSaver callerError;
            bool reported = false;
            const DWORD level = static_cast<DWORD>(m_failHistory.GetFailLevel(&reported));
            const DWORD window = level * REFUSAL_STEP_MS + REFUSAL_BASE_MS;
            // A streak counted but not yet stamped has no window.
            const DWORD lastFail = LastSlowFailTick();
            if (lastFail != 0 && ElapsedSince(lastFail, t0) < window) {
                m_live.PublishState(now, live_state::STATE_REFUSING, static_cast<int>(level),
                                    lastFail + window, lastFail);
                return EAdmission::REFUSE_AFTER_PAUSE;
            }
            // This lookup is the streak's probe. Its duration starts at its real call: the
            // report may have waited up to a viewer window's time-out.
            if (reported) {
                lookup.start = m_clock.Ticks();
            }
            lookup.marks.probe = true;
            m_live.PublishState(now, live_state::STATE_STREAK, static_cast<int>(level),
                                lastFail != 0 ? lastFail + window : 0, lastFail);
            return EAdmission::PASS;
        }
    } else if (inFlight < 2 && lookup.place != nullptr) {
        return EAdmission::PASS;
    }

    return WaitForCompletion(lookup, snapshot, nullptr);
}

CDnsCenter::EAdmission CDnsCenter::WaitForCompletion(CLookup& lookup, LONG snapshot,
                                                     CSharedStreak* shared) noexcept {
    utils::CLastErrorSaver callerError;
    lookup.marks.waited = true;
    for (int poll = 0; poll < MAX_WAIT_POLLS; ++poll) {
        m_clock.Sleep(POLL_INTERVAL_MS);
        if (Completions() == snapshot) {
            // The places may be held by threads killed inside their lookups, whose completion
            // will never come; one of them may have held the session's probe.
            const int healed = m_places.Heal();
            m_live.CountHealed(healed);
            if (healed > 0 && shared != nullptr) {
                shared->ReleaseProbeOfEnded();
            }
        }
        const LONG now = Completions();
        if (now == snapshot) {
            continue;
        }
        // Proceed only if that completion did not start or prolong a streak.
        CSharedStreak::CStreak streak{};
        if (shared != nullptr && shared->Read(m_clock.Ticks64(), &streak)) {
            if (streak.active) {
                lookup.marks.sharedRefusal = true;
                return EAdmission::REFUSE;
            }
        } else if (m_slowFailCount > 0) {
            return EAdmission::REFUSE;
        }
        if (lookup.place == nullptr && (lookup.place = m_places.Take()) == nullptr) {
            // Every place still taken: wait for the next completion.
            snapshot = now;
            continue;
        }
        lookup.start = m_clock.Ticks();
        return EAdmission::PASS;
    }
    return EAdmission::REFUSE;
}

CDnsCenter::EPass CDnsCenter::CallReal(CLookup& lookup) noexcept {
    CInFlightPlaces::CPlace& place = *lookup.place;
    m_places.Raise(place);
    // The lookup's counter slot is its home place, which only its thread writes; counted once
    // the lookup is in flight: the first count makes the section, which takes a while, and
    // lookups decided meanwhile must find this one counted against the limit.
    lookup.slot = m_places.HomeIndexOf(place);
    if (m_live.CountStart(lookup.slot)) {
        // The section's making is no part of the lookup's duration.
        lookup.start = m_clock.Ticks();
    }
    // A structured exception of the real function counts as a failed lookup.
    CGatedCall& call = lookup.call;
    const bool returned =
        utils::CallGuarded(call.Run(), &call, &utils::AcceptAnyException, nullptr, nullptr);
    if (!returned || call.failed) {
        // A copy: the working path's lookup then never has its address taken and keeps its
        // fields in registers.
        const CLookup failed = lookup;
        return CountFailure(failed, returned);
    }
    if (lookup.shared != nullptr) {
        EndSharedStreak(lookup);
    }
    EndStreak(lookup.entry);
    m_live.CountLookup(lookup.slot, call.Entry(), live_state::ANSWERED, lookup.marks.waited,
                       lookup.marks.probe);
    m_places.Complete(place);
    return EPass::RETURNED;
}

CDnsCenter::EPass CDnsCenter::CountFailure(const CLookup& lookup, bool returned) noexcept {
    // Taken before any bookkeeping, which may call Win32 functions: the caller sees the real
    // call's code.
    utils::CLastErrorSaver realError;
    CGatedCall& call = lookup.call;
    if (!returned) {
        call.failed = true;
        call.error = realError.Saved();
        call.aboutArguments = false;
    }
    const ULONGLONG end64 = m_clock.Ticks64();
    const DWORD end = static_cast<DWORD>(end64);
    live_state::ECounter counted = returned ? live_state::FAILED_FAST : live_state::FAULTED;
    if (end - lookup.start > SLOW_FAIL_MS && IsSlowFailureError(call.error)) {
        if (returned) {
            counted = live_state::FAILED_SLOWLY;
        }
        if (lookup.shared != nullptr && lookup.shared->RecordSlowFailure(end64)) {
            // The session's streak holds it; this process keeps none of its own.
            ShowShared(AfterEntry(lookup.entry, end), live_state::STATE_STREAK, -1, 0, end64);
        } else {
            ::InterlockedIncrement(&m_slowFailCount);
            ::InterlockedExchange(&m_lastSlowFailTick, static_cast<LONG>(end));
            m_failHistory.AddFailRecord();
            // Its window is sized by the fail level, which the next lookup asks for; until
            // then the level shown is the last one.
            m_live.PublishState(AfterEntry(lookup.entry, end), live_state::STATE_STREAK, -1, 0,
                                end);
        }
    } else if (!call.aboutArguments) {
        // A failure about the arguments tells nothing of the name service: it neither ends
        // nor prolongs a streak.
        if (lookup.shared != nullptr) {
            lookup.shared->End(m_clock);
            ShowSharedNormal(AfterEntry(lookup.entry, end));
        }
        EndStreak(AfterEntry(lookup.entry, end));
    }
    if (lookup.sessionProbe) {
        lookup.shared->ReleaseProbe();
    }
    m_live.CountLookup(lookup.slot, call.Entry(), counted, lookup.marks.waited, lookup.marks.probe);
    m_places.Complete(*lookup.place);
    return returned ? EPass::RETURNED : EPass::FAULTED;
}

void CDnsCenter::OnThreadDetach() noexcept {
    // A thread ends normally only outside the real call, unless the real function itself
    // ended it; then its lookup completes before its handle is closed.
    m_places.OnThreadDetach();
    CStaleHostBuffer::ReleaseForThisThread();
}

void CDnsCenter::EndStreakSlow(ULONGLONG now) noexcept {
    // One of the pair may be 0 already. Writing 0 over a 0 would take the counters' cache line
    // away from every other thread for nothing; skipping it is the same as an exchange at the
    // moment of the read, before any increment that lands after it.
    const bool streak = m_slowFailCount != 0;
    if (streak) {
        ::InterlockedExchange(&m_slowFailCount, 0);
    }
    if (m_lastSlowFailTick != 0) {
        ::InterlockedExchange(&m_lastSlowFailTick, 0);
    }
    m_failHistory.ClearFailRecords();
    // Shown otherwise still: the end's one try found the live state's lock held. (The shared
    // streak's own end is shown as the session's, by ShowSharedNormal.)
    if (streak || (!m_live.ShowsNormal() && SharedStreak() == nullptr)) {
        m_live.PublishState(now, live_state::STATE_NORMAL, 0, 0, 0);
    }
}
