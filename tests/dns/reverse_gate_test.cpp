// gethostbyaddr, getnameinfo and GetNameInfoW through the reverse gate, over fakes of the real
// functions on the gate's scripted clock; the reverse gate is a second gate of the forward
// gate's class, and the two keep their streaks, windows and in-flight limits apart.

#include "HostByNameCall.h"
#include "ReverseCalls.h"

#include "reverse_fakes.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using namespace test_reverse;

const CAddress GATED_V4 = Ipv4(192, 0, 2, 7);
constexpr const char* GATED_V4_NUMERIC = "192.0.2.7";

// A rig whose reverse gate is in a streak: one slow gethostbyaddr failure ending at
// FAIL_END, so the window of level 1 ends at WINDOW_END.
struct CReverseStreakRig {
    explicit CReverseStreakRig(const wchar_t* serveStale = nullptr) : rig(serveStale) {
        g_reverse.plan = {WSAHOST_NOT_FOUND, 6000};
        CallHostByAddr(rig, Ipv4(192, 0, 2, 99), 0, 0);
        g_reverse.plan = {};
        g_reverse.flags.clear();
        g_reverse.lookups = 0;
    }
    static constexpr DWORD FAIL_END = CReverseRig::START + 6000;
    static constexpr DWORD WINDOW_END = FAIL_END + 16000;

    CReverseRig rig;
};

// --- the probe's outcome, per entry -------------------------------------------------------

enum class EStreak { Ends, Prolonged, Unchanged };

struct COutcomeRow {
    const char* name;
    CReversePlan plan;
    // What a name-info caller gets with NI_NAMEREQD, and without it (0: the numeric form).
    INT nameRequired;
    INT plain;
    EStreak streak;
};

void PrintTo(const COutcomeRow& row, std::ostream* out) {
    *out << row.name;
}

const COutcomeRow OUTCOME_ROWS[] = {
    {"Success", {0, 300}, 0, 0, EStreak::Ends},
    {"NoNameAt5001", {11001, 5001}, 11001, 0, EStreak::Prolonged},
    {"NoDataAt5001", {11004, 5001}, 11004, 0, EStreak::Prolonged},
    {"NoNameAt5000", {11001, 5000}, 11001, 0, EStreak::Ends},
    {"TryAgainSlow", {11002, 9000}, 11002, 0, EStreak::Ends},
    {"FamilySlow", {10047, 9000}, 10047, 10047, EStreak::Unchanged},
    {"FaultSlowWithNoName", {0, 7000, true, 11001}, 11003, 11003, EStreak::Prolonged},
    {"FaultFast", {0, 0, true, 0}, 11003, 11003, EStreak::Ends},
};

class ReverseOutcome : public ::testing::TestWithParam<std::tuple<CReverseEntry, COutcomeRow>> {};

TEST_P(ReverseOutcome, ProbeOutcomeDecidesTheReverseStreak) {
    const auto& [entry, row] = GetParam();
    CReverseStreakRig streak;
    CReverseRig& rig = streak.rig;
    rig.clock.Set(CReverseStreakRig::WINDOW_END);
    g_reverse.plan = row.plan;

    const CReverseResult result = Call(entry, rig, GATED_V4);

    EXPECT_EQ(g_reverse.lookups, 1);
    if (!entry.nameInfo) {
        EXPECT_EQ(result.answered, row.plan.code == 0 && !row.plan.fault);
        if (!result.answered) {
            // The real call's value, also when it faulted.
            EXPECT_EQ(result.lastError,
                      row.plan.fault ? row.plan.lastError : static_cast<DWORD>(row.plan.code));
        } else {
            EXPECT_EQ(result.host, FAKE_NAME);
        }
    } else {
        // The name is always asked for, so that a missing one reads as a failure.
        ASSERT_FALSE(g_reverse.flags.empty());
        EXPECT_NE(g_reverse.flags[0] & NI_NAMEREQD, 0);
        const INT expected = (entry.flags & NI_NAMEREQD) != 0 ? row.nameRequired : row.plain;
        EXPECT_EQ(result.code, expected);
        const bool numeric = expected == 0 && row.plan.code != 0;
        if (expected == 0) {
            EXPECT_EQ(result.host, numeric ? GATED_V4_NUMERIC : FAKE_NAME);
            EXPECT_EQ(result.service, FAKE_SERVICE);
        }
        // The numeric form comes from a second real call, without NI_NAMEREQD.
        ASSERT_EQ(g_reverse.flags.size(), numeric ? 2u : 1u);
        if (numeric) {
            EXPECT_EQ(g_reverse.flags[1], NI_NUMERICHOST);
        }
        if (expected == 11003) {
            EXPECT_EQ(result.lastError, 11003u);
        }
    }
    EXPECT_EQ(rig.reverse.ActiveLookups(), 0);
    switch (row.streak) {
        case EStreak::Ends:
            EXPECT_EQ(rig.reverse.SlowFailCount(), 0);
            break;
        case EStreak::Prolonged:
            EXPECT_EQ(rig.reverse.SlowFailCount(), 2);
            EXPECT_EQ(rig.reverse.LastSlowFailTick(),
                      CReverseStreakRig::WINDOW_END + row.plan.durationMs);
            break;
        case EStreak::Unchanged:
            EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
            EXPECT_EQ(rig.reverse.LastSlowFailTick(), CReverseStreakRig::FAIL_END);
            break;
    }
    // Nothing of it reaches the forward gate.
    EXPECT_EQ(rig.forward.SlowFailCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReverseOutcome,
                         ::testing::Combine(::testing::ValuesIn(REVERSE_ENTRIES),
                                            ::testing::ValuesIn(OUTCOME_ROWS)),
                         test_support::ROW_NAME);

// --- inside the refusal window ------------------------------------------------------------

struct CAddressRow {
    const char* name;
    CAddress address;
    bool gated;
};

void PrintTo(const CAddressRow& row, std::ostream* out) {
    *out << row.name;
}

const CAddressRow ADDRESS_ROWS[] = {
    {"Ipv4", GATED_V4, true},
    {"Ipv4PrivateRange", Ipv4(10, 1, 2, 3), true},
    {"Ipv6", Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), true},
    {"Ipv4Mapped", Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}), true},
    {"Ipv4Loopback", Ipv4(127, 0, 0, 1), false},
    {"Ipv4LoopbackRange", Ipv4(127, 5, 6, 7), false},
    {"Ipv6Loopback", Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
    {"Ipv4MappedLoopback", Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), false},
};

class ReverseInWindow : public ::testing::TestWithParam<std::tuple<CReverseEntry, CAddressRow>> {};

TEST_P(ReverseInWindow, AddressesRefusedLoopbackPasses) {
    const auto& [entry, row] = GetParam();
    CReverseStreakRig streak;
    CReverseRig& rig = streak.rig;
    rig.clock.Set(CReverseStreakRig::WINDOW_END - 1);
    // Were it counted, this would prolong the streak.
    g_reverse.plan = {11001, 6000};
    const LONG sleeps = rig.clock.Sleeps();

    const CReverseResult result = Call(entry, rig, row.address);

    EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
    EXPECT_EQ(rig.reverse.LastSlowFailTick(), CReverseStreakRig::FAIL_END);
    if (!row.gated) {
        EXPECT_EQ(g_reverse.lookups, 1);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps);
        return;
    }
    EXPECT_EQ(g_reverse.lookups, 0);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    if (!entry.nameInfo) {
        // As gethostbyname: null, and the caller's last-error value as it was.
        EXPECT_FALSE(result.answered);
        EXPECT_EQ(result.lastError, CALLER_ERROR);
    } else if ((entry.flags & NI_NAMEREQD) != 0) {
        EXPECT_EQ(result.code, WSATRY_AGAIN);
        EXPECT_EQ(result.lastError, static_cast<DWORD>(WSATRY_AGAIN));
        EXPECT_TRUE(g_reverse.flags.empty());
    } else {
        // The numeric form, from one numeric call; the service as asked.
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.host, NumericForm(row.address.Get()));
        EXPECT_EQ(result.service, FAKE_SERVICE);
        ASSERT_EQ(g_reverse.flags.size(), 1u);
        EXPECT_EQ(g_reverse.flags[0], NI_NUMERICHOST);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReverseInWindow,
                         ::testing::Combine(::testing::ValuesIn(REVERSE_ENTRIES),
                                            ::testing::ValuesIn(ADDRESS_ROWS)),
                         test_support::ROW_NAME);

// The service part of a refused call follows the caller's own flags.
TEST(ReverseGate, RefusedNumericAnswerKeepsTheCallersServiceFlags) {
    CReverseStreakRig streak;
    CReverseRig& rig = streak.rig;
    rig.clock.Set(CReverseStreakRig::WINDOW_END - 1);
    const CReverseResult result = CallNameInfo(rig, GATED_V4, NI_NUMERICSERV | NI_DGRAM, 64);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.service, FAKE_NUMERIC_SERVICE);
    ASSERT_EQ(g_reverse.flags.size(), 1u);
    EXPECT_EQ(g_reverse.flags[0], NI_NUMERICSERV | NI_DGRAM | NI_NUMERICHOST);
}

// --- never gated: wrong arguments and the numeric flag, inside the window -----------------

struct CArgumentRow {
    const char* name;
    bool nameInfo;  // which shape the row calls
    CAddress address;
    int addressLengthChange;  // added to the address's length
    int family;               // 0: the address's own
    INT flags;
    DWORD hostLength;
    bool nullAddress;
};

void PrintTo(const CArgumentRow& row, std::ostream* out) {
    *out << row.name;
}

const CArgumentRow ARGUMENT_ROWS[] = {
    {"NameInfoNumericHostFlag", true, GATED_V4, 0, 0, NI_NUMERICHOST, 64, false},
    {"NameInfoNumericHostAndNameRequired", true, GATED_V4, 0, 0, NI_NUMERICHOST | NI_NAMEREQD, 64,
     false},
    {"NameInfoNoHostBuffer", true, GATED_V4, 0, 0, 0, 0, false},
    {"NameInfoShortIpv4Length", true, GATED_V4, -1, 0, 0, 64, false},
    {"NameInfoShortIpv6Length", true, Ipv6({0x20, 0x01}), -1, 0, 0, 64, false},
    {"NameInfoOtherFamily", true, GATED_V4, 0, AF_APPLETALK, 0, 64, false},
    {"NameInfoNullAddress", true, GATED_V4, 0, 0, 0, 64, true},
    {"HostByAddrShortLength", false, GATED_V4, -1, 0, 0, 0, false},
    {"HostByAddrLongLength", false, GATED_V4, 1, 0, 0, 0, false},
    {"HostByAddrIpv4LengthForIpv6", false, Ipv6({0x20, 0x01}), -12, 0, 0, 0, false},
    {"HostByAddrOtherType", false, GATED_V4, 0, AF_UNIX, 0, 0, false},
    {"HostByAddrNullAddress", false, GATED_V4, 0, 0, 0, 0, true},
};

class ReverseArguments : public ::testing::TestWithParam<CArgumentRow> {};

int g_lastType = 0;
hostent* WSAAPI RecordingGetHostByAddr(const char*, int, int type) {
    g_lastType = type;
    ++g_reverse.lookups;
    g_reverse.clock->Advance(6000);
    ::SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
}
INT WSAAPI RecordingGetNameInfo(const sockaddr*, socklen_t, PCHAR, DWORD, PCHAR, DWORD, INT flags) {
    g_reverse.flags.push_back(flags);
    ++g_reverse.lookups;
    g_reverse.clock->Advance(6000);
    return WSAHOST_NOT_FOUND;
}

TEST_P(ReverseArguments, PassStraightToTheRealFunctionUncounted) {
    const CArgumentRow& row = GetParam();
    CReverseStreakRig streak;
    CReverseRig& rig = streak.rig;
    rig.clock.Set(CReverseStreakRig::WINDOW_END - 1);
    const LONG sleeps = rig.clock.Sleeps();
    CAddress address = row.address;
    if (row.family != 0) {
        address.storage.ss_family = static_cast<ADDRESS_FAMILY>(row.family);
    }
    if (row.nameInfo) {
        char host[64] = {};
        char service[32] = {};
        const socklen_t length = address.length + row.addressLengthChange;
        const INT code = GateGetNameInfo(rig.reverse, rig.stale, &RecordingGetNameInfo,
                                         row.nullAddress ? nullptr : address.Get(), length,
                                         row.hostLength == 0 ? nullptr : host, row.hostLength,
                                         service, sizeof service, row.flags);
        EXPECT_EQ(code, WSAHOST_NOT_FOUND);
        ASSERT_EQ(g_reverse.flags.size(), 1u);
        // Untouched: neither NI_NAMEREQD added nor a second call.
        EXPECT_EQ(g_reverse.flags[0], row.flags);
    } else {
        const int length = address.ByteCount() + row.addressLengthChange;
        EXPECT_EQ(GateGetHostByAddr(rig.reverse, rig.stale, &RecordingGetHostByAddr,
                                    row.nullAddress ? nullptr : address.Bytes(), length,
                                    address.Family()),
                  nullptr);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
        EXPECT_EQ(g_lastType, address.Family());
    }
    EXPECT_EQ(g_reverse.lookups, 1);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    // Slow as it was, it neither ends nor prolongs the streak.
    EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
    EXPECT_EQ(rig.reverse.LastSlowFailTick(), CReverseStreakRig::FAIL_END);
    EXPECT_EQ(rig.reverse.CompletionCounter(), -1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReverseArguments, ::testing::ValuesIn(ARGUMENT_ROWS),
                         test_support::ROW_NAME);

// --- the two gates apart --------------------------------------------------------------------

TEST(ReverseGate, SlowReverseFailureLeavesForwardLookupsAlone) {
    CReverseStreakRig streak;
    CReverseRig& rig = streak.rig;
    ASSERT_EQ(rig.reverse.SlowFailCount(), 1);
    rig.clock.Set(CReverseStreakRig::FAIL_END + 1000);
    EXPECT_EQ(GateGetHostByName(rig.forward, rig.resolver.Real(), "host.example"),
              &test_dns::g_host);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.forward.SlowFailCount(), 0);
    // ... and the forward success does not end the reverse streak.
    EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
    EXPECT_FALSE(CallHostByAddr(rig, GATED_V4, 0, 0).answered);
    EXPECT_EQ(g_reverse.lookups, 0);
}

TEST(ReverseGate, SlowForwardFailureLeavesReverseLookupsAlone) {
    CReverseRig rig;
    rig.resolver.Push(test_dns::SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(rig.forward, rig.resolver.Real(), "host.example"), nullptr);
    ASSERT_EQ(rig.forward.SlowFailCount(), 1);
    rig.clock.Advance(1000);
    for (const CReverseEntry& entry : REVERSE_ENTRIES) {
        const CReverseResult result = Call(entry, rig, GATED_V4);
        EXPECT_TRUE(result.answered) << entry.name;
        EXPECT_EQ(result.host, FAKE_NAME) << entry.name;
    }
    EXPECT_EQ(g_reverse.lookups, 5);
    EXPECT_EQ(rig.reverse.SlowFailCount(), 0);
    EXPECT_EQ(rig.forward.SlowFailCount(), 1);
    EXPECT_EQ(GateGetHostByName(rig.forward, rig.resolver.Real(), "host.example"), nullptr);
}

// Two forward lookups in flight hold back a third forward one, not a reverse one.
TEST(ReverseGate, InFlightLimitsAreApart) {
    CReverseRig rig;
    const int first = rig.resolver.Push(test_dns::Held(test_dns::Success()));
    const int second = rig.resolver.Push(test_dns::Held(test_dns::Success()));
    test_support::CThread one(
        [&] { GateGetHostByName(rig.forward, rig.resolver.Real(), "one.example"); });
    test_support::CThread two(
        [&] { GateGetHostByName(rig.forward, rig.resolver.Real(), "two.example"); });
    ASSERT_TRUE(test_support::WaitUntil([&] { return rig.forward.ActiveLookups() == 2; }));
    const LONG sleeps = rig.clock.Sleeps();

    const CReverseResult result = CallNameInfo(rig, GATED_V4, NI_NAMEREQD, 64);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    EXPECT_EQ(rig.reverse.ActiveLookups(), 0);
    rig.resolver.Release(first);
    rig.resolver.Release(second);
}

// IPv6 addresses start a streak as IPv4 ones do, and the streak covers both.
TEST(ReverseGate, Ipv6SlowFailureStartsTheStreak) {
    CReverseRig rig;
    g_reverse.plan = {11001, 6000};
    const CAddress v6 = Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    EXPECT_EQ(CallNameInfo(rig, v6, NI_NAMEREQD, 64).code, 11001);
    EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
    rig.clock.Advance(1000);
    EXPECT_EQ(CallNameInfo(rig, GATED_V4, NI_NAMEREQD, 64).code, WSATRY_AGAIN);
    EXPECT_EQ(g_reverse.lookups, 1);
}

}  // namespace
