#include "dns/shared_streak/SharedStreak.h"

#include "core_log/log_api.h"
#include "dns/fail_level/FailLevel.h"
#include "utils/Handle.h"
#include "utils/LastErrorSaver.h"
#include "utils/ThreadIdentity.h"

namespace {

using Layout = CSharedStreakLayout;

// A writer that keeps changing the words could keep an exchange failing for ever; after this
// many rounds the change is given up (the failure goes unrecorded), the lookup goes on.
constexpr int MAX_EXCHANGE_ROUNDS = 1000;
constexpr core_log::log_source_path SHARED_STREAK_SOURCE{__FILE__};

// An atomic read on both widths: a plain 64-bit load is two loads on x86.
LONG64 Load64(const volatile LONG64* word) noexcept {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

LONG64 Sequence(LONG64 word) noexcept {
    return word >> Layout::LOW_BITS;
}

unsigned LowBits(LONG64 word) noexcept {
    return static_cast<unsigned>(word & Layout::LOW_MASK);
}

LONG64 Word(LONG64 sequence, unsigned low) noexcept {
    return (sequence << Layout::LOW_BITS) | static_cast<LONG64>(low);
}

// A time ahead of `now` is read as now and written back so, unless another writer changed it
// meanwhile: read again later, it ages from the first reader's clock, and each later reader
// can only move it back.
ULONGLONG NotAhead(volatile LONG64* word, ULONGLONG now) noexcept {
    const LONG64 seen = Load64(word);
    if (static_cast<ULONGLONG>(seen) <= now) {
        return static_cast<ULONGLONG>(seen);
    }
    ::InterlockedCompareExchange64(word, static_cast<LONG64>(now), seen);
    return now;
}

}  // namespace

LONG64 CSystemProbeOwners::OwnToken() noexcept {
    return static_cast<LONG64>(utils::CThreadIdentity::Current());
}

LONG64 CSystemProbeOwners::BootTime() noexcept {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const ULONGLONG ms =
        ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
    const LONG64 boot = static_cast<LONG64>(ms - ::GetTickCount64());
    return boot != 0 ? boot : 1;
}

bool CSystemProbeOwners::HasEnded(LONG64 token) noexcept {
    return utils::CThreadIdentity::HasEnded(static_cast<ULONGLONG>(token));
}

CSharedStreak::CSharedStreak(CSharedStreakLayout& state, CProbeOwners& owners) noexcept
    : m_state(state), m_owners(owners), m_boot(owners.BootTime()) {}

void CSharedStreak::Prepare(CSharedStreakLayout& state, LONG64 bootTime) noexcept {
    auto* size = reinterpret_cast<volatile LONG*>(&state.size);
    auto* version = reinterpret_cast<volatile LONG*>(&state.version);
    ::InterlockedCompareExchange(size, static_cast<LONG>(sizeof(CSharedStreakLayout)), 0);
    ::InterlockedCompareExchange(version, static_cast<LONG>(CSharedStreakLayout::VERSION), 0);
    ::InterlockedCompareExchange64(&state.boot, bootTime, 0);
}

void CSharedStreak::ForgetEarlierBoot(LONG64 seen) noexcept {
    // Each step one exchange from what was read, so that processes of this boot doing the
    // same at once, or one killed half-way, leave a state that validates. The sequence only
    // rises, and a count of 0 leaves no old tick to be read.
    const LONG64 word = Load64(&m_state.sequence);
    if (word >= 0 && LowBits(word) != 0) {
        ::InterlockedCompareExchange64(&m_state.sequence, Word(Sequence(word) + 1, 0), word);
    }
    const LONG64 token = Load64(&m_state.probeToken);
    if (token != 0) {
        ::InterlockedCompareExchange64(&m_state.probeToken, 0, token);
    }
    const LONG64 now = Load64(&m_state.sequence);
    if (now >= 0) {
        ResetLevel(Sequence(now));
    }
    ::InterlockedCompareExchange64(&m_state.boot, m_boot, seen);
}

bool CSharedStreak::Fail(const char* reason) noexcept {
    if (::InterlockedExchange(&m_broken, 1) == 0) {
        core_log::write_log(SHARED_STREAK_SOURCE.text,
                            core_log::LOG_ERROR_FILE | core_log::LOG_MODULE_SELF,
                            "dnsgate: the session's shared streak (Local\\dnsgate.streak.v2) is "
                            "not usable (%s); this process keeps a streak of its own from now on",
                            reason);
    }
    return false;
}

void CSharedStreak::NoteSequence(LONG64 sequence) noexcept {
    LONG64 seen = Load64(&m_highestSequence);
    while (seen < sequence) {
        const LONG64 was = ::InterlockedCompareExchange64(&m_highestSequence, sequence, seen);
        if (was == seen) {
            return;
        }
        seen = was;
    }
}

bool CSharedStreak::Load(ULONGLONG now, CSnapshot* snapshot) noexcept {
    if (m_broken != 0) {
        return false;
    }
    if (m_state.size != sizeof(CSharedStreakLayout)) {
        return Fail("its size is wrong");
    }
    if (m_state.version != CSharedStreakLayout::VERSION) {
        return Fail("its version is wrong");
    }
    const LONG64 boot = Load64(&m_state.boot);
    if (boot - m_boot > SAME_BOOT_MS || m_boot - boot > SAME_BOOT_MS) {
        ForgetEarlierBoot(boot);
    }
    // Read in this order, each word only ever rising: the level was computed at a sequence
    // already reached when the sequence is read, and the highest seen was reached before.
    const LONG64 highest = Load64(&m_highestSequence);
    snapshot->levelWord = Load64(&m_state.level);
    snapshot->word = Load64(&m_state.sequence);
    if (snapshot->word < 0 || snapshot->levelWord < 0) {
        return Fail("a sequence is negative");
    }
    const LONG64 sequence = Sequence(snapshot->word);
    snapshot->count = LowBits(snapshot->word);
    if (snapshot->count > CSharedStreakLayout::HISTORY_SIZE) {
        return Fail("it counts more than 6 failures");
    }
    if (snapshot->count > sequence) {
        return Fail("it counts more failures than it recorded");
    }
    if (LowBits(snapshot->levelWord) > CFailLevel::MAX_FAIL_LEVEL) {
        return Fail("its fail level is over 6");
    }
    if (Sequence(snapshot->levelWord) > sequence) {
        return Fail("its level is ahead of its sequence");
    }
    if (sequence < highest) {
        return Fail("its sequence went back");
    }
    for (unsigned i = 0; i < snapshot->count; ++i) {
        const LONG64 number = sequence - snapshot->count + i;
        snapshot->ticks[i] =
            NotAhead(&m_state.failTicks[number % CSharedStreakLayout::HISTORY_SIZE], now);
    }
    if (Load64(&m_state.probeToken) != 0) {
        ProbeTime(now);
    }
    NoteSequence(sequence);
    return true;
}

ULONGLONG CSharedStreak::ProbeTime(ULONGLONG now) noexcept {
    return NotAhead(&m_state.probeTick, now);
}

bool CSharedStreak::Read(ULONGLONG now, CStreak* streak) noexcept {
    CSnapshot snapshot;
    if (!Load(now, &snapshot)) {
        return false;
    }
    streak->word = snapshot.word;
    streak->active = snapshot.count > 0;
    // The newest is the latest time: two writers racing for one slot may leave them out of
    // order by a little.
    streak->lastFailTick = 0;
    for (unsigned i = 0; i < snapshot.count; ++i) {
        if (snapshot.ticks[i] > streak->lastFailTick) {
            streak->lastFailTick = snapshot.ticks[i];
        }
    }
    return true;
}

bool CSharedStreak::RecordSlowFailure(ULONGLONG now) noexcept {
    for (int round = 0; round < MAX_EXCHANGE_ROUNDS; ++round) {
        CSnapshot snapshot;
        if (!Load(now, &snapshot)) {
            return false;
        }
        const LONG64 sequence = Sequence(snapshot.word);
        // The slot first, then the sequence that makes it count: a process killed between the
        // two leaves a slot that no one counts yet. A writer that loses the exchange may have
        // stamped the winner's slot with its own time, a moment apart.
        ::InterlockedExchange64(&m_state.failTicks[sequence % CSharedStreakLayout::HISTORY_SIZE],
                                static_cast<LONG64>(now));
        const unsigned count = snapshot.count < CSharedStreakLayout::HISTORY_SIZE
                                   ? snapshot.count + 1
                                   : CSharedStreakLayout::HISTORY_SIZE;
        const LONG64 next = Word(sequence + 1, count);
        if (::InterlockedCompareExchange64(&m_state.sequence, next, snapshot.word) ==
            snapshot.word) {
            NoteSequence(sequence + 1);
            return true;
        }
    }
    return true;
}

bool CSharedStreak::ResetLevel(LONG64 sequence) noexcept {
    LONG64 word = Load64(&m_state.level);
    while (Sequence(word) < sequence) {
        const LONG64 was = ::InterlockedCompareExchange64(&m_state.level, Word(sequence, 0), word);
        if (was == word) {
            break;
        }
        word = was;
    }
    return true;
}

bool CSharedStreak::EndStreak(utils::CClock& clock) noexcept {
    const ULONGLONG now = clock.Ticks64();
    for (int round = 0; round < MAX_EXCHANGE_ROUNDS; ++round) {
        CSnapshot snapshot;
        if (!Load(now, &snapshot)) {
            return false;
        }
        if (snapshot.count == 0) {
            return true;
        }
        const LONG64 next = Word(Sequence(snapshot.word) + 1, 0);
        if (::InterlockedCompareExchange64(&m_state.sequence, next, snapshot.word) ==
            snapshot.word) {
            NoteSequence(Sequence(next));
            return ResetLevel(Sequence(next));
        }
    }
    return true;
}

bool CSharedStreak::Expire(ULONGLONG now, const CStreak& seen) noexcept {
    CSnapshot snapshot;
    if (!Load(now, &snapshot)) {
        return false;
    }
    if (snapshot.word != seen.word || snapshot.count == 0) {
        return true;
    }
    const LONG64 next = Word(Sequence(snapshot.word) + 1, 0);
    if (::InterlockedCompareExchange64(&m_state.sequence, next, snapshot.word) == snapshot.word) {
        NoteSequence(Sequence(next));
        ResetLevel(Sequence(next));
    }
    return true;
}

bool CSharedStreak::FailLevel(ULONGLONG now, int* level, bool* reported) noexcept {
    CSnapshot snapshot;
    if (!Load(now, &snapshot)) {
        return false;
    }
    const LONG64 sequence = Sequence(snapshot.word);
    if (Sequence(snapshot.levelWord) == sequence) {
        *level = static_cast<int>(LowBits(snapshot.levelWord));
        return true;
    }
    ULONGLONG oldest = ~0ull;
    ULONGLONG newest = 0;
    for (unsigned i = 0; i < snapshot.count; ++i) {
        oldest = snapshot.ticks[i] < oldest ? snapshot.ticks[i] : oldest;
        newest = snapshot.ticks[i] > newest ? snapshot.ticks[i] : newest;
    }
    const CFailLevel::CRecomputation figures =
        CFailLevel::NextLevel(static_cast<int>(LowBits(snapshot.levelWord)), snapshot.count,
                              snapshot.count >= 2 ? newest - oldest : 0);
    // One recomputation per sequence for the session: the process whose exchange lands
    // reports it; one that loses uses its own figures for this lookup.
    if (::InterlockedCompareExchange64(&m_state.level,
                                       Word(sequence, static_cast<unsigned>(figures.level)),
                                       snapshot.levelWord) == snapshot.levelWord) {
        CFailLevel::Report(figures);
        if (reported != nullptr) {
            *reported = true;
        }
    }
    *level = figures.level;
    return true;
}

CSharedStreak::EProbe CSharedStreak::TakeProbe(ULONGLONG now, LONG64* held) noexcept {
    CSnapshot snapshot;
    if (!Load(now, &snapshot)) {
        return EProbe::BROKEN;
    }
    const LONG64 mine = m_owners.OwnToken();
    const LONG64 token = Load64(&m_state.probeToken);
    // Only a live thread's young probe is waited for. A probe's thread killed in its lookup,
    // in this process or another, leaves it to the next lookup that finds it; and the calling
    // thread, here, is not probing.
    if (token != 0 && token != mine && now < ProbeTime(now) + PROBE_TAKEOVER_MS &&
        !m_owners.HasEnded(token)) {
        *held = token;
        return EProbe::HELD;
    }
    // The time first: a holder killed before its token lands leaves only a time, which no one
    // reads while the token is 0; one that loses the exchange stamped a moment apart.
    ::InterlockedExchange64(&m_state.probeTick, static_cast<LONG64>(now));
    const LONG64 was = ::InterlockedCompareExchange64(&m_state.probeToken, mine, token);
    if (was == token) {
        return EProbe::TAKEN;
    }
    *held = was;
    return EProbe::HELD;
}

void CSharedStreak::ReleaseProbe() noexcept {
    ::InterlockedCompareExchange64(&m_state.probeToken, 0, m_owners.OwnToken());
}

void CSharedStreak::ReleaseProbeOfEnded() noexcept {
    if (m_broken != 0) {
        return;
    }
    const LONG64 token = Load64(&m_state.probeToken);
    if (token != 0 && m_owners.HasEnded(token)) {
        ::InterlockedCompareExchange64(&m_state.probeToken, 0, token);
    }
}

CSharedStreak::EWatch CSharedStreak::Watch(ULONGLONG now, const CStreak& seen,
                                           LONG64 heldToken) noexcept {
    CSnapshot snapshot;
    if (!Load(now, &snapshot)) {
        return EWatch::BROKEN;
    }
    if (snapshot.word != seen.word) {
        return EWatch::STREAK_CHANGED;
    }
    const LONG64 token = Load64(&m_state.probeToken);
    if (token != heldToken) {
        return EWatch::PROBE_GONE;
    }
    if (token == 0) {
        return EWatch::PROBE_GONE;
    }
    if (now >= ProbeTime(now) + PROBE_TAKEOVER_MS || m_owners.HasEnded(token)) {
        return EWatch::PROBE_GONE;
    }
    return EWatch::WAITING;
}
