// The live state within one process: the section's layout, what each kind of lookup counts,
// the version word between a writer and the reader, and the reader's checks of a section that
// cannot be right.

#include "../dns/gate_fakes.h"
#include "../dns/stale_fakes.h"
#include "dns/LiveState.h"
#include "live_state/LiveStateLayout.h"
#include "stat_format.h"
#include "stat_options.h"
#include "state_reader.h"
#include "support/Thread.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct CLiveStateTestAccess {
    static utils::COwnedLock& Lock(CLiveState& live) { return live.m_lock; }
    // A live state that counts into `base`'s section, as the reverse gate's does.
    static std::unique_ptr<CLiveState> SharingWith(CLiveState& base) {
        return std::unique_ptr<CLiveState>(new CLiveState(CLiveState::UNMADE, &base));
    }
};

namespace {

using live_state::CStateSection;
using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_support::CThread;

// The numbers a reader of the other width relies on: the same in both builds of this test.
struct LayoutRow {
    const char* name;
    std::size_t actual;
    std::size_t expected;
};

void PrintTo(const LayoutRow& row, std::ostream* out) {
    *out << row.name;
}

const LayoutRow kLayoutRows[] = {
    {"FormatVersion", offsetof(live_state::CIdentity, formatVersion), 0},
    {"SectionSize", offsetof(live_state::CIdentity, sectionSize), 4},
    {"Width", offsetof(live_state::CIdentity, width), 8},
    {"ProcessId", offsetof(live_state::CIdentity, processId), 12},
    {"CreationTime", offsetof(live_state::CIdentity, creationTime), 16},
    {"DllVersion", offsetof(live_state::CIdentity, dllVersion), 24},
    {"SlotCount", offsetof(live_state::CIdentity, slotCount), 32},
    {"GateAll", offsetof(live_state::CIdentity, gateAllLookups), 36},
    {"ServeStale", offsetof(live_state::CIdentity, serveStaleSeconds), 40},
    {"SettingOrigins", offsetof(live_state::CIdentity, settingOrigins), 44},
    {"ImageName", offsetof(live_state::CIdentity, imageName), 48},
    {"StateBlock", offsetof(CStateSection, state), 576},
    {"StateVersion", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, version),
     576},
    {"StateState", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, state), 584},
    {"StateSince", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, sinceTick),
     592},
    {"StateWindowEnd",
     offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, windowEndTick), 600},
    {"StateLastFail",
     offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, lastSlowFailTick), 608},
    {"Totals", offsetof(CStateSection, totals), 640},
    {"TotalsHealed", offsetof(CStateSection, totals) + offsetof(live_state::CCounterSlot, healed),
     640 + 560},
    {"TotalsStarted", offsetof(CStateSection, totals) + offsetof(live_state::CCounterSlot, started),
     640 + 568},
    {"Slots", offsetof(CStateSection, slots), 1216},
    {"SlotSize", sizeof(live_state::CCounterSlot), 576},
    {"SectionSizeBytes", sizeof(CStateSection), 1216 + 128 * 576},
};

class LiveStateLayout : public testing::TestWithParam<LayoutRow> {};

TEST_P(LiveStateLayout, IsTheSameOnBothWidths) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, LiveStateLayout, testing::ValuesIn(kLayoutRows),
                         [](const testing::TestParamInfo<LayoutRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(LiveStateLayout, CountsOfOneEntryFitWhereTheReaderLooks) {
    // counters[entry][counter]: the entry's row starts COUNTER_COUNT words after the last.
    EXPECT_EQ(offsetof(live_state::CCounterSlot, counters[1][0]),
              live_state::COUNTER_COUNT * sizeof(std::uint64_t));
    EXPECT_EQ(live_state::OUTCOME_COUNT, 7u);
}

// A gate that publishes into a block of the test's own, the block's identity filled in as
// the section's maker fills it.
struct CLiveRig {
    explicit CLiveRig(utils::CSettingsSource* settings = nullptr)
        : block(std::make_unique<CStateSection>()),
          clock(test_support::CFakeClock::NEAR_WRAP),
          resolver(clock),
          gate(clock, resolver.Variable(), settings, &live) {
        std::memset(block.get(), 0, sizeof(CStateSection));
        live_state::CIdentity& identity = block->identity;
        identity.formatVersion = live_state::FORMAT_VERSION;
        identity.sectionSize = sizeof(CStateSection);
        identity.width = sizeof(void*) * 8;
        identity.processId = ::GetCurrentProcessId();
        identity.slotCount = live_state::SLOT_COUNT;
        std::wcscpy(identity.imageName, L"C:\\hosts\\rig.exe");
        live.PublishInto(block.get());
    }

    hostent* Lookup() { return gate.GetHostByName(CGateRig::HOST_NAME); }

    live_stat::process_state Read() {
        return live_stat::read_section(block.get(), sizeof(CStateSection), ::GetCurrentProcessId(),
                                       clock.Now64());
    }

    std::unique_ptr<CStateSection> block;
    test_dns::CScriptedClock clock;
    test_dns::CFakeResolver resolver;
    CLiveState live;
    CDnsCenter gate;
};

// One kind of lookup: how the gate is set up before it, and what it must count.
struct OutcomeRow {
    const char* name;
    std::function<void(CLiveRig&)> setUp;
    std::function<void(CLiveRig&)> lookup;
    live_state::ECounter outcome;
    bool waited;
    bool probe;
};

void PrintTo(const OutcomeRow& row, std::ostream* out) {
    *out << row.name;
}

void SlowFailureFirst(CLiveRig& rig) {
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
}

void PlainLookup(CLiveRig& rig) {
    rig.Lookup();
}

const OutcomeRow kOutcomeRows[] = {
    {"Answered", nullptr, PlainLookup, live_state::ANSWERED, false, false},
    {"FailedFast",
     [](CLiveRig& rig) {
         rig.resolver.Push({nullptr, WSAHOST_NOT_FOUND, 100});
     },
     PlainLookup, live_state::FAILED_FAST, false, false},
    {"SlowWithAnotherCodeIsFast",
     [](CLiveRig& rig) {
         rig.resolver.Push({nullptr, WSATRY_AGAIN, 6000});
     },
     PlainLookup, live_state::FAILED_FAST, false, false},
    {"FailedSlowly", [](CLiveRig& rig) { rig.resolver.Push(SlowNotFound()); }, PlainLookup,
     live_state::FAILED_SLOWLY, false, false},
    {"Faulted",
     [](CLiveRig& rig) {
         CCallPlan plan = Success();
         plan.fault = test_dns::EFault::AccessViolation;
         rig.resolver.Push(plan);
     },
     PlainLookup, live_state::FAULTED, false, false},
    {"RefusedInsideTheWindow", SlowFailureFirst, PlainLookup, live_state::REFUSED_AT_ONCE, false,
     false},
    {"ProbeAfterTheWindow",
     [](CLiveRig& rig) {
         SlowFailureFirst(rig);
         rig.clock.Advance(16000);
     },
     PlainLookup, live_state::ANSWERED, false, true},
};

class LiveStateOutcome : public testing::TestWithParam<OutcomeRow> {};

TEST_P(LiveStateOutcome, CountsOneOutcomeAndItsMarks) {
    const OutcomeRow& row = GetParam();
    CLiveRig rig;
    if (row.setUp) {
        row.setUp(rig);
    }
    rig.resolver.SkipToNextCall();
    const live_stat::process_state before = rig.Read();
    row.lookup(rig);
    const live_stat::process_state after = rig.Read();

    const auto& was = before.counters[live_state::ENTRY_GETHOSTBYNAME];
    const auto& now = after.counters[live_state::ENTRY_GETHOSTBYNAME];
    for (std::uint32_t c = 0; c < live_state::OUTCOME_COUNT; ++c) {
        SCOPED_TRACE(live_state::COUNTER_NAMES[c]);
        EXPECT_EQ(now[c] - was[c], c == row.outcome ? 1u : 0u);
    }
    EXPECT_EQ(now[live_state::WAITED] - was[live_state::WAITED], row.waited ? 1u : 0u);
    EXPECT_EQ(now[live_state::PROBES] - was[live_state::PROBES], row.probe ? 1u : 0u);
    EXPECT_EQ(after.sums().lookups - before.sums().lookups, 1u);
    // No other entry counts a gethostbyname lookup.
    for (std::uint32_t e = 1; e < live_state::ENTRY_COUNT; ++e) {
        EXPECT_EQ(after.entry_sums(static_cast<live_state::EEntry>(e)).lookups, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStateOutcome, testing::ValuesIn(kOutcomeRows),
                         [](const testing::TestParamInfo<OutcomeRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(LiveStateOutcome, ALookupThatFindsTwoInFlightWaitsAndIsRefusedAfterWaiting) {
    CLiveRig rig;
    const int first = rig.resolver.Push(Held(Success()));
    const int second = rig.resolver.Push(Held(Success()));
    {
        CThread one([&] { rig.Lookup(); });
        CThread two([&] { rig.Lookup(); });
        for (int i = 0; i < 5000 && rig.resolver.Calls() < 2; ++i) {
            ::Sleep(1);
        }
        ASSERT_EQ(rig.resolver.Calls(), 2);
        EXPECT_EQ(rig.Read().in_flight(), 2u);
        // Neither completes within the third's 80 polls, which the fake clock makes instant.
        EXPECT_EQ(rig.Lookup(), nullptr);
        const live_stat::process_state refused = rig.Read();
        const auto& counts = refused.counters[live_state::ENTRY_GETHOSTBYNAME];
        EXPECT_EQ(counts[live_state::REFUSED_AFTER_WAITING], 1u);
        EXPECT_EQ(counts[live_state::WAITED], 1u);
        EXPECT_EQ(refused.sums().lookups, 1u);
        rig.resolver.Release(first);
        rig.resolver.Release(second);
    }
    const live_stat::process_state after = rig.Read();
    EXPECT_EQ(after.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED], 2u);
    EXPECT_EQ(after.in_flight(), 0u);
}

TEST(LiveStateOutcome, AStaleAnswerCountsAsServedStaleNotRefused) {
    test_dns::CStaleSettingSource stale(L"600", false, 0);
    CLiveRig rig(&stale);
    test_dns::CHostEntry answer("host.example", {}, {test_dns::Address(10, 1, 2, 3)});
    rig.resolver.Push({answer.Get(), 0, 10});
    rig.resolver.Push(SlowNotFound());
    ASSERT_NE(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Lookup(), nullptr);
    ASSERT_NE(rig.Lookup(), nullptr);
    const live_stat::process_state state = rig.Read();
    const auto& counts = state.counters[live_state::ENTRY_GETHOSTBYNAME];
    EXPECT_EQ(counts[live_state::ANSWERED], 1u);
    EXPECT_EQ(counts[live_state::FAILED_SLOWLY], 1u);
    EXPECT_EQ(counts[live_state::SERVED_STALE], 1u);
    EXPECT_EQ(state.sums().refused, 0u);
    EXPECT_EQ(state.sums().passed, 2u);
    EXPECT_EQ(state.sums().lookups, 3u);
}

// The derived figures, from one entry's counters.
TEST(LiveStateOutcome, SumsFollowTheirDefinitions) {
    std::uint64_t counters[live_state::COUNTER_COUNT] = {};
    for (std::uint32_t c = 0; c < live_state::COUNTER_COUNT; ++c) {
        counters[c] = 1ull << (3 * c);
    }
    const live_state::CSums sums = live_state::Sum(counters);
    EXPECT_EQ(sums.failed, counters[live_state::FAILED_FAST] + counters[live_state::FAILED_SLOWLY]);
    EXPECT_EQ(sums.passed,
              counters[live_state::ANSWERED] + sums.failed + counters[live_state::FAULTED]);
    EXPECT_EQ(sums.refused,
              counters[live_state::REFUSED_AT_ONCE] + counters[live_state::REFUSED_AFTER_WAITING]);
    EXPECT_EQ(sums.lookups, sums.passed + sums.refused + counters[live_state::SERVED_STALE]);
}

TEST(LiveStateGate, StateFollowsTheStreak) {
    CLiveRig rig;
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::normal);
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::streak);
    const std::uint64_t failedAt = state.last_slow_fail_tick;
    EXPECT_EQ(static_cast<DWORD>(failedAt), rig.clock.Now());

    rig.clock.Advance(1000);
    EXPECT_EQ(rig.Lookup(), nullptr);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.fail_level, 1u);
    EXPECT_EQ(state.window_end_tick, failedAt + 16000);
    EXPECT_EQ(state.last_slow_fail_tick, failedAt);

    // The window's end passes with no lookup: the reader shows the streak by itself.
    rig.clock.Advance(15000);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::streak);

    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(static_cast<DWORD>(state.since_tick), rig.clock.Now());
    EXPECT_EQ(state.in_flight(), 0u);
}

TEST(LiveStateGate, ASecondGateCountsIntoTheTotalsAndLeavesTheStateAlone) {
    // The reverse gate's home places are its own: its counts must not land in the slots that
    // the forward gate's threads write, and its streak is not the section's state.
    CLiveRig forward;
    std::unique_ptr<CLiveState> shared = CLiveStateTestAccess::SharingWith(forward.live);
    test_dns::CScriptedClock clock(test_support::CFakeClock::NEAR_WRAP);
    test_dns::CFakeResolver resolver(clock);
    CDnsCenter second(clock, resolver.Variable(), nullptr, shared.get());
    resolver.Push(SlowNotFound());
    EXPECT_EQ(second.GetHostByName("host.example"), nullptr);
    EXPECT_EQ(second.GetHostByName("host.example"), nullptr);

    const live_state::CStateSection& block = *forward.block;
    const auto& totals = block.totals.counters[live_state::ENTRY_GETHOSTBYNAME];
    EXPECT_EQ(totals[live_state::FAILED_SLOWLY], 1u);
    EXPECT_EQ(totals[live_state::REFUSED_AT_ONCE], 1u);
    EXPECT_EQ(block.totals.started, 1u);
    for (const live_state::CCounterSlot& slot : block.slots) {
        EXPECT_EQ(slot.started, 0u);
    }
    EXPECT_EQ(block.state.version, 0u);
    EXPECT_EQ(forward.Read().state, live_stat::shown_state::normal);
    EXPECT_EQ(forward.Read().in_flight(), 0u);
}

TEST(LiveStateGate, AKilledLookupHealedLeavesNothingInFlight) {
    // A lookup's place, left held by a thread that ended without completing, as a kill leaves
    // it: the healing counts it, and the reader no longer sees it in flight.
    CLiveRig rig;
    rig.live.CountStart(3);
    EXPECT_EQ(rig.Read().in_flight(), 1u);
    rig.live.CountHealed(1);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.in_flight(), 0u);
    EXPECT_EQ(state.healed, 1u);
}

TEST(LiveStateGate, WithoutABlockNothingIsPublishedAndLookupsGoOn) {
    test_dns::CScriptedClock clock(1000);
    test_dns::CFakeResolver resolver(clock);
    CLiveState off;
    CDnsCenter gate(clock, resolver.Variable(), nullptr, &off);
    EXPECT_NE(gate.GetHostByName("host.example"), nullptr);
    EXPECT_EQ(off.Section(), nullptr);
}

// The version word: the reader never takes fields from inside a write.
live_state::CStateBlock* g_block = nullptr;
int g_pausesBeforeDone = 0;
int g_pauses = 0;

void FinishWriteAfterSomePauses() {
    if (++g_pauses == g_pausesBeforeDone) {
        __atomic_store_n(&g_block->state, live_state::STATE_STREAK, __ATOMIC_RELAXED);
        live_state::StoreWord(g_block->version, g_block->version + 1);
    }
}

void SleepAMillisecond() {
    ::Sleep(1);
}

TEST(LiveStateVersionWord, AWriteInProgressIsWaitedOutThenRead) {
    live_state::CStateBlock block{};
    block.version = 7;
    block.state = live_state::STATE_REFUSING;
    g_block = &block;
    g_pauses = 0;
    g_pausesBeforeDone = 5;
    live_stat::state_fields fields;
    int tries = 0;
    ASSERT_TRUE(live_stat::read_state_fields(block, &fields, &FinishWriteAfterSomePauses, &tries));
    EXPECT_EQ(tries, 6);
    EXPECT_EQ(fields.state, live_state::STATE_STREAK);
}

TEST(LiveStateVersionWord, AWordLeftOddIsBusyAfterAHundredTries) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    EXPECT_FALSE(live_stat::read_state_fields(
        block, &fields, [] {}, &tries));
    EXPECT_EQ(tries, live_stat::STATE_READ_TRIES);
}

TEST(LiveStateVersionWord, TheRetriesStopAfterTenMilliseconds) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_FALSE(live_stat::read_state_fields(block, &fields, &SleepAMillisecond, &tries));
    EXPECT_LT(tries, live_stat::STATE_READ_TRIES);
    // Generous: the bound is on the tries' count and time, not on the scheduler.
    EXPECT_LT(::GetTickCount64() - start, 1000u);
}

TEST(LiveStateVersionWord, AWriterKilledMidWriteLeavesItOddOnlyUntilTheNextWrite) {
    CLiveRig rig;
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    const std::uint32_t written = rig.block->state.version;
    EXPECT_EQ(written % 2, 0u);
    // What a writer killed between its two increments leaves.
    rig.block->state.version = written + 1;
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::busy);
    rig.clock.Advance(1000);
    rig.Lookup();
    EXPECT_EQ(rig.block->state.version % 2, 0u);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::refusing);
}

TEST(LiveStateVersionWord, AWriterThatFindsTheLockHeldSkipsAndTheNextChangePublishes) {
    CLiveRig rig;
    live_state::CStateBlock& block = rig.block->state;
    const std::uint32_t version = block.version;
    // A live thread of this process holds the lock, as one inside its publication would, and
    // then ends without letting it go, as one killed there would.
    utils::CHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    utils::CHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CThread holder([&] {
        CLiveStateTestAccess::Lock(rig.live).TryTake();
        ::SetEvent(taken.get());
        ::WaitForSingleObject(stop.get(), 10000);
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_REFUSING, 1, 5, 1);
    EXPECT_EQ(block.version, version);
    EXPECT_EQ(block.state, live_state::STATE_NORMAL);
    ::SetEvent(stop.get());
    ASSERT_TRUE(holder.Join(5000));
    // Its owner has ended: the next change takes the lock over and publishes.
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_STREAK, 2, 0, 1);
    EXPECT_EQ(block.version, version + 2);
    EXPECT_EQ(block.state, live_state::STATE_STREAK);
    EXPECT_EQ(block.failLevel, 2u);
}

// A section that cannot be right, and why the reader says so.
struct HostileRow {
    const char* name;
    std::function<void(CStateSection&)> spoil;
    std::size_t viewSize;
    const char* why;
};

void PrintTo(const HostileRow& row, std::ostream* out) {
    *out << row.name;
}

const HostileRow kHostileRows[] = {
    {"TooSmallForAnyFormat", nullptr, 100, "too small for any format"},
    {"TooSmallForItsVersion", nullptr, 2048, "too small for format version 2"},
    {"SizeFieldShort", [](CStateSection& s) { s.identity.sectionSize = 600; }, 0,
     "too small for format version 2"},
    {"FormatOneTooSmall",
     [](CStateSection& s) {
         s.identity.formatVersion = 1;
         s.identity.sectionSize = 600;
     },
     0, "too small for format version 1"},
    {"OriginUnknown", [](CStateSection& s) { s.identity.settingOrigins[2] = 4; }, 0,
     "the origin of serve_stale is 4"},
    {"VersionZero", [](CStateSection& s) { s.identity.formatVersion = 0; }, 0,
     "format version 0 is not one"},
    {"VersionFromTheFuture", [](CStateSection& s) { s.identity.formatVersion = 99; }, 0,
     "format version 99 is not one"},
    {"WidthSeven", [](CStateSection& s) { s.identity.width = 7; }, 0, "width 7 is neither"},
    {"AnotherPid", [](CStateSection& s) { s.identity.processId += 1; }, 0, "it names process"},
    {"OtherSlotCount", [](CStateSection& s) { s.identity.slotCount = 5; }, 0, "5 counter slots"},
    {"ImageUnterminated",
     [](CStateSection& s) {
         for (wchar_t& c : s.identity.imageName) {
             c = L'x';
         }
     },
     0, "no terminating zero"},
};

class LiveStateHostile : public testing::TestWithParam<HostileRow> {};

TEST_P(LiveStateHostile, IsReportedUnreadable) {
    const HostileRow& row = GetParam();
    CLiveRig rig;
    if (row.spoil) {
        row.spoil(*rig.block);
    }
    const std::size_t size = row.viewSize != 0 ? row.viewSize : sizeof(CStateSection);
    const live_stat::process_state state =
        live_stat::read_section(rig.block.get(), size, ::GetCurrentProcessId(), 0);
    EXPECT_NE(state.unreadable.find(row.why), std::string::npos) << state.unreadable;
    EXPECT_EQ(state.pid, ::GetCurrentProcessId());
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStateHostile, testing::ValuesIn(kHostileRows),
                         [](const testing::TestParamInfo<HostileRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(LiveStateHostile, AnImageOfExactlyTheLongestLengthReads) {
    CLiveRig rig;
    for (std::uint32_t i = 0; i < live_state::IMAGE_NAME_CHARS; ++i) {
        rig.block->identity.imageName[i] = L'a';
    }
    rig.block->identity.imageName[live_state::IMAGE_NAME_CHARS] = L'\0';
    const live_stat::process_state state = rig.Read();
    EXPECT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.image.size(), live_state::IMAGE_NAME_CHARS);
}

// Format 2 says where each setting came from; a section of format 1, whose bytes there were
// reserved and zero, reads as before, without them.
TEST(LiveStateOrigins, FormatTwoShowsThemAndFormatOneReadsWithout) {
    CLiveRig rig;
    const std::uint8_t origins[] = {live_state::ORIGIN_MACHINE, live_state::ORIGIN_DEFAULT,
                                    live_state::ORIGIN_PROGRAM, live_state::ORIGIN_ENVIRONMENT};
    std::memcpy(rig.block->identity.settingOrigins, origins, sizeof(origins));
    live_stat::process_state state = rig.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.format_version, 2u);
    ASSERT_TRUE(state.has_origins);
    EXPECT_EQ(state.origins[live_state::SETTING_SERVE_STALE_SECONDS], live_state::ORIGIN_PROGRAM);
    std::string jsonl = live_stat::format_jsonl(state);
    EXPECT_NE(jsonl.find("\"origins\":{\"gate_all\":\"machine\",\"gate_reverse\":\"default\","
                         "\"serve_stale\":\"program\",\"live_state\":\"environment\"}}"),
              std::string::npos)
        << jsonl;
    std::string text = live_stat::format_process_text(state);
    EXPECT_NE(text.find("\n  settings from: gate_all=machine gate_reverse=default "
                        "serve_stale=program live_state=environment\n"),
              std::string::npos)
        << text;

    rig.block->identity.formatVersion = 1;
    std::memset(rig.block->identity.settingOrigins, 0, sizeof(origins));
    state = rig.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.format_version, 1u);
    EXPECT_FALSE(state.has_origins);
    jsonl = live_stat::format_jsonl(state);
    EXPECT_EQ(jsonl.find("origins"), std::string::npos) << jsonl;
    EXPECT_NE(jsonl.find("\"settings\":{\"gate_all\":false,\"serve_stale_seconds\":0}"),
              std::string::npos)
        << jsonl;
    text = live_stat::format_process_text(state);
    EXPECT_EQ(text.find("settings from"), std::string::npos) << text;
    EXPECT_NE(text.find("  settings: gate_all=off serve_stale=off\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// dnsgate-stat's command line: what it runs, or the one line it complains with.
struct OptionsRow {
    const char* name;
    std::vector<const char*> args;
    live_stat::parse_outcome outcome;
    const char* complaint;  // a part of it, for bad usage
    DWORD pid;
    DWORD watch;
};

void PrintTo(const OptionsRow& row, std::ostream* out) {
    *out << row.name;
}

const OptionsRow kOptionsRows[] = {
    {"Nothing", {}, live_stat::parse_outcome::run, "", 0, 0},
    {"Help", {"/?"}, live_stat::parse_outcome::help, "", 0, 0},
    {"Version", {"--version"}, live_stat::parse_outcome::version, "", 0, 0},
    {"HelpLater", {"--pid", "5", "--help"}, live_stat::parse_outcome::bad_usage, "--help", 5, 0},
    {"Pid", {"--pid", "1234"}, live_stat::parse_outcome::run, "", 1234, 0},
    {"PidMissing",
     {"--pid"},
     live_stat::parse_outcome::bad_usage,
     "--pid needs a process id",
     0,
     0},
    {"PidZero", {"--pid", "0"}, live_stat::parse_outcome::bad_usage, "not '0'", 0, 0},
    {"WatchDefault", {"--watch"}, live_stat::parse_outcome::run, "", 0, 2},
    {"WatchSeconds", {"--watch", "30", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 30},
    {"WatchThenOption", {"--watch", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 2},
    {"WatchTooLong", {"--watch", "3601"}, live_stat::parse_outcome::bad_usage, "1 to 3600", 0, 2},
    {"FormatUnknown", {"--format", "xml"}, live_stat::parse_outcome::bad_usage, "not 'xml'", 0, 0},
    {"UnknownOption", {"--all"}, live_stat::parse_outcome::bad_usage, "unknown option --all", 0, 0},
};

class StatOptions : public testing::TestWithParam<OptionsRow> {};

TEST_P(StatOptions, ReadAsTheRowSays) {
    const OptionsRow& row = GetParam();
    std::vector<char*> argv{const_cast<char*>("dnsgate-stat.exe")};
    for (const char* arg : row.args) {
        argv.push_back(const_cast<char*>(arg));
    }
    live_stat::options parsed;
    std::string complaint;
    EXPECT_EQ(
        live_stat::parse_options(static_cast<int>(argv.size()), argv.data(), &parsed, &complaint),
        row.outcome);
    EXPECT_NE(complaint.find(row.complaint), std::string::npos) << complaint;
    if (row.outcome == live_stat::parse_outcome::run) {
        EXPECT_EQ(parsed.pid, row.pid);
        EXPECT_EQ(parsed.watch_seconds, row.watch);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StatOptions, testing::ValuesIn(kOptionsRows),
                         [](const testing::TestParamInfo<OptionsRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(StatOptions, FormatsAreNamed) {
    const char* names[] = {"text", "csv", "jsonl", "prometheus"};
    const live_stat::output_format formats[] = {
        live_stat::output_format::text, live_stat::output_format::csv,
        live_stat::output_format::jsonl, live_stat::output_format::prometheus};
    for (int i = 0; i < 4; ++i) {
        char* argv[] = {const_cast<char*>("dnsgate-stat.exe"), const_cast<char*>("--format"),
                        const_cast<char*>(names[i])};
        live_stat::options parsed;
        std::string complaint;
        ASSERT_EQ(live_stat::parse_options(3, argv, &parsed, &complaint),
                  live_stat::parse_outcome::run);
        EXPECT_EQ(parsed.format, formats[i]) << names[i];
    }
}

}  // namespace
