#pragma once

#include "utils/Clock.h"
#include "utils/CriticalSection.h"

#include <windows.h>

#include <list>

// The recent slow failures of name lookups and the fail level derived from their spacing.
//
// m_historyLock is held only while the history and the level change, never across a call
// that can block: the report of a recomputed level is made after it is left, so a viewer
// that stops answering holds up only the lookup that reports, and a thread killed while it
// reports leaves the history usable.
class CFailLevel {
public:
    static constexpr size_t MAX_FAIL_RECORDS = 6;
    static constexpr int MAX_FAIL_LEVEL = 6;

    // The clock stamps each recorded failure; it must outlive the history.
    explicit CFailLevel(utils::CClock& clock) noexcept;
    ~CFailLevel();

    CFailLevel(const CFailLevel&) = delete;
    CFailLevel& operator=(const CFailLevel&) = delete;

    // Records a slow failure now. When the entry cannot be allocated, the failure goes
    // unrecorded: the oldest entry may already be gone and the level is not marked stale.
    void AddFailRecord() noexcept;
    void ClearFailRecords() noexcept;
    // 0..6; recomputed only when a failure was recorded since the last recomputation, and
    // then reported.
    int GetFailLevel() noexcept;

private:
    // The figures of one recomputation, copied out of the lock for the report.
    struct CRecomputation {
        bool shortHistory;
        LONG deta;
        LONG detaSpeed;
        int level;
    };

    // Under the lock, with the history dirty.
    CRecomputation Recompute() noexcept;
    static void Report(const CRecomputation& figures) noexcept;

    utils::CCriticalSection m_historyLock;
    std::list<DWORD> m_failTimes;
    int m_level;
    LONG m_dirty;
    // 0 only while the history is empty with level 0 and not dirty. Written under the lock by
    // Interlocked calls, read without it by ClearFailRecords.
    volatile LONG m_mayHoldFailures;
    utils::CClock& m_clock;
};
