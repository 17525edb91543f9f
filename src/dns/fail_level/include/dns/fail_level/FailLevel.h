#pragma once

#include "utils/Clock.h"

#include <windows.h>

#include <atomic>

// The recent slow failures of name lookups and the fail level derived from their spacing.
//
// No lock and no heap: a thread killed at any instant inside the history leaves it usable.
// Each failure claims the next number of a counter with one interlocked add and writes its
// tick, with its number, into the fixed slot that number picks, in one 64-bit store: a slot is
// either whole or still holds an older number, which no reading takes for the new entry. The
// level, the number up to which it was computed and the number up to which the history was
// cleared share one 64-bit state word, changed only by compare-exchange: a recomputation that
// finds the word changed under it (a clear, or another recomputation) publishes nothing and
// makes no report.
class CFailLevel {
public:
    static constexpr size_t MAX_FAIL_RECORDS = 6;
    static constexpr int MAX_FAIL_LEVEL = 6;

    // The clock stamps each recorded failure; it must outlive the history.
    explicit CFailLevel(utils::CClock& clock) noexcept;

    CFailLevel(const CFailLevel&) = delete;
    CFailLevel& operator=(const CFailLevel&) = delete;

    // Records a slow failure now; wait-free, never skipped.
    void AddFailRecord() noexcept;
    // Forgets every failure recorded before it and sets the level to 0. When nothing is to
    // be cleared it only reads, two 32-bit words.
    void ClearFailRecords() noexcept {
        const DWORD latest = m_recorded.load(std::memory_order_acquire);
        if (m_knownCleared.load(std::memory_order_relaxed) != latest) {
            ClearSlow();
        }
    }
    // 0..6; recomputed only when a failure was recorded since the last recomputation, and
    // then reported (`reported` says so, when given).
    int GetFailLevel(bool* reported = nullptr) noexcept;

    // The figures of one recomputation, for the report.
    struct CRecomputation {
        bool shortHistory;
        LONG deta;
        LONG detaSpeed;
        int level;
    };
    // The level rule, for this history and the session's shared one alike: from level
    // `previous`, `count` failures (at most MAX_FAIL_RECORDS) whose oldest and newest lie
    // `spanMs` apart.
    static CRecomputation NextLevel(int previous, unsigned count, ULONGLONG spanMs) noexcept;
    // Says a recomputation in the fail level's own lines.
    static void Report(const CRecomputation& figures) noexcept;

private:
    void ClearSlow() noexcept;
    CRecomputation Recompute(ULONGLONG state, DWORD newest) const noexcept;

    // Each slot: the failure's tick in the low half, its number in the high half; number 0
    // is no failure.
    std::atomic<ULONGLONG> m_slots[MAX_FAIL_RECORDS];
    // The number of the latest failure claimed.
    std::atomic<DWORD> m_recorded;
    // See the layout in FailLevel.cpp.
    std::atomic<ULONGLONG> m_state;
    // A number of m_recorded up to which the state was seen cleared, at level 0: never ahead
    // of the state's own mark, which only moves on, so equal to m_recorded means that nothing
    // came since. It spares the working path the state's 64-bit read, which a 32-bit process
    // makes through the x87 unit. A clear killed before it stores this leaves it behind, and
    // the next clear stores it.
    std::atomic<DWORD> m_knownCleared;
    utils::CClock& m_clock;
};
