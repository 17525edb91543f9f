#include "dns/fail_level/FailLevel.h"

#include "support/FakeClock.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "throwing_new.h"
#include "support/GateFakes.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace {

using test_support::CFakeClock;

constexpr DWORD NO_WRAP_START = 7000000;

struct CHistory {
    explicit CHistory(DWORD start) : clock(start), history(clock) {}

    // Records failures, each `interval` after the one before (the first at once).
    void FailuresApart(DWORD interval, int count) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                clock.Advance(interval);
            }
            history.AddFailRecord();
        }
    }

    CFakeClock clock;
    CFailLevel history;
};

// Brings a fresh history to level 3 (one failure, a reading, one more failure 30 s later).
void RaiseToThree(CHistory& h) {
    h.history.AddFailRecord();
    ASSERT_EQ(h.history.GetFailLevel(), 1);
    h.clock.Advance(30000);
    h.history.AddFailRecord();
    ASSERT_EQ(h.history.GetFailLevel(), 3);
}

// One recomputation over a full history: six failures spread over `span` ms, so the
// average is span / 5, truncated. Starting from level 3, every change of -3..+3 shows
// unclamped.
struct CChangeRow {
    const char* name;
    DWORD span;
    int expectedLevel;
};

void PrintTo(const CChangeRow& row, std::ostream* out) {
    *out << row.name << " span=" << row.span << " expected=" << row.expectedLevel;
}

const CChangeRow CHANGE_ROWS[] = {
    {"Simultaneous", 0, 6},
    {"Avg27000", 5 * 27000, 6},
    {"Avg27001", 5 * 27001, 5},
    {"Avg33000", 5 * 33000, 5},
    {"Avg33001", 5 * 33001, 4},
    {"Avg39000", 5 * 39000, 4},
    {"Avg39000Truncated", 5 * 39000 + 4, 4},
    {"Avg39001", 5 * 39001, 3},
    {"Avg45000", 5 * 45000, 3},
    {"Avg45001", 5 * 45001, 2},
    {"Avg56999", 5 * 56999, 2},
    {"Avg57000", 5 * 57000, 1},
    {"Avg62999", 5 * 62999, 1},
    {"Avg63000", 5 * 63000, 0},
    {"Avg200000", 5 * 200000, 0},
};

class FailLevelChange : public ::testing::TestWithParam<std::tuple<CChangeRow, DWORD>> {};

TEST_P(FailLevelChange, OneRecomputationOverSixFailures) {
    const auto& [row, start] = GetParam();
    CHistory h(start);
    RaiseToThree(h);
    // Six new failures push the two older ones out; only the last six are judged.
    const DWORD step = row.span / 5;
    for (int i = 0; i < 6; ++i) {
        h.clock.Advance(i == 0 ? 100000 : (i == 5 ? row.span - 4 * step : step));
        h.history.AddFailRecord();
    }
    EXPECT_EQ(h.history.GetFailLevel(), row.expectedLevel);
    // Nothing recorded since: the level stands.
    h.clock.Advance(500000);
    EXPECT_EQ(h.history.GetFailLevel(), row.expectedLevel);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailLevelChange,
                         ::testing::Combine(::testing::ValuesIn(CHANGE_ROWS),
                                            ::testing::Values(CFakeClock::NEAR_WRAP,
                                                              NO_WRAP_START)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == CFakeClock::NEAR_WRAP ? "AcrossWrap"
                                                                                      : "NoWrap");
                         });

TEST(FailLevel, NewHistoryIsLevelZero) {
    CHistory h(CFakeClock::NEAR_WRAP);
    EXPECT_EQ(h.history.GetFailLevel(), 0);
}

TEST(FailLevel, OneFailureIsLevelOneWhateverCameBefore) {
    CHistory h(CFakeClock::NEAR_WRAP);
    h.FailuresApart(1000, 3);
    ASSERT_EQ(h.history.GetFailLevel(), 3);
    h.history.ClearFailRecords();
    h.history.AddFailRecord();
    EXPECT_EQ(h.history.GetFailLevel(), 1);
}

// Every failure since the last clear, whether or not a level was read from it, makes the
// next clear forget again; a single one right after a clear too.
TEST(FailLevel, EachClearForgetsTheFailuresSinceThePreviousOne) {
    CHistory h(CFakeClock::NEAR_WRAP);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i <= round; ++i) {
            h.history.AddFailRecord();
        }
        if (round % 2 == 0) {
            ASSERT_GT(h.history.GetFailLevel(), 0) << "round " << round;
        }
        h.history.ClearFailRecords();
        EXPECT_EQ(h.history.GetFailLevel(), 0) << "round " << round;
        h.history.AddFailRecord();
        h.history.ClearFailRecords();
        EXPECT_EQ(h.history.GetFailLevel(), 0) << "round " << round << ", one failure";
        // Nothing new: only read.
        h.history.ClearFailRecords();
        h.clock.Advance(1000);
    }
}

TEST(FailLevel, SecondFailureTwentySecondsLaterGivesFour) {
    CHistory h(CFakeClock::NEAR_WRAP);
    h.history.AddFailRecord();
    ASSERT_EQ(h.history.GetFailLevel(), 1);
    h.clock.Advance(20000);
    h.history.AddFailRecord();
    EXPECT_EQ(h.history.GetFailLevel(), 4);
}

// The level moves once per reading, not once per failure.
TEST(FailLevel, FailuresBetweenTwoReadingsMoveTheLevelOnce) {
    CHistory unread(CFakeClock::NEAR_WRAP);
    unread.FailuresApart(40000, 2);
    EXPECT_EQ(unread.history.GetFailLevel(), 0);

    CHistory read(CFakeClock::NEAR_WRAP);
    read.history.AddFailRecord();
    ASSERT_EQ(read.history.GetFailLevel(), 1);
    read.clock.Advance(40000);
    read.history.AddFailRecord();
    EXPECT_EQ(read.history.GetFailLevel(), 1);
}

TEST(FailLevel, SeventhFailureDropsTheFirst) {
    CHistory h(CFakeClock::NEAR_WRAP);
    h.history.AddFailRecord();
    h.clock.Advance(1000000);
    // Six more 27 s apart: over the last six the average is 27000 (+3); had the first stayed
    // it would be far above 63000 (-3).
    h.FailuresApart(27000, 6);
    EXPECT_EQ(h.history.GetFailLevel(), 3);
}

struct CRunRow {
    const char* name;
    DWORD interval;
    std::vector<int> levels;  // the reading after each failure
};

void PrintTo(const CRunRow& row, std::ostream* out) {
    *out << row.name << " interval=" << row.interval;
}

const CRunRow RUN_ROWS[] = {
    {"OneSecondApartStopsAtSix", 1000, {1, 4, 6, 6, 6, 6, 6, 6}},
    {"SeventySecondsApartStopsAtZero", 70000, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"FortySecondsApartClimbsByOne", 39000, {1, 2, 3, 4, 5, 6, 6, 6}},
    {"FiftySecondsApartFallsByOne", 50000, {1, 0, 0, 0, 0, 0, 0, 0}},
};

class FailLevelRun : public ::testing::TestWithParam<CRunRow> {};

TEST_P(FailLevelRun, ReadingAfterEachFailure) {
    const CRunRow& row = GetParam();
    CHistory h(CFakeClock::NEAR_WRAP);
    for (size_t i = 0; i < row.levels.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            h.clock.Advance(row.interval);
        }
        h.history.AddFailRecord();
        EXPECT_EQ(h.history.GetFailLevel(), row.levels[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FailLevelRun, ::testing::ValuesIn(RUN_ROWS), test_support::ROW_NAME);

TEST(FailLevel, ClearingAtSixStartsOver) {
    CHistory h(CFakeClock::NEAR_WRAP);
    for (int i = 0; i < 6; ++i) {
        h.history.AddFailRecord();
        h.history.GetFailLevel();
        h.clock.Advance(1000);
    }
    ASSERT_EQ(h.history.GetFailLevel(), 6);
    h.history.ClearFailRecords();
    EXPECT_EQ(h.history.GetFailLevel(), 0);
    // The old entries are gone: a single new failure reads as one.
    h.clock.Advance(1000);
    h.history.AddFailRecord();
    EXPECT_EQ(h.history.GetFailLevel(), 1);
}

// Failures recorded from many threads at the same instant are all kept. Five at once after a
// clear give 3; one more five minutes later makes six entries over five intervals, an average
// of 60000 ms (-2, level 1), where any skipped record would leave four intervals (-3, level 0).
TEST(FailLevel, ConcurrentRecordsAreNeverSkipped) {
    for (int round = 0; round < 20; ++round) {
        CHistory h(NO_WRAP_START);
        constexpr int THREADS = 5;
        volatile LONG ready = 0;
        {
            std::vector<std::unique_ptr<test_support::CThread>> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.push_back(std::make_unique<test_support::CThread>([&] {
                    ::InterlockedIncrement(&ready);
                    while (ready < THREADS) {
                        ::SwitchToThread();
                    }
                    h.history.AddFailRecord();
                }));
            }
        }
        ASSERT_EQ(h.history.GetFailLevel(), 3) << "round " << round;
        h.clock.Advance(5 * 60000);
        h.history.AddFailRecord();
        EXPECT_EQ(h.history.GetFailLevel(), 1) << "round " << round;
    }
}

}  // namespace
