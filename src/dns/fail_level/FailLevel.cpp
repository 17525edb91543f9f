#include "dns/fail_level/FailLevel.h"

#include "core_log/log_api.h"
#include "utils/HoldPoint.h"

namespace {

constexpr DWORD NEUTRAL_INTERVAL_MS = 45000;
constexpr LONG LEVEL_STEP_MS = 6000;
constexpr LONG MAX_LEVEL_CHANGE = 3;
// The reports carry this file's name; a cross build's __FILE__ separates with '/', which the
// log line does not take for a separator.
constexpr core_log::log_source_path FAIL_LEVEL_SOURCE{__FILE__};

// The state word: the level in bits 0-3, then the failure number up to which the level was
// computed and the one up to which the history was cleared, 30 bits each, compared round
// their 30-bit circle. The counter itself does not wrap within a process's life: each number
// stands for a lookup of more than five seconds.
constexpr int LEVEL_BITS = 4;
constexpr int NUMBER_BITS = 30;
constexpr DWORD NUMBER_MASK = (DWORD{1} << NUMBER_BITS) - 1;
constexpr DWORD HALF_CIRCLE = DWORD{1} << (NUMBER_BITS - 1);

int LevelOf(ULONGLONG state) noexcept {
    return static_cast<int>(state & ((1u << LEVEL_BITS) - 1));
}
DWORD ComputedOf(ULONGLONG state) noexcept {
    return static_cast<DWORD>(state >> LEVEL_BITS) & NUMBER_MASK;
}
DWORD ClearedOf(ULONGLONG state) noexcept {
    return static_cast<DWORD>(state >> (LEVEL_BITS + NUMBER_BITS)) & NUMBER_MASK;
}
ULONGLONG Pack(int level, DWORD computed, DWORD cleared) noexcept {
    return static_cast<ULONGLONG>(level) |
           (static_cast<ULONGLONG>(computed & NUMBER_MASK) << LEVEL_BITS) |
           (static_cast<ULONGLONG>(cleared & NUMBER_MASK) << (LEVEL_BITS + NUMBER_BITS));
}
// True when `number` came after `mark`.
bool After(DWORD number, DWORD mark) noexcept {
    const DWORD distance = (number - mark) & NUMBER_MASK;
    return distance != 0 && distance < HALF_CIRCLE;
}

}  // namespace

CFailLevel::CFailLevel(utils::CClock& clock) noexcept
    : m_slots{}, m_recorded(0), m_state(Pack(0, 0, 0)), m_knownCleared(0), m_clock(clock) {}

void CFailLevel::AddFailRecord() noexcept {
    const DWORD tick = m_clock.Ticks();
    const DWORD number = m_recorded.fetch_add(1) + 1;
    // Killed here, the failure is lost but nothing else is: its slot still holds an older
    // number, which a reading does not take for this one.
    utils::AtHoldPoint(utils::EHoldPoint::HISTORY_RECORD);
    m_slots[number % MAX_FAIL_RECORDS].store(tick | (static_cast<ULONGLONG>(number) << 32),
                                             std::memory_order_release);
}

void CFailLevel::ClearSlow() noexcept {
    ULONGLONG state = m_state.load(std::memory_order_acquire);
    for (;;) {
        const DWORD latest = m_recorded.load(std::memory_order_acquire);
        if (LevelOf(state) == 0 && ClearedOf(state) == (latest & NUMBER_MASK)) {
            m_knownCleared.store(latest, std::memory_order_relaxed);
            return;
        }
        // A failure that claims a number after this read comes after the clear.
        if (m_state.compare_exchange_weak(state, Pack(0, latest, latest),
                                          std::memory_order_acq_rel)) {
            m_knownCleared.store(latest, std::memory_order_relaxed);
            return;
        }
    }
}

int CFailLevel::GetFailLevel(bool* reported) noexcept {
    const ULONGLONG state = m_state.load(std::memory_order_acquire);
    const DWORD newest = m_recorded.load(std::memory_order_acquire);
    if (ComputedOf(state) == (newest & NUMBER_MASK)) {
        return LevelOf(state);
    }
    const CRecomputation figures = Recompute(state, newest);
    ULONGLONG expected = state;
    if (!m_state.compare_exchange_strong(expected, Pack(figures.level, newest, ClearedOf(state)),
                                         std::memory_order_acq_rel)) {
        // Cleared or recomputed meanwhile: that one stands, and this one is not reported.
        return LevelOf(expected);
    }
    Report(figures);
    if (reported != nullptr) {
        *reported = true;
    }
    return figures.level;
}

CFailLevel::CRecomputation CFailLevel::Recompute(ULONGLONG state, DWORD newest) const noexcept {
    // The entries from the newest back: at most MAX_FAIL_RECORDS numbers, none cleared. A
    // number whose slot holds another one was never written (its writer was killed, or is
    // still about to write) and is left out.
    const DWORD cleared = ClearedOf(state);
    size_t count = 0;
    DWORD newestTick = 0;
    DWORD oldestTick = 0;
    for (DWORD back = 0; back < MAX_FAIL_RECORDS; ++back) {
        const DWORD number = newest - back;
        if (!After(number & NUMBER_MASK, cleared)) {
            break;
        }
        const ULONGLONG slot = m_slots[number % MAX_FAIL_RECORDS].load(std::memory_order_acquire);
        if (static_cast<DWORD>(slot >> 32) != number) {
            continue;
        }
        const DWORD tick = static_cast<DWORD>(slot);
        if (count == 0) {
            newestTick = tick;
        }
        oldestTick = tick;
        ++count;
    }

    // Unsigned, so a wrap of the tick counter between the two still gives the elapsed time.
    // Two failures that claimed their numbers the other way round from their ticks are a few
    // milliseconds apart: a span "below zero" is none.
    DWORD span = newestTick - oldestTick;
    if (span >= 0x80000000u) {
        span = 0;
    }
    return NextLevel(LevelOf(state), static_cast<unsigned>(count), span);
}

CFailLevel::CRecomputation CFailLevel::NextLevel(int previous, unsigned count,
                                                 ULONGLONG spanMs) noexcept {
    if (count < 2) {
        return {true, 0, 0, static_cast<int>(count)};
    }
    // 64 bits: a shared history is not trusted to keep its failures minutes apart.
    const ULONGLONG average = spanMs / (count - 1);
    const LONG64 deta =
        average > static_cast<ULONGLONG>(NEUTRAL_INTERVAL_MS) + 0x7FFFFFFFull
            ? -0x7FFFFFFFll
            : static_cast<LONG64>(NEUTRAL_INTERVAL_MS) - static_cast<LONG64>(average);
    const LONG64 detaSpeed = deta / LEVEL_STEP_MS;

    int level = previous;
    if (detaSpeed < -MAX_LEVEL_CHANGE) {
        level -= MAX_LEVEL_CHANGE;
    } else if (detaSpeed > MAX_LEVEL_CHANGE) {
        level += MAX_LEVEL_CHANGE;
    } else if (detaSpeed == 0 && deta < 0) {
        // Any average above the neutral interval lowers the level, even by less than a step.
        level -= 1;
    } else {
        level += static_cast<int>(detaSpeed);
    }
    if (level > MAX_FAIL_LEVEL) {
        level = MAX_FAIL_LEVEL;
    } else if (level < 0) {
        level = 0;
    }
    return {false, static_cast<LONG>(deta), static_cast<LONG>(detaSpeed), level};
}

void CFailLevel::Report(const CRecomputation& figures) noexcept {
    if (!core_log::is_log_enabled()) {
        return;
    }
    if (figures.shortHistory) {
        core_log::write_log(FAIL_LEVEL_SOURCE.text, core_log::LOG_MODULE_SELF,
                            "GetFailLevel:: less fail info, Fail level=%d", figures.level);
    } else {
        core_log::write_log(FAIL_LEVEL_SOURCE.text, core_log::LOG_MODULE_SELF,
                            "GetFailLevel:: Deta=%d, DetaSpeed=%d, Faillevel=%d",
                            static_cast<int>(figures.deta), static_cast<int>(figures.detaSpeed),
                            figures.level);
    }
}
