// getaddrinfo, GetAddrInfoW and the synchronous GetAddrInfoExW through the gate, over fakes of
// the real functions on the gate's scripted clock. One gate serves them and gethostbyname.

#include "AddrInfoCalls.h"

#include "support/GateFakes.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

namespace {

using test_dns::CGateRig;
using test_dns::g_host;
using test_dns::SlowNotFound;

constexpr DWORD START = 3000000;
constexpr DWORD CALLER_ERROR = 0x0000BEEF;

// What the fake real function does on its next call.
struct CAddrPlan {
    INT code = 0;
    DWORD durationMs = 0;
    bool fault = false;
    DWORD lastError = 0;  // left by a faulting call
};

ADDRINFOA g_infoA{};
ADDRINFOW g_infoW{};
ADDRINFOEXW g_infoExW{};

struct CFakeAddrInfo {
    test_dns::CScriptedClock* clock = nullptr;
    CAddrPlan plan;
    int calls = 0;

    template <class Result>
    INT Run(Result** result, Result* success) {
        ++calls;
        clock->Advance(plan.durationMs);
        if (plan.fault) {
            ::SetLastError(plan.lastError);
            *static_cast<volatile int*>(nullptr) = 1;
        }
        if (result != nullptr) {
            *result = plan.code == 0 ? success : nullptr;
        }
        ::SetLastError(static_cast<DWORD>(plan.code));
        return plan.code;
    }
};

CFakeAddrInfo g_fake;

INT WSAAPI FakeGetAddrInfo(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA* result) {
    return g_fake.Run(result, &g_infoA);
}
INT WSAAPI FakeGetAddrInfoW(PCWSTR, PCWSTR, const ADDRINFOW*, PADDRINFOW* result) {
    return g_fake.Run(result, &g_infoW);
}
INT WSAAPI FakeGetAddrInfoExW(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*,
                              PADDRINFOEXW* result, timeval*, LPOVERLAPPED,
                              LPLOOKUPSERVICE_COMPLETION_ROUTINE, LPHANDLE) {
    return g_fake.Run(result, &g_infoExW);
}

std::wstring Widen(const char* text) {
    return text == nullptr ? std::wstring() : std::wstring(text, text + std::strlen(text));
}

// One entry, called the same way whatever its shape: the node (null allowed), the hints'
// flags, and whether the result came back as the fake's success.
struct CEntry {
    const char* name;
    INT (*call)(CDnsCenter& gate, const char* node, int flags, bool* gotSuccess, bool* gotNull);
};

void PrintTo(const CEntry& entry, std::ostream* out) {
    *out << entry.name;
}

INT CallA(CDnsCenter& gate, const char* node, int flags, bool* gotSuccess, bool* gotNull) {
    ADDRINFOA hints{};
    hints.ai_flags = flags;
    PADDRINFOA result = reinterpret_cast<PADDRINFOA>(0x1);
    const INT code = GateGetAddrInfo(gate, &FakeGetAddrInfo, node, "80", &hints, &result);
    *gotSuccess = result == &g_infoA;
    *gotNull = result == nullptr;
    return code;
}
INT CallW(CDnsCenter& gate, const char* node, int flags, bool* gotSuccess, bool* gotNull) {
    ADDRINFOW hints{};
    hints.ai_flags = flags;
    PADDRINFOW result = reinterpret_cast<PADDRINFOW>(0x1);
    const std::wstring wide = Widen(node);
    const INT code = GateGetAddrInfoW(gate, &FakeGetAddrInfoW, node ? wide.c_str() : nullptr, L"80",
                                      &hints, &result);
    *gotSuccess = result == &g_infoW;
    *gotNull = result == nullptr;
    return code;
}
INT CallExW(CDnsCenter& gate, const char* node, int flags, bool* gotSuccess, bool* gotNull) {
    ADDRINFOEXW hints{};
    hints.ai_flags = flags;
    PADDRINFOEXW result = reinterpret_cast<PADDRINFOEXW>(0x1);
    const std::wstring wide = Widen(node);
    const INT code =
        GateGetAddrInfoExW(gate, &FakeGetAddrInfoExW, node ? wide.c_str() : nullptr, L"80", NS_ALL,
                           nullptr, &hints, &result, nullptr, nullptr, nullptr, nullptr);
    *gotSuccess = result == &g_infoExW;
    *gotNull = result == nullptr;
    return code;
}

const CEntry ENTRIES[] = {
    {"getaddrinfo", &CallA}, {"GetAddrInfoW", &CallW}, {"GetAddrInfoExW", &CallExW}};

// Each entry with a null result pointer, for a name.
struct CNullResultEntry {
    const char* name;
    INT (*call)(CDnsCenter& gate);
};

void PrintTo(const CNullResultEntry& entry, std::ostream* out) {
    *out << entry.name;
}

const CNullResultEntry NULL_RESULT_ENTRIES[] = {
    {"getaddrinfo",
     [](CDnsCenter& gate) {
         return GateGetAddrInfo(gate, &FakeGetAddrInfo, "host.example", "80", nullptr, nullptr);
     }},
    {"GetAddrInfoW",
     [](CDnsCenter& gate) {
         return GateGetAddrInfoW(gate, &FakeGetAddrInfoW, L"host.example", L"80", nullptr, nullptr);
     }},
    {"GetAddrInfoExW",
     [](CDnsCenter& gate) {
         return GateGetAddrInfoExW(gate, &FakeGetAddrInfoExW, L"host.example", L"80", NS_ALL,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
};

// A rig in a streak started by gethostbyname: one slow failure ending at START + 6000, so
// the window of level 1 ends at START + 22000.
struct CStreakRig {
    CStreakRig() : rig(START) {
        g_fake = CFakeAddrInfo{};
        g_fake.clock = &rig.clock;
        rig.resolver.Push(SlowNotFound(6000));
        rig.Lookup();
    }
    static constexpr DWORD FAIL_END = START + 6000;
    static constexpr DWORD WINDOW_END = FAIL_END + 16000;

    CGateRig rig;
};

// --- the probe's outcome, per entry -----------------------------------------------------

enum class EStreak { Ends, Prolonged, Unchanged };

struct COutcomeRow {
    const char* name;
    CAddrPlan plan;
    INT expectedCode;
    EStreak streak;
};

void PrintTo(const COutcomeRow& row, std::ostream* out) {
    *out << row.name;
}

const COutcomeRow OUTCOME_ROWS[] = {
    {"Success", {0, 300}, 0, EStreak::Ends},
    {"NoNameAt5001", {11001, 5001}, 11001, EStreak::Prolonged},
    {"NoDataAt5001", {11004, 5001}, 11004, EStreak::Prolonged},
    {"NoNameAt5000", {11001, 5000}, 11001, EStreak::Ends},
    {"TryAgainSlow", {11002, 9000}, 11002, EStreak::Ends},
    {"FailSlow", {11003, 9000}, 11003, EStreak::Ends},
    {"BadFlagsSlow", {10022, 9000}, 10022, EStreak::Unchanged},
    {"FamilySlow", {10047, 9000}, 10047, EStreak::Unchanged},
    {"SocketTypeFast", {10044, 0}, 10044, EStreak::Unchanged},
    {"ServiceFast", {10109, 0}, 10109, EStreak::Unchanged},
    {"MemorySlow", {8, 9000}, 8, EStreak::Unchanged},
    {"FaultFast", {0, 0, true, 0}, 11003, EStreak::Ends},
    {"FaultSlowWithNoName", {0, 7000, true, 11001}, 11003, EStreak::Prolonged},
};

class AddrInfoOutcome : public ::testing::TestWithParam<std::tuple<CEntry, COutcomeRow>> {};

TEST_P(AddrInfoOutcome, ProbeOutcomeDecidesTheStreak) {
    const auto& [entry, row] = GetParam();
    CStreakRig streak;
    CGateRig& rig = streak.rig;
    rig.clock.Set(CStreakRig::WINDOW_END);
    g_fake.plan = row.plan;

    ::SetLastError(CALLER_ERROR);
    bool gotSuccess = false;
    bool gotNull = false;
    const INT code = entry.call(rig.gate, "host.example", 0, &gotSuccess, &gotNull);
    const DWORD error = ::GetLastError();

    EXPECT_EQ(code, row.expectedCode);
    EXPECT_EQ(g_fake.calls, 1);
    if (row.expectedCode == 0) {
        EXPECT_TRUE(gotSuccess);
    } else {
        EXPECT_TRUE(gotNull);
        EXPECT_EQ(error, static_cast<DWORD>(row.expectedCode));
    }
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    switch (row.streak) {
        case EStreak::Ends:
            EXPECT_EQ(rig.gate.SlowFailCount(), 0);
            break;
        case EStreak::Prolonged:
            EXPECT_EQ(rig.gate.SlowFailCount(), 2);
            EXPECT_EQ(rig.gate.LastSlowFailTick(), CStreakRig::WINDOW_END + row.plan.durationMs);
            break;
        case EStreak::Unchanged:
            EXPECT_EQ(rig.gate.SlowFailCount(), 1);
            EXPECT_EQ(rig.gate.LastSlowFailTick(), CStreakRig::FAIL_END);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AddrInfoOutcome,
                         ::testing::Combine(::testing::ValuesIn(ENTRIES),
                                            ::testing::ValuesIn(OUTCOME_ROWS)),
                         test_support::ROW_NAME);

// --- inside the refusal window ----------------------------------------------------------

// Nodes that never reach the name service pass straight through even now, uncounted; names
// are refused with "try again".
struct CNodeRow {
    const char* name;
    const char* node;
    int flags;
    bool gated;
};

void PrintTo(const CNodeRow& row, std::ostream* out) {
    *out << row.name;
}

const CNodeRow NODE_ROWS[] = {
    {"Name", "host.example", 0, true},
    {"HexLookingName", "cafe", 0, true},
    {"FiveParts", "1.2.3.4.5", 0, true},
    {"Empty", "", 0, false},
    {"Ipv4", "127.0.0.1", 0, false},
    {"Ipv4Short", "127.1", 0, false},
    {"Ipv4Hex", "0x7f000001", 0, false},
    {"Ipv6Loopback", "::1", 0, false},
    {"Ipv6Scoped", "fe80::1%1", 0, false},
    // Told apart by their characters before any parse: letters past f, colons, upper case.
    {"Ipv6ScopeName", "fe80::1%eth0", 0, false},
    {"Ipv6Upper", "FE80::1", 0, false},
    {"Ipv4HexUpper", "0X7F000001", 0, false},
    {"NameWithAColon", "host.example:80", 0, true},
    {"NullNode", nullptr, AI_PASSIVE, false},
    {"NumericHostFlag", "host.example", AI_NUMERICHOST, false},
};

class AddrInfoInWindow : public ::testing::TestWithParam<std::tuple<CEntry, CNodeRow>> {};

TEST_P(AddrInfoInWindow, NamesRefusedLiteralsPass) {
    const auto& [entry, row] = GetParam();
    CStreakRig streak;
    CGateRig& rig = streak.rig;
    rig.clock.Set(CStreakRig::WINDOW_END - 1);
    // Were it counted, this would prolong the streak.
    g_fake.plan = {11001, 6000};
    const LONG sleeps = rig.clock.Sleeps();

    ::SetLastError(CALLER_ERROR);
    bool gotSuccess = false;
    bool gotNull = false;
    const INT code = entry.call(rig.gate, row.node, row.flags, &gotSuccess, &gotNull);
    const DWORD error = ::GetLastError();

    EXPECT_TRUE(gotNull);
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), CStreakRig::FAIL_END);
    EXPECT_EQ(rig.gate.CompletionCounter(), -1);
    if (row.gated) {
        EXPECT_EQ(code, WSATRY_AGAIN);
        EXPECT_EQ(error, static_cast<DWORD>(WSATRY_AGAIN));
        EXPECT_EQ(g_fake.calls, 0);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    } else {
        EXPECT_EQ(code, 11001);
        EXPECT_EQ(g_fake.calls, 1);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AddrInfoInWindow,
                         ::testing::Combine(::testing::ValuesIn(ENTRIES),
                                            ::testing::ValuesIn(NODE_ROWS)),
                         test_support::ROW_NAME);

// A null result pointer is the real function's to answer: inside the window the call still
// reaches it, and outside a streak its slow failure starts none.
class AddrInfoNullResult : public ::testing::TestWithParam<CNullResultEntry> {};

TEST_P(AddrInfoNullResult, PassesToTheRealFunctionAndCountsNothing) {
    CStreakRig streak;
    CGateRig& rig = streak.rig;
    rig.clock.Set(CStreakRig::WINDOW_END - 1);
    g_fake.plan = {11001, 6000};
    const LONG sleeps = rig.clock.Sleeps();
    EXPECT_EQ(GetParam().call(rig.gate), 11001);
    EXPECT_EQ(g_fake.calls, 1);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), CStreakRig::FAIL_END);
    EXPECT_EQ(rig.gate.CompletionCounter(), -1);

    CGateRig fresh(START);
    g_fake = CFakeAddrInfo{};
    g_fake.clock = &fresh.clock;
    g_fake.plan = {11001, 6000};
    EXPECT_EQ(GetParam().call(fresh.gate), 11001);
    EXPECT_EQ(g_fake.calls, 1);
    EXPECT_EQ(fresh.gate.SlowFailCount(), 0);
    EXPECT_EQ(fresh.gate.ActiveLookups(), 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, AddrInfoNullResult, ::testing::ValuesIn(NULL_RESULT_ENTRIES),
                         test_support::ROW_NAME);

void WINAPI NoCompletion(DWORD, DWORD, LPWSAOVERLAPPED) {}

// The asynchronous form returns at once and finishes on a thread of ws2_32's: never held back.
TEST(AddrInfo, AsynchronousGetAddrInfoExWPassesInsideTheWindow) {
    CStreakRig streak;
    CGateRig& rig = streak.rig;
    rig.clock.Set(CStreakRig::WINDOW_END - 1);
    OVERLAPPED overlapped{};
    PADDRINFOEXW result = nullptr;
    EXPECT_EQ(GateGetAddrInfoExW(rig.gate, &FakeGetAddrInfoExW, L"host.example", nullptr, NS_ALL,
                                 nullptr, nullptr, &result, nullptr, &overlapped, nullptr, nullptr),
              0);
    EXPECT_EQ(GateGetAddrInfoExW(
                  rig.gate, &FakeGetAddrInfoExW, L"host.example", nullptr, NS_ALL, nullptr, nullptr,
                  &result, nullptr, nullptr,
                  reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&NoCompletion), nullptr),
              0);
    EXPECT_EQ(g_fake.calls, 2);
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.clock.Sleeps(), 0);
}

// One gate: a slow getaddrinfo failure starts the streak that refuses gethostbyname.
TEST(AddrInfo, SlowFailureStartsTheStreakForEveryEntry) {
    CGateRig rig(START);
    g_fake = CFakeAddrInfo{};
    g_fake.clock = &rig.clock;
    g_fake.plan = {11001, 6000};
    PADDRINFOA result = nullptr;
    ASSERT_EQ(
        GateGetAddrInfo(rig.gate, &FakeGetAddrInfo, "host.example", nullptr, nullptr, &result),
        11001);
    ASSERT_EQ(rig.gate.SlowFailCount(), 1);

    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    EXPECT_EQ(rig.resolver.Calls(), 0);
    // gethostbyname's success ends it for getaddrinfo too.
    rig.clock.Set(START + 6000 + 16000);
    EXPECT_EQ(rig.Lookup(), &g_host);
    g_fake.plan = {};
    EXPECT_EQ(
        GateGetAddrInfo(rig.gate, &FakeGetAddrInfo, "host.example", nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, &g_infoA);
}

}  // namespace
