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

CDnsCenter::EAdmission CDnsCenter::FallBack(CInFlightPlaces::CPlace** place, DWORD* start,
                                            CMarks* marks, ULONGLONG now) noexcept {
    if (m_slowFailCount == 0) {
        m_live.PublishState(now, live_state::STATE_NORMAL, 0, 0, 0);
    }
    return Admit(place, start, marks, now);
}

void CDnsCenter::ShowShared(ULONGLONG now, live_state::EGateState state, int level,
                            ULONGLONG windowEnd, ULONGLONG lastFail) noexcept {
    // The live state's ticks are the gate's 32-bit ones, widened again around `now`.
    m_live.PublishState(now, state, level, static_cast<DWORD>(windowEnd),
                        static_cast<DWORD>(lastFail), true);
}

CDnsCenter::EAdmission CDnsCenter::AdmitShared(CSharedStreak& shared,
                                               CInFlightPlaces::CPlace** place, DWORD* start,
                                               CMarks* marks, ULONGLONG entry,
                                               bool* probe) noexcept {
    // The working path: a few words read, no streak, and no last-error value to keep.
    if (shared.Idle()) {
        ShowSharedNormal(entry);
        if (ActiveLookups() < 2 && *place != nullptr) {
            return EAdmission::PASS;
        }
        return WaitForCompletion(place, start, Completions(), &shared, marks);
    }
    // A refused lookup keeps the caller's value; one that passes gets the real call's later.
    utils::CLastErrorSaver callerError;
    ULONGLONG now = entry;
    // The polls of every wait of this lookup together.
    int pollsLeft = MAX_WAIT_POLLS;
    for (;;) {
        *start = static_cast<DWORD>(now);
        // The streak ended while this lookup waited.
        if (shared.Idle()) {
            ShowSharedNormal(now);
            if (ActiveLookups() < 2 && *place != nullptr) {
                return EAdmission::PASS;
            }
            return WaitForCompletion(place, start, Completions(), &shared, marks);
        }
        CSharedStreak::CStreak streak;
        // A malformed state: this process's own gate, empty, from now on.
        if (!shared.Read(now, &streak)) {
            return FallBack(place, start, marks, now);
        }
        if (streak.active && ElapsedSince64(streak.lastFailTick, now) > STREAK_EXPIRY_MS) {
            if (!shared.Expire(now, streak) || !shared.Read(now, &streak)) {
                return FallBack(place, start, marks, now);
            }
        }
        const LONG snapshot = Completions();
        if (!streak.active) {
            ShowSharedNormal(now);
            if (ActiveLookups() < 2 && *place != nullptr) {
                return EAdmission::PASS;
            }
            return WaitForCompletion(place, start, snapshot, &shared, marks);
        }
        // A lookup of this process is in flight during the streak, maybe the probe: wait for
        // it as the gate always has.
        if (ActiveLookups() > 0 || *place == nullptr) {
            return WaitForCompletion(place, start, snapshot, &shared, marks);
        }
        int level = 0;
        bool reported = false;
        if (!shared.FailLevel(now, &level, &reported)) {
            return FallBack(place, start, marks, now);
        }
        const ULONGLONG window = static_cast<ULONGLONG>(level) * REFUSAL_STEP_MS + REFUSAL_BASE_MS;
        const ULONGLONG windowEnd = streak.lastFailTick + window;
        if (ElapsedSince64(streak.lastFailTick, now) < window) {
            ShowShared(now, live_state::STATE_REFUSING, level, windowEnd, streak.lastFailTick);
            marks->sharedRefusal = true;
            return EAdmission::REFUSE_AFTER_PAUSE;
        }
        ShowShared(now, live_state::STATE_STREAK, level, windowEnd, streak.lastFailTick);
        LONG64 held = 0;
        const CSharedStreak::EProbe taken = shared.TakeProbe(now, &held);
        if (taken == CSharedStreak::EProbe::TAKEN) {
            // The probe's duration starts at its real call, not before the report's wait.
            if (reported) {
                *start = m_clock.Ticks();
            }
            *probe = true;
            marks->probe = true;
            return EAdmission::PASS;
        }
        if (taken == CSharedStreak::EProbe::BROKEN) {
            return FallBack(place, start, marks, now);
        }
        // Another process probes: follow its outcome, as a lookup here follows one in flight.
        marks->waited = true;
        for (;;) {
            if (pollsLeft-- <= 0) {
                marks->sharedRefusal = true;
                return EAdmission::REFUSE;
            }
            m_clock.Sleep(POLL_INTERVAL_MS);
            now = m_clock.Ticks64();
            const CSharedStreak::EWatch seen = shared.Watch(now, streak, held);
            if (seen == CSharedStreak::EWatch::WAITING) {
                continue;
            }
            if (seen == CSharedStreak::EWatch::BROKEN) {
                return FallBack(place, start, marks, now);
            }
            if (seen == CSharedStreak::EWatch::STREAK_CHANGED) {
                CSharedStreak::CStreak after;
                // A new slow failure refuses, as one in flight here would.
                if (shared.Read(now, &after) && after.active &&
                    after.lastFailTick != streak.lastFailTick) {
                    marks->sharedRefusal = true;
                    return EAdmission::REFUSE;
                }
            }
            // The streak ended, or the probe is gone or stale: decide again.
            break;
        }
    }
}
