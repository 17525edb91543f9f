#include "dns/FailLevel.h"

#include "core_log/log_api.h"

namespace {

constexpr DWORD NEUTRAL_INTERVAL_MS = 45000;
constexpr LONG LEVEL_STEP_MS = 6000;
constexpr LONG MAX_LEVEL_CHANGE = 3;
// The reports carry this file's name; a cross build's __FILE__ separates with '/', which the
// log line does not take for a separator.
constexpr core_log::log_source_path FAIL_LEVEL_SOURCE{__FILE__};

}  // namespace

CFailLevel::CFailLevel(utils::CClock& clock) noexcept
    : m_level(0), m_dirty(0), m_mayHoldFailures(0), m_clock(clock) {}

CFailLevel::~CFailLevel() = default;

void CFailLevel::AddFailRecord() noexcept {
    utils::CScopedLock lock(m_historyLock);
    // Raised before the history changes, so a clear that reads it low can only have come
    // before this record.
    ::InterlockedExchange(&m_mayHoldFailures, 1);
    if (m_failTimes.size() >= MAX_FAIL_RECORDS) {
        m_failTimes.pop_front();
    }
    try {
        // Stamped inside the lock, so the entries stay in time order.
        m_failTimes.push_back(m_clock.Ticks());
    } catch (...) {
        // No node for the entry: the gate's counters still tell of the failure.
        return;
    }
    m_dirty = 1;
}

void CFailLevel::ClearFailRecords() noexcept {
    // The gate clears after every working lookup, nearly always an empty history; taking the
    // lock for nothing would make concurrent lookups queue on it. A low flag means empty,
    // level 0 and clean; an AddFailRecord still inside the lock has shown its effect to no
    // one yet, so this clear counts as one that came just before it.
    if (m_mayHoldFailures == 0) {
        return;
    }
    utils::CScopedLock lock(m_historyLock);
    m_failTimes.clear();
    m_level = 0;
    m_dirty = 0;
    ::InterlockedExchange(&m_mayHoldFailures, 0);
}

int CFailLevel::GetFailLevel() noexcept {
    CRecomputation figures;
    {
        utils::CScopedLock lock(m_historyLock);
        if (m_dirty == 0) {
            return m_level;
        }
        figures = Recompute();
    }
    Report(figures);
    return figures.level;
}

CFailLevel::CRecomputation CFailLevel::Recompute() noexcept {
    const size_t count = m_failTimes.size();
    m_dirty = 0;
    if (count < 2) {
        m_level = static_cast<int>(count);
        return {true, 0, 0, m_level};
    }

    // Unsigned, so a wrap of the tick counter between the two still gives the elapsed time.
    const DWORD span = m_failTimes.back() - m_failTimes.front();
    const DWORD average = span / static_cast<DWORD>(count - 1);
    const LONG deta = static_cast<LONG>(NEUTRAL_INTERVAL_MS - average);
    const LONG detaSpeed = deta / LEVEL_STEP_MS;

    if (detaSpeed < -MAX_LEVEL_CHANGE) {
        m_level -= MAX_LEVEL_CHANGE;
    } else if (detaSpeed > MAX_LEVEL_CHANGE) {
        m_level += MAX_LEVEL_CHANGE;
    } else if (detaSpeed == 0 && deta < 0) {
        // Any average above the neutral interval lowers the level, even by less than a step.
        m_level -= 1;
    } else {
        m_level += detaSpeed;
    }
    if (m_level > MAX_FAIL_LEVEL) {
        m_level = MAX_FAIL_LEVEL;
    } else if (m_level < 0) {
        m_level = 0;
    }
    return {false, deta, detaSpeed, m_level};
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
