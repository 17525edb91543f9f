#pragma once

#include "utils/Clock.h"
#include "utils/CriticalSection.h"

#include <windows.h>

#include <list>

// The recent slow failures of name lookups and the fail level derived from their spacing.
//
// Lock order: m_historyLock first, then any lock of the logging library (the level's report
// is written while the history lock is held); nothing takes m_historyLock while holding a
// logging lock.
class CFailLevel {
public:
    static constexpr size_t MAX_FAIL_RECORDS = 6;
    static constexpr int MAX_FAIL_LEVEL = 6;

    // The clock stamps each recorded failure; it must outlive the history.
    explicit CFailLevel(utils::CClock& clock) noexcept;
    ~CFailLevel();

    CFailLevel(const CFailLevel&) = delete;
    CFailLevel& operator=(const CFailLevel&) = delete;

    // Records a slow failure now. May throw std::bad_alloc; the oldest entry may then already
    // be gone and the level is not marked stale.
    void AddFailRecord();
    void ClearFailRecords() noexcept;
    // 0..6; recomputed only when a failure was recorded since the last recomputation.
    int GetFailLevel();

private:
    // Where the reports of a recomputed level go; called with the history lock held.
    void ReportShortHistory(int level);
    void ReportRecomputed(LONG deta, LONG detaSpeed, int level);

    utils::CCriticalSection m_historyLock;
    std::list<DWORD> m_failTimes;
    int m_level;
    LONG m_dirty;
    // 0 only while the history is empty with level 0 and not dirty. Written under the lock by
    // Interlocked calls, read without it by ClearFailRecords.
    volatile LONG m_mayHoldFailures;
    utils::CClock& m_clock;
};
