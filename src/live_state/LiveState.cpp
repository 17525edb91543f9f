#include "live_state/LiveState.h"

#include "core_log/log_api.h"
#include "LiveSection.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"
#include "utils/Settings.h"

using live_state::CCounterSlot;
using live_state::CStateSection;

namespace {

constexpr core_log::log_source_path LIVE_STATE_SOURCE{__FILE__};

std::uint64_t& Word(CCounterSlot& slot, live_state::EEntry entry, live_state::ECounter counter) {
    return slot.counters[entry][counter];
}

// Counts in a slot that only its place's holder writes; the totals take interlocked adds.
void Bump(std::uint64_t& word, bool owned, std::uint64_t by = 1) noexcept {
    if (owned) {
        // By one: an owned count is one lookup's.
        live_state_detail::IncrementOwned(word);
    } else {
        live_state::AddCounter(word, by);
    }
}

}  // namespace

// The process's is the only one that makes a section of its own. Both are
// constant-initialised and never destroyed: lookups may still count while the process ends.
constinit CLiveState CLiveState::s_process(UNMADE, nullptr);
constinit CLiveState CLiveState::s_reverse(UNMADE, &CLiveState::s_process);

CLiveState& CLiveState::Process() noexcept {
    return s_process;
}

CLiveState& CLiveState::ProcessReverse() noexcept {
    return s_reverse;
}

void CLiveState::PublishInto(CStateSection* block) noexcept {
    m_publishedFlags = block->state.flags;
    m_mode.store(READY);
    m_section.store(block, std::memory_order_release);
}

CStateSection* CLiveState::MakeSlow() noexcept {
    for (;;) {
        CLiveSectionResult made;
        bool built = false;
        bool unmade = false;
        {
            const utils::COwnedLockGuard build = m_build.TryLock();
            // Looked at after the take: a builder decides the mode before it lets go.
            if (m_mode.load(std::memory_order_acquire) != UNMADE) {
                return m_section.load(std::memory_order_acquire);
            }
            if (build.Owns()) {
                // One taken over from a builder killed half-way builds again: its section, if
                // it made one, is still there under the name and is then never written into.
                utils::AtHoldPoint(utils::EHoldPoint::LIVE_BUILD);
                unmade = Build(&made);
                built = true;
            }
        }
        if (built) {
            // Said once the build is let go of: the error log's line may wait on a viewer
            // window, and the lookups that wait for the build must not.
            if (unmade) {
                SayUnmade(made);
            }
            return m_section.load(std::memory_order_acquire);
        }
        ::SwitchToThread();
    }
}

bool CLiveState::Build(CLiveSectionResult* made) noexcept {
    utils::CLastErrorSaver callerError;
    if (m_sharesWith != nullptr) {
        // The section's own live state says why it made none.
        CStateSection* shared = m_sharesWith->Section();
        m_section.store(shared, std::memory_order_release);
        m_mode.store(shared != nullptr ? READY : OFF);
        return false;
    }
    const utils::CSettings& settings = utils::ProcessSettings();
    if (!settings.liveState) {
        m_mode.store(OFF);
        return false;
    }
    *made = MakeLiveSection(settings);
    if (made->view == nullptr) {
        m_mode.store(OFF);
        return true;
    }
    // The state block's flags as the section was made (see FillIdentity), so that the first
    // state published that differs from them is written.
    m_publishedFlags = made->view->state.flags;
    m_section.store(made->view, std::memory_order_release);
    m_mode.store(READY);
    return false;
}

void CLiveState::SayUnmade(const CLiveSectionResult& made) noexcept {
    utils::CLastErrorSaver callerError;
    if (made.existed) {
        core_log::write_log(LIVE_STATE_SOURCE.text,
                            core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                            "LiveState:: the section of this process exists already; "
                            "no live state is published");
    } else {
        core_log::write_log(LIVE_STATE_SOURCE.text,
                            core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                            "LiveState:: the section cannot be made (error %lu); no live "
                            "state is published",
                            static_cast<unsigned long>(made.error));
    }
}

bool CLiveState::CountStartSlow(int slot) noexcept {
    const bool unmade = m_mode.load(std::memory_order_relaxed) == UNMADE;
    if (CStateSection* section = Section()) {
        if (OwnedSlots(slot) != nullptr) {
            live_state_detail::IncrementOwned(section->slots[slot].started);
        } else {
            Bump(section->totals.started, false);
        }
    }
    return unmade;
}

void CLiveState::CountLookupSlow(int slot, live_state::EEntry entry, live_state::ECounter outcome,
                                 bool waited, bool probe) noexcept {
    CStateSection* section = Section();
    if (section == nullptr) {
        return;
    }
    const bool owned = OwnedSlots(slot) != nullptr;
    CCounterSlot& counts = owned ? section->slots[slot] : section->totals;
    Bump(Word(counts, entry, outcome), owned);
    if (waited) {
        Bump(Word(counts, entry, live_state::WAITED), owned);
    }
    if (probe) {
        Bump(Word(counts, entry, live_state::PROBES), owned);
    }
}

void CLiveState::CountUngated(live_state::EEntry entry) noexcept {
    if (CStateSection* section = Section()) {
        Bump(Word(section->totals, entry, live_state::UNGATED), false);
    }
}

void CLiveState::CountSharedRefusal(live_state::EEntry entry) noexcept {
    if (CStateSection* section = Section()) {
        Bump(section->extension.sharedRefusals[entry], false);
    }
}

void CLiveState::CountHealed(int lookups) noexcept {
    if (lookups <= 0) {
        return;
    }
    if (CStateSection* section = Section()) {
        Bump(section->totals.healed, false, static_cast<std::uint64_t>(lookups));
    }
}

namespace {

// The gate's 32-bit ticks are the low half of its whole one, and lie within days of `now`.
std::uint64_t Widen(DWORD tick, ULONGLONG now) noexcept {
    if (tick == 0) {
        return 0;
    }
    return now + static_cast<std::int64_t>(static_cast<LONG>(tick - static_cast<DWORD>(now)));
}

}  // namespace

void CLiveState::PublishState(ULONGLONG now, live_state::EGateState state, int failLevel,
                              DWORD windowEnd, DWORD lastSlowFail, bool shared) noexcept {
    if (failLevel < 0) {
        failLevel = m_publishedLevel;
    }
    const std::uint32_t flags = shared ? std::uint32_t{live_state::STATE_FLAG_SHARED} : 0u;
    // Plain reads of what was published: a change that races with another writer is caught
    // by the lock, and a repeat costs no system call. Before the section is made, its flags
    // are not yet known here (see MakeSlow): the state is written.
    if (m_section.load(std::memory_order_relaxed) != nullptr && state == m_publishedState &&
        failLevel == m_publishedLevel && windowEnd == m_publishedWindowEnd &&
        lastSlowFail == m_publishedLastFail && flags == m_publishedFlags) {
        return;
    }
    CStateSection* section = Section();
    if (section == nullptr) {
        return;
    }
    utils::CLastErrorSaver callerError;
    // One try: a live owner means somebody publishes now, and the next change publishes
    // again. An owner killed mid-write is taken over; what it left half-written is written
    // anew below, from the version kept here.
    utils::COwnedLockGuard lock = m_lock.TryLock();
    if (!lock.Owns()) {
        return;
    }
    live_state::CStateBlock& block =
        m_sharesWith != nullptr ? section->extension.reverseState : section->state;
    // Odd while the fields change; a writer killed here leaves it odd until the next write,
    // which starts from the value kept here. What was published is unknown until the write
    // ends: a writer killed anywhere in it leaves no state that the next one takes for a
    // repeat, though the block may show something else.
    const std::uint32_t before = m_publishedState;
    m_publishedState = UNKNOWN_STATE;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::uint32_t begin = m_version + 1;
    live_state::StoreWord(block.version, begin);
    std::atomic_thread_fence(std::memory_order_release);
    if (state != before) {
        live_state::StoreCounter(block.sinceTick, now);
    }
    __atomic_store_n(&block.flags, flags, __ATOMIC_RELAXED);
    __atomic_store_n(&block.state, static_cast<std::uint32_t>(state), __ATOMIC_RELAXED);
    __atomic_store_n(&block.failLevel, static_cast<std::uint32_t>(failLevel), __ATOMIC_RELAXED);
    live_state::StoreCounter(block.windowEndTick, Widen(windowEnd, now));
    live_state::StoreCounter(block.lastSlowFailTick, Widen(lastSlowFail, now));
    live_state::StoreWord(block.version, begin + 1);
    utils::AtHoldPoint(utils::EHoldPoint::LIVE_PUBLISH);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_version = begin + 1;
    m_publishedState = state;
    m_publishedLevel = failLevel;
    m_publishedWindowEnd = windowEnd;
    m_publishedLastFail = lastSlowFail;
    m_publishedFlags = flags;
}
