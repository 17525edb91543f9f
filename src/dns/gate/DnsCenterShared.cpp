#include "dns/gate/DnsCenter.h"

#include "utils/LastErrorSaver.h"

// The gate's decision while the streak is the session's: the same rules as Admit, over the
// shared state, with one probe for the whole session.

namespace {

// A time ahead of `now` (another process stamped it after this lookup read its clock) is no
// time ago; the shared state's reads give no time ahead of theirs.
ULONGLONG ElapsedSince64(ULONGLONG since, ULONGLONG now) noexcept {
    return since >= now ? 0 : now - since;
}

}  // namespace

CDnsCenter::EAdmission CDnsCenter::FallBack(CLookup& lookup, ULONGLONG now) noexcept {
    if (m_slowFailCount == 0) {
        m_live.PublishState(now, live_state::STATE_NORMAL, 0, 0, 0);
    }
    return Admit(lookup, now);
}

void CDnsCenter::ShowShared(ULONGLONG now, live_state::EGateState state, int level,
                            ULONGLONG windowEnd, ULONGLONG lastFail) noexcept {
    // The live state's ticks are the gate's 32-bit ones, widened again around `now`.
    m_live.PublishState(now, state, level, static_cast<DWORD>(windowEnd),
                        static_cast<DWORD>(lastFail), true);
}

CDnsCenter::EAdmission CDnsCenter::AdmitShared(CLookup& lookup, CSharedStreak& shared) noexcept {
    // The working path: a few words read, no streak, and no last-error value to keep.
    if (shared.Idle()) {
        return AdmitSharedIdle(lookup, shared, lookup.entry);
    }
    // A refused lookup keeps the caller's value; one that passes gets the real call's later.
    utils::CLastErrorSaver callerError;
    ULONGLONG now = lookup.entry;
    // The polls of every wait of this lookup together.
    int pollsLeft = MAX_WAIT_POLLS;
    for (;;) {
        lookup.start = static_cast<DWORD>(now);
        // The streak ended while this lookup waited.
        if (shared.Idle()) {
            return AdmitSharedIdle(lookup, shared, now);
        }
        CSharedStreak::CStreak streak;
        // A malformed state: this process's own gate, empty, from now on.
        if (!ReadSharedStreak(shared, now, &streak)) {
            return FallBack(lookup, now);
        }
        const LONG snapshot = Completions();
        if (!streak.active) {
            ShowSharedNormal(now);
            if (ActiveLookups() < 2 && lookup.place != nullptr) {
                return EAdmission::PASS;
            }
            return WaitForCompletion(lookup, snapshot, &shared);
        }
        // A lookup of this process is in flight during the streak, maybe the probe: wait for
        // it as the gate always has.
        if (ActiveLookups() > 0 || lookup.place == nullptr) {
            return WaitForCompletion(lookup, snapshot, &shared);
        }
        if (const std::optional<EAdmission> decided =
                AdmitAlone(lookup, shared, streak, &now, &pollsLeft)) {
            return *decided;
        }
    }
}

CDnsCenter::EAdmission CDnsCenter::AdmitSharedIdle(CLookup& lookup, CSharedStreak& shared,
                                                   ULONGLONG now) noexcept {
    ShowSharedNormal(now);
    if (ActiveLookups() < 2 && lookup.place != nullptr) {
        return EAdmission::PASS;
    }
    return WaitForCompletion(lookup, Completions(), &shared);
}

bool CDnsCenter::ReadSharedStreak(CSharedStreak& shared, ULONGLONG now,
                                  CSharedStreak::CStreak* streak) noexcept {
    if (!shared.Read(now, streak)) {
        return false;
    }
    if (streak->active && ElapsedSince64(streak->lastFailTick, now) > STREAK_EXPIRY_MS) {
        return shared.Expire(now, *streak) && shared.Read(now, streak);
    }
    return true;
}

std::optional<CDnsCenter::EAdmission> CDnsCenter::AdmitAlone(CLookup& lookup, CSharedStreak& shared,
                                                             const CSharedStreak::CStreak& streak,
                                                             ULONGLONG* now,
                                                             int* pollsLeft) noexcept {
    int level = 0;
    bool reported = false;
    if (!shared.FailLevel(*now, &level, &reported)) {
        return FallBack(lookup, *now);
    }
    const ULONGLONG window = static_cast<ULONGLONG>(level) * REFUSAL_STEP_MS + REFUSAL_BASE_MS;
    const ULONGLONG windowEnd = streak.lastFailTick + window;
    if (ElapsedSince64(streak.lastFailTick, *now) < window) {
        ShowShared(*now, live_state::STATE_REFUSING, level, windowEnd, streak.lastFailTick);
        lookup.marks.sharedRefusal = true;
        return EAdmission::REFUSE_AFTER_PAUSE;
    }
    ShowShared(*now, live_state::STATE_STREAK, level, windowEnd, streak.lastFailTick);
    LONG64 held = 0;
    const CSharedStreak::EProbe taken = shared.TakeProbe(*now, &held);
    if (taken == CSharedStreak::EProbe::TAKEN) {
        // The probe's duration starts at its real call, not before the report's wait.
        if (reported) {
            lookup.start = m_clock.Ticks();
        }
        lookup.sessionProbe = true;
        lookup.marks.probe = true;
        return EAdmission::PASS;
    }
    if (taken == CSharedStreak::EProbe::BROKEN) {
        return FallBack(lookup, *now);
    }
    // Another process probes: follow its outcome, as a lookup here follows one in flight.
    return FollowProbe(lookup, shared, streak, held, now, pollsLeft);
}

std::optional<CDnsCenter::EAdmission> CDnsCenter::FollowProbe(CLookup& lookup,
                                                              CSharedStreak& shared,
                                                              const CSharedStreak::CStreak& streak,
                                                              LONG64 held, ULONGLONG* now,
                                                              int* pollsLeft) noexcept {
    lookup.marks.waited = true;
    for (;;) {
        if ((*pollsLeft)-- <= 0) {
            lookup.marks.sharedRefusal = true;
            return EAdmission::REFUSE;
        }
        m_clock.Sleep(POLL_INTERVAL_MS);
        *now = m_clock.Ticks64();
        const CSharedStreak::EWatch seen = shared.Watch(*now, streak, held);
        if (seen == CSharedStreak::EWatch::WAITING) {
            continue;
        }
        if (seen == CSharedStreak::EWatch::BROKEN) {
            return FallBack(lookup, *now);
        }
        if (seen == CSharedStreak::EWatch::STREAK_CHANGED) {
            CSharedStreak::CStreak after;
            // A new slow failure refuses, as one in flight here would.
            if (shared.Read(*now, &after) && after.active &&
                after.lastFailTick != streak.lastFailTick) {
                lookup.marks.sharedRefusal = true;
                return EAdmission::REFUSE;
            }
        }
        // The streak ended, or the probe is gone or stale: decide again.
        return std::nullopt;
    }
}
