#pragma once

#include <windows.h>

#include <atomic>

#include "live_state/LiveStateLayout.h"
#include "utils/OwnedLock.h"

struct CLiveSectionResult;

namespace live_state_detail {
// Adds one to a word that only the calling thread writes and other processes read whole.
inline void IncrementOwned(std::uint64_t& word) noexcept {
#if defined(__i386__)
    // A 32-bit process has no 64-bit general register: the compiler's own 8-byte load and
    // store go through the x87 unit and the stack, where the halves written apart stall the
    // reload. Only the low half changes unless it carries, so one 4-byte store of it is a
    // whole new value to any 8-byte read; the carry, once in 2^32 counts, stores all 8 bytes.
    using Half = volatile std::uint32_t __attribute__((may_alias));
    Half& low = *reinterpret_cast<Half*>(&word);
    const std::uint32_t next = low + 1;
    if (next != 0) {
        low = next;
        return;
    }
#endif
    live_state::StoreCounter(word, live_state::LoadCounter(word) + 1);
}
}  // namespace live_state_detail

// What the gate publishes about itself for dnsgate-stat: its counts and its state, in the
// process's live-state section (see LiveStateLayout.h). It only publishes: the gate never
// reads any of it back, and a lookup goes the same way whether it is on, off, or could not be
// made.
//
// Counts go into the slot of the counter table that the caller names: the index of the
// in-flight place the lookup holds, which only the place's holder writes, so a count there is
// one 64-bit load and store on a line the thread already owns. A lookup that holds no place
// (a refusal, a stale answer, an untracked lookup) adds to the totals with an interlocked add.
// Nothing is folded: a reader sums the totals and every slot. A lookup's real call counts as
// started in its slot before the call and as an outcome after it, so a reader sees it in
// flight in between; a lookup killed inside its call is taken off again by the healing that
// gives its place back (`healed`).
class CLiveState {
public:
    static constexpr int NO_SLOT = -1;

    // Publishes nothing, until PublishInto.
    constexpr CLiveState() noexcept = default;

    // Counts into `base`'s section and publishes into its reverse state block, as
    // ProcessReverse does into Process's. For tests, whose process has one of each.
    constexpr explicit CLiveState(CLiveState* base) noexcept : CLiveState(UNMADE, base) {}

    CLiveState(const CLiveState&) = delete;
    CLiveState& operator=(const CLiveState&) = delete;

    // The process's: at its first count or publication it reads the settings and, unless the
    // live state is off, makes the process's section (never inside DllMain: the gate and the
    // hooks call it only from lookups). Where the name exists already or the section cannot
    // be made, it says so once in the error log and publishes nothing.
    static CLiveState& Process() noexcept;
    // The reverse gate's: counts into the process's section too, every one into the totals
    // (its home places are not the forward gate's, so its slots would have two writers), and
    // publishes its state into the section's reverse state block.
    static CLiveState& ProcessReverse() noexcept;

    // Publishes into the caller's zeroed block from now on, its identity left to the caller.
    // For tests and benchmarks.
    void PublishInto(live_state::CStateSection* block) noexcept;

    // The lookup in `slot` now runs its real call. True when this count made the section,
    // which takes a while and may write an error-log line: the caller's real call starts
    // later than it thought.
    bool CountStart(int slot) noexcept {
        if (live_state::CStateSection* section = OwnedSlots(slot)) {
            live_state_detail::IncrementOwned(section->slots[slot].started);
            return false;
        }
        return Counts() && CountStartSlow(slot);
    }
    // A gated lookup has ended with `outcome`; it waited at least one poll, or was the
    // streak's probe.
    void CountLookup(int slot, live_state::EEntry entry, live_state::ECounter outcome, bool waited,
                     bool probe) noexcept {
        if (!waited && !probe) {
            if (live_state::CStateSection* section = OwnedSlots(slot)) {
                live_state_detail::IncrementOwned(section->slots[slot].counters[entry][outcome]);
                return;
            }
        }
        if (Counts()) {
            CountLookupSlow(slot, entry, outcome, waited, probe);
        }
    }
    // A call of the entry that never met the gate.
    void CountUngated(live_state::EEntry entry) noexcept;
    // A refusal (counted as such too) that the session's shared streak caused.
    void CountSharedRefusal(live_state::EEntry entry) noexcept;
    // Lookups of killed threads whose places were given back.
    void CountHealed(int lookups) noexcept;

    // The gate's state changed: published unless another thread is publishing right now (the
    // next change publishes then). `now` is the gate's whole tick; the others are its 32-bit
    // ticks, which lie within days of it, 0 standing for none. A negative level keeps the one
    // last published. `shared` says that the state is the session's shared streak as the
    // gate read it. Leaves the thread's last-error value as it was.
    void PublishState(ULONGLONG now, live_state::EGateState state, int failLevel, DWORD windowEnd,
                      DWORD lastSlowFail, bool shared = false) noexcept;
    // What was last published: plain reads, so that a gate can tell without a call whether a
    // state it sees is news (a racing writer is caught by PublishState's lock).
    bool ShowsNormal() const noexcept { return m_publishedState == live_state::STATE_NORMAL; }

    // The block published into, or null; makes the process's section at the first call.
    // Callers that arrive while another thread makes it wait for it (a builder killed
    // meanwhile is built over), so that no lookup's count is lost to the build.
    live_state::CStateSection* Section() noexcept {
        live_state::CStateSection* section = m_section.load(std::memory_order_acquire);
        if (section != nullptr || m_mode.load(std::memory_order_relaxed) != UNMADE) {
            return section;
        }
        return MakeSlow();
    }

    // The state writers' lock: a test that holds it stands for a writer inside its
    // publication, or for one killed there.
    utils::COwnedLock& WritersLock() noexcept { return m_lock; }

private:
    enum : LONG { OFF, UNMADE, READY };
    // What was published while a write is in progress, or after a writer was killed in one.
    static constexpr std::uint32_t UNKNOWN_STATE = ~std::uint32_t{0};

    constexpr CLiveState(LONG mode, CLiveState* sharesWith) noexcept
        : m_mode(mode), m_sharesWith(sharesWith) {}

    static CLiveState s_process;
    static CLiveState s_reverse;

    live_state::CStateSection* MakeSlow() noexcept;
    // The section when the slot is one of its slots and counts go there; else null.
    live_state::CStateSection* OwnedSlots(int slot) noexcept {
        live_state::CStateSection* section = m_section.load(std::memory_order_acquire);
        return section != nullptr && m_sharesWith == nullptr &&
                       static_cast<unsigned>(slot) < live_state::SLOT_COUNT
                   ? section
                   : nullptr;
    }
    // False once the live state is off for good: a count then costs one load and no call.
    bool Counts() const noexcept { return m_mode.load(std::memory_order_relaxed) != OFF; }
    bool CountStartSlow(int slot) noexcept;
    void CountLookupSlow(int slot, live_state::EEntry entry, live_state::ECounter outcome,
                         bool waited, bool probe) noexcept;

    // Makes the section, or learns that none is published; true when it could not be made,
    // which SayUnmade then says in the error log once the build is let go of.
    bool Build(CLiveSectionResult* made) noexcept;
    static void SayUnmade(const CLiveSectionResult& made) noexcept;

    std::atomic<live_state::CStateSection*> m_section{nullptr};
    std::atomic<LONG> m_mode{OFF};
    // Held by the thread that makes the section while it does: the one word claims the build
    // and names its builder, so a builder killed at any instruction of it is taken over from,
    // and the taker builds again.
    utils::COwnedLock m_build;
    // Set for a live state that counts into another's section, without slots, and publishes
    // into its reverse state block.
    CLiveState* const m_sharesWith = nullptr;

    // The state writers' lock, taken with one try; one whose owner has ended is taken over.
    utils::COwnedLock m_lock;
    // Under m_lock: the version word's value and what was last published, so that a repeated
    // state is not written again. Kept here, not read from the section, which anyone of the
    // user's processes could have changed.
    std::uint32_t m_version = 0;
    std::uint32_t m_publishedState = live_state::STATE_NORMAL;
    int m_publishedLevel = 0;
    DWORD m_publishedWindowEnd = 0;
    DWORD m_publishedLastFail = 0;
    std::uint32_t m_publishedFlags = 0;
};
