#pragma once

#include "dns/shared_streak/SharedStreakLayout.h"
#include "utils/Clock.h"

#include <windows.h>

// Who may hold the shared probe: the calling thread's token, and whether a token's thread has
// ended. Tests hand in their own.
class CProbeOwners {
public:
    // The calling thread's token. Never 0.
    virtual LONG64 OwnToken() noexcept = 0;
    // True only when the token's thread is known to be gone, in this process or another.
    virtual bool HasEnded(LONG64 token) noexcept = 0;
    // When the machine started, in milliseconds of system time: the same, within a few
    // milliseconds, for every process of one boot. Never 0.
    virtual LONG64 BootTime() noexcept = 0;

protected:
    constexpr CProbeOwners() = default;
    ~CProbeOwners() = default;
};

// A thread's identity as the owned lock keeps it (utils::CThreadIdentity): its id and the low
// bits of its creation time. A thread that ended, or an id taken again by a later thread, no
// longer matches; thread ids are the system's, unique across processes while a thread lives.
class CSystemProbeOwners final : public CProbeOwners {
public:
    constexpr CSystemProbeOwners() = default;

    LONG64 OwnToken() noexcept override;
    bool HasEnded(LONG64 token) noexcept override;
    LONG64 BootTime() noexcept override;
};

// The gate's streak rules over a shared state (CSharedStreakLayout): the same slow-failure
// streak, history, fail level, refusal window and probe as a gate's own, for every process
// that maps the state.
//
// Every operation validates what it reads: a wrong size or version, a count or a level over
// 6, a level computed at a sequence not yet reached, or a sequence that goes back. The first
// failure makes the object unusable for good and is said once in the error log; its operations
// then return false (or BROKEN) and change nothing. Times are the 64-bit tick, one clock for
// every process. A failure's or the probe's time ahead of the reader's clock (another process
// stamped it after this one read its clock, or it was planted) is read as the reader's now and
// written back so, once: whatever the state holds, no lookup is refused longer than
// LONGEST_WINDOW_MS, nor a probe held longer than PROBE_TAKEOVER_MS, from the first read.
class CSharedStreak {
public:
    static constexpr ULONGLONG PROBE_TAKEOVER_MS = 30000;
    static constexpr ULONGLONG LONGEST_WINDOW_MS = 46000;

    // What a lookup reads of the streak. `word` is the sequence word it saw; an operation that
    // must not act on a newer streak compares with it.
    struct CStreak {
        bool active;
        ULONGLONG lastFailTick;
        LONG64 word;
    };

    // The state and the owners must outlive the object. The state may be written by anyone.
    CSharedStreak(CSharedStreakLayout& state, CProbeOwners& owners) noexcept;

    CSharedStreak(const CSharedStreak&) = delete;
    CSharedStreak& operator=(const CSharedStreak&) = delete;

    // Boot times closer than this are one boot: they differ by the processes' rounding and
    // by adjustments of the system time.
    static constexpr LONG64 SAME_BOOT_MS = 60000;

    // Gives a state of zeros (a new section) its size, version and boot; leaves any other
    // alone.
    static void Prepare(CSharedStreakLayout& state, LONG64 bootTime) noexcept;

    bool Usable() const noexcept { return m_broken == 0; }

    bool Read(ULONGLONG now, CStreak* streak) noexcept;
    // The working path's test: true when the state's size and version are right and it holds
    // no streak (nothing else is read). False says nothing: Read then decides, and validates
    // the whole state.
    bool Idle() noexcept {
        return m_broken == 0 && m_state.size == sizeof(CSharedStreakLayout) &&
               m_state.version == CSharedStreakLayout::VERSION && StreakCountIsZero();
    }
    // A slow failure that returned at `now`: appended at once for every process.
    bool RecordSlowFailure(ULONGLONG now) noexcept;
    // Any other outcome: ends the streak, whatever it holds. The clock is read only when there
    // is a streak to end.
    bool End(utils::CClock& clock) noexcept {
        // Nearly every call: no streak, and nothing written, so the section's line stays
        // shared in every core's cache. Nothing is decided on it: a count of 0 is all it needs
        // to see.
        return StreakCountIsZero() ? m_broken == 0 : EndStreak(clock);
    }
    // The expiry: ends the streak `seen` unless a failure was recorded since.
    bool Expire(ULONGLONG now, const CStreak& seen) noexcept;
    // 0..6, by the fail level's rule (CFailLevel::NextLevel) over the shared history;
    // recomputed once per new sequence for the whole session, and then reported in the fail
    // level's own lines (CFailLevel::Report; `reported` says so, when given).
    bool FailLevel(ULONGLONG now, int* level, bool* reported = nullptr) noexcept;

    enum class EProbe { TAKEN, HELD, BROKEN };
    // Takes the probe unless another live thread took it less than PROBE_TAKEOVER_MS ago;
    // `held` gets the token of the one that holds it. A token of a thread that has ended, in
    // this process or another, or of the calling thread itself (which is not probing while it
    // asks), is taken over.
    EProbe TakeProbe(ULONGLONG now, LONG64* held) noexcept;
    // Gives the probe back if the calling thread holds it.
    void ReleaseProbe() noexcept;
    // Gives the probe back if its thread has ended: for the healer, whose healed lookup may
    // have been the probe.
    void ReleaseProbeOfEnded() noexcept;

    enum class EWatch { WAITING, STREAK_CHANGED, PROBE_GONE, BROKEN };
    // For a lookup that waits on another's probe: whether the streak it saw has changed, or
    // the probe it saw has ended, been taken over or become one to take over.
    EWatch Watch(ULONGLONG now, const CStreak& seen, LONG64 heldToken) noexcept;

private:
    // The count lies in the low bits of the sequence word's low half, which one 32-bit load
    // reads whole on either width. Whatever else the state holds (a sequence, a level, a
    // boot) takes no part in a decision without a streak; the reads that find one validate
    // it all.
    bool StreakCountIsZero() const noexcept {
        const auto* low = reinterpret_cast<const volatile LONG*>(&m_state.sequence);
        return (*low & CSharedStreakLayout::LOW_MASK) == 0;
    }
    bool EndStreak(utils::CClock& clock) noexcept;
    struct CSnapshot {
        LONG64 levelWord;
        LONG64 word;
        unsigned count;
        // The live failures, oldest first.
        ULONGLONG ticks[CSharedStreakLayout::HISTORY_SIZE];
    };

    bool Load(ULONGLONG now, CSnapshot* snapshot) noexcept;
    // The probe's time, never ahead of `now`.
    ULONGLONG ProbeTime(ULONGLONG now) noexcept;
    bool Fail(const char* reason) noexcept;
    void NoteSequence(LONG64 sequence) noexcept;
    // A state last readied in an earlier boot (or not yet): its streak and probe are of
    // another clock, and end here.
    void ForgetEarlierBoot(LONG64 seen) noexcept;
    bool ResetLevel(LONG64 sequence) noexcept;

    CSharedStreakLayout& m_state;
    CProbeOwners& m_owners;
    const LONG64 m_boot;
    // The highest sequence number this process has seen: the shared one never goes below it.
    volatile LONG64 m_highestSequence = 0;
    volatile LONG m_broken = 0;
};
