#include "dns/DnsCenter.h"

#include "dns/RealFunctions.h"
#include "dns/StaleHostBuffer.h"
#include "dns/ThreadHandles.h"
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

bool IsSlowFailureError(DWORD error) noexcept {
    return error == WSAHOST_NOT_FOUND || error == WSANO_DATA;
}

// gethostbyname through the gate: a null entry is a failure with the thread's last error.
class CHostByNameCall final : public CRealCall {
public:
    CHostByNameCall(GetHostByNameFn real, const char* name) noexcept
        : CRealCall(live_state::ENTRY_GETHOSTBYNAME), m_real(real), m_name(name) {}

    COutcome Run() noexcept override {
        m_result = m_real(m_name);
        if (m_result != nullptr) {
            return {};
        }
        return {true, ::GetLastError(), false};
    }
    hostent* Result() const noexcept { return m_result; }

private:
    GetHostByNameFn m_real;
    const char* m_name;
    hostent* m_result = nullptr;
};

}  // namespace

CDnsCenter::CDnsCenter() noexcept
    : CDnsCenter(utils::SystemClock(), &g_realGetHostByName, utils::ProcessSettingsOnce(),
                 utils::SystemSettingsSource(), CLiveState::Process()) {}

CDnsCenter::CDnsCenter(utils::CClock& clock, GetHostByNameFn* realFunction,
                       utils::CSettingsSource* settings, CLiveState* live) noexcept
    : CDnsCenter(clock, realFunction, m_ownSettings,
                 settings != nullptr ? *settings : utils::EmptySettingsSource(),
                 live != nullptr ? *live : m_ownLive) {}

CDnsCenter::CDnsCenter(utils::CClock& clock, GetHostByNameFn* realFunction,
                       utils::CSettingsOnce& settingsOnce, utils::CSettingsSource& settingsSource,
                       CLiveState& live) noexcept
    : m_failHistory(clock),
      m_slowFailCount(0),
      m_lastSlowFailTick(0),
      m_activeLookups(0),
      m_completionCounter(0),
      m_clock(clock),
      m_realFunction(realFunction),
      m_settingsOnce(settingsOnce),
      m_settingsSource(settingsSource),
      m_live(live),
      m_staleCache(clock) {}

hostent* CDnsCenter::GetHostByName(const char* name) noexcept {
    HANDLE self = nullptr;
    CMarks marks;
    switch (Admit(&self, &marks)) {
        case EAdmission::PASS:
            break;
        case EAdmission::REFUSE_AFTER_PAUSE:
            return Refuse(name, true, marks);
        case EAdmission::REFUSE:
            return Refuse(name, false, marks);
    }
    CHostByNameCall call(*m_realFunction, name);
    CallReal(call, self, marks);
    hostent* result = call.Result();
    // The settings are read here and on the refusal path, never before the decision: the
    // first read takes a while, and lookups that arrive together would wait for it and then
    // decide all at the same moment, past the in-flight limit.
    if (result != nullptr) {
        const DWORD staleMs = Settings().ServeStaleMs();
        if (staleMs != 0) {
            // Keeps the real call's last-error value.
            m_staleCache.Remember(name, result);
        }
    }
    return result;
}

CDnsCenter::EPass CDnsCenter::Pass(CRealCall& call) noexcept {
    HANDLE self = nullptr;
    CMarks marks;
    const EAdmission admission = Admit(&self, &marks);
    if (admission == EAdmission::PASS) {
        const EPass passed = CallReal(call, self, marks);
        // As for gethostbyname: the settings are first read after the decision.
        const DWORD staleMs = Settings().ServeStaleMs();
        if (passed == EPass::Returned && staleMs != 0) {
            call.RememberSuccess(m_staleCache);
        }
        return passed;
    }
    const DWORD staleMs = Settings().ServeStaleMs();
    if (staleMs != 0 && call.AnswerStale(m_staleCache, staleMs)) {
        CountUnplaced(call.Entry(), live_state::SERVED_STALE, marks);
        return EPass::Returned;
    }
    CountUnplaced(call.Entry(),
                  admission == EAdmission::REFUSE_AFTER_PAUSE ? live_state::REFUSED_AT_ONCE
                                                              : live_state::REFUSED_AFTER_WAITING,
                  marks);
    if (admission == EAdmission::REFUSE_AFTER_PAUSE) {
        utils::CLastErrorSaver callerError;
        m_clock.Sleep(POLL_INTERVAL_MS);
    }
    return EPass::Refused;
}

hostent* CDnsCenter::Refuse(const char* name, bool pause, const CMarks& marks) noexcept {
    const DWORD staleMs = Settings().ServeStaleMs();
    if (staleMs != 0) {
        if (hostent* stale = m_staleCache.Serve(name, staleMs)) {
            CountUnplaced(live_state::ENTRY_GETHOSTBYNAME, live_state::SERVED_STALE, marks);
            return stale;
        }
    }
    CountUnplaced(live_state::ENTRY_GETHOSTBYNAME,
                  pause ? live_state::REFUSED_AT_ONCE : live_state::REFUSED_AFTER_WAITING, marks);
    if (pause) {
        utils::CLastErrorSaver callerError;
        m_clock.Sleep(POLL_INTERVAL_MS);
    }
    return nullptr;
}

void CDnsCenter::CountUnplaced(live_state::EEntry entry, live_state::ECounter outcome,
                               const CMarks& marks) noexcept {
    utils::CLastErrorSaver callerError;
    m_live.CountLookup(CLiveState::NO_SLOT, entry, outcome, marks.waited, marks.probe);
}

CDnsCenter::EAdmission CDnsCenter::Admit(HANDLE* self, CMarks* marks) noexcept {
    // A refused lookup must leave the caller's value; a passing one gets the real call's
    // value later, so restoring here costs it nothing.
    utils::CLastErrorSaver callerError;
    // A thread's first lookup makes its handle here, before the decision: made between
    // reading the in-flight count and raising it, that system call would let more lookups
    // than the limit slip in together.
    *self = CThreadHandles::Current();

    const DWORD t0 = m_clock.Ticks();
    if (m_slowFailCount > 0) {
        // A streak counted but not yet stamped has only just begun: no age to expire by.
        const DWORD lastFail = LastSlowFailTick();
        if (lastFail != 0 && ElapsedSince(lastFail, t0) > STREAK_EXPIRY_MS) {
            EndStreak();
        }
    }
    // Any completion from here on ends a wait.
    const LONG snapshot = m_completionCounter;

    if (m_slowFailCount > 0) {
        if (m_activeLookups <= 0) {
            const DWORD level = static_cast<DWORD>(m_failHistory.GetFailLevel());
            const DWORD window = level * REFUSAL_STEP_MS + REFUSAL_BASE_MS;
            // A streak counted but not yet stamped has no window.
            const DWORD lastFail = LastSlowFailTick();
            if (lastFail != 0 && ElapsedSince(lastFail, t0) < window) {
                m_live.PublishState(t0, live_state::STATE_REFUSING, static_cast<int>(level),
                                    lastFail + window, lastFail);
                return EAdmission::REFUSE_AFTER_PAUSE;
            }
            // This lookup is the streak's probe.
            marks->probe = true;
            m_live.PublishState(t0, live_state::STATE_STREAK, static_cast<int>(level),
                                lastFail != 0 ? lastFail + window : 0, lastFail);
            return EAdmission::PASS;
        }
    } else if (m_activeLookups < 2) {
        return EAdmission::PASS;
    }

    marks->waited = true;
    for (int poll = 0; poll < MAX_WAIT_POLLS; ++poll) {
        m_clock.Sleep(POLL_INTERVAL_MS);
        if (m_completionCounter == snapshot) {
            // The places may be held by threads killed inside their lookups, whose completion
            // will never come.
            ReleaseEndedLookups();
        }
        if (m_completionCounter != snapshot) {
            // Proceed only if that completion did not start or prolong a streak.
            return m_slowFailCount <= 0 ? EAdmission::PASS : EAdmission::REFUSE;
        }
    }
    return EAdmission::REFUSE;
}

CDnsCenter::EPass CDnsCenter::CallReal(CRealCall& call, HANDLE self, const CMarks& marks) noexcept {
    const DWORD t1 = m_clock.Ticks();
    // The place is claimed before the count rises and given back after it falls: a thread
    // killed between the two steps leaves the count one low, never raised for good.
    const int place = m_places.Claim(self);
    ::InterlockedIncrement(&m_activeLookups);
    // The place's index is the lookup's counter slot, which only the place's holder writes.
    // Counted after the decision, like the settings' read: the first count makes the section.
    m_live.CountStart(place);

    CRealCall::COutcome outcome;
    auto run = [&] { outcome = call.Run(); };
    DWORD exceptionCode = 0;
    // A structured exception of the real function counts as a failed lookup.
    const bool returned = utils::Guarded(run, &utils::AcceptAnyException, &exceptionCode);
    {
        // Taken before any bookkeeping, which may call Win32 functions: the caller sees the
        // real call's code.
        utils::CLastErrorSaver realError;
        if (!returned) {
            outcome = {true, realError.Saved(), false};
        }
        const DWORD t2 = m_clock.Ticks();
        live_state::ECounter counted = live_state::ANSWERED;
        if (outcome.failed && t2 - t1 > SLOW_FAIL_MS && IsSlowFailureError(outcome.error)) {
            counted = live_state::FAILED_SLOWLY;
            ::InterlockedIncrement(&m_slowFailCount);
            ::InterlockedExchange(&m_lastSlowFailTick, static_cast<LONG>(t2));
            m_failHistory.AddFailRecord();
            // Its window is sized by the fail level, which the next lookup asks for; until then
            // the level shown is the last one.
            m_live.PublishState(t2, live_state::STATE_STREAK, -1, 0, t2);
        } else if (!(outcome.failed && outcome.aboutArguments)) {
            // A failure about the arguments tells nothing of the name service: it neither
            // ends nor prolongs a streak.
            EndStreak();
        }
        if (!returned) {
            counted = live_state::FAULTED;
        } else if (outcome.failed && counted != live_state::FAILED_SLOWLY) {
            counted = live_state::FAILED_FAST;
        }
        m_live.CountLookup(place, call.Entry(), counted, marks.waited, marks.probe);
        CountCompletion();
        m_places.Release(place);
    }
    return returned ? EPass::Returned : EPass::Faulted;
}

void CDnsCenter::CountCompletion() noexcept {
    ::InterlockedDecrement(&m_activeLookups);
    ::InterlockedDecrement(&m_completionCounter);
}

void CDnsCenter::ReleaseEndedLookups() noexcept {
    const int released = m_places.ReleaseEnded();
    m_live.CountHealed(released);
    for (int n = released; n > 0; --n) {
        CountCompletion();
    }
}

void CDnsCenter::OnThreadDetach() noexcept {
    // A thread ends normally only outside the real call, unless the real function itself
    // ended it; then its place goes back as a completion, before its handle is closed.
    if (m_places.ReleaseHeldBy(CThreadHandles::Cached())) {
        CountCompletion();
    }
    CThreadHandles::ForgetCurrent();
    CStaleHostBuffer::ReleaseForThisThread();
}

void CDnsCenter::EndStreak() noexcept {
    // Almost every call finds no streak. Writing 0 over a 0 would take the counters' cache
    // line away from every other thread for nothing; skipping it is the same as an exchange
    // at the moment of the read, before any increment that lands after it.
    const bool streak = m_slowFailCount != 0;
    if (streak) {
        ::InterlockedExchange(&m_slowFailCount, 0);
    }
    if (m_lastSlowFailTick != 0) {
        ::InterlockedExchange(&m_lastSlowFailTick, 0);
    }
    m_failHistory.ClearFailRecords();
    if (streak) {
        m_live.PublishState(m_clock.Ticks(), live_state::STATE_NORMAL, 0, 0, 0);
    }
}
