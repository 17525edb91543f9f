// Stale answers for getaddrinfo and GetAddrInfoW through the gate: successes remembered,
// refusals answered by the real function from the first remembered address.

#include "AddrInfoCalls.h"
#include "HostByNameCall.h"

#include "dns/stale/StaleHostBuffer.h"
#include "stale_rig.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace {

using test_dns::Address;
using test_dns::CFakeResolver;
using test_dns::CScriptedClock;
using test_dns::CStaleSettingSource;

constexpr DWORD START = 7000000;
constexpr DWORD CALLER_ERROR = 0x0000BEEF;
constexpr INT REFUSED = 11002;

// The stand-in for the real getaddrinfo and GetAddrInfoW. A numeric host with
// AI_NUMERICHOST goes to the real function (no name service behind it); any other node is a
// name lookup: answered with KNOWN_ADDRESS, or failed slowly once `failing` is set.
struct CFakeNames {
    static inline CScriptedClock* clock = nullptr;
    static inline bool failing = false;
    static inline int nameCalls = 0;
    static inline int numericCalls = 0;
    static constexpr const char* KNOWN_ADDRESS = "10.20.30.40";

    static void Reset(CScriptedClock* scripted) {
        clock = scripted;
        failing = false;
        nameCalls = 0;
        numericCalls = 0;
    }

    static INT WSAAPI Narrow(PCSTR node, PCSTR service, const ADDRINFOA* hints,
                             PADDRINFOA* result) {
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
            ++numericCalls;
            return ::getaddrinfo(node, service, hints, result);
        }
        ++nameCalls;
        if (failing) {
            clock->Advance(6000);
            if (result != nullptr) {
                *result = nullptr;
            }
            ::SetLastError(WSAHOST_NOT_FOUND);
            return WSAHOST_NOT_FOUND;
        }
        ADDRINFOA numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        return ::getaddrinfo(KNOWN_ADDRESS, service, &numeric, result);
    }

    static INT WSAAPI Wide(PCWSTR node, PCWSTR service, const ADDRINFOW* hints,
                           PADDRINFOW* result) {
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
            ++numericCalls;
            return ::GetAddrInfoW(node, service, hints, result);
        }
        ++nameCalls;
        if (failing) {
            clock->Advance(6000);
            if (result != nullptr) {
                *result = nullptr;
            }
            ::SetLastError(WSAHOST_NOT_FOUND);
            return WSAHOST_NOT_FOUND;
        }
        ADDRINFOW numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        return ::GetAddrInfoW(L"10.20.30.40", service, &numeric, result);
    }
};

class StaleAddrInfoGate : public testing::TestWithParam<const wchar_t*>,
                          protected test_dns::CStaleGateRig {
protected:
    StaleAddrInfoGate() : CStaleGateRig(START, GetParam()) {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        CFakeNames::Reset(&clock);
    }
    ~StaleAddrInfoGate() override {
        CStaleHostBuffer::ReleaseForThisThread();
        if (started) {
            ::WSACleanup();
        }
    }

    bool StaleOn() const { return GetParam() != nullptr; }

    INT Lookup(PCSTR node, const ADDRINFOA* hints, PADDRINFOA* result) {
        *result = nullptr;
        return GateGetAddrInfo(gate, &CFakeNames::Narrow, node, "443", hints, result);
    }

    // A success of `known`, then a slow failure of another name that starts a streak.
    void AnswerThenSlowFailure(PCSTR known) {
        PADDRINFOA result = nullptr;
        ASSERT_EQ(Lookup(known, nullptr, &result), 0);
        ::freeaddrinfo(result);
        CFakeNames::failing = true;
        ASSERT_EQ(Lookup("failing.example.test", nullptr, &result), WSAHOST_NOT_FOUND);
        ASSERT_EQ(gate.SlowFailCount(), 1);
        clock.Advance(1000);
    }

    static void ExpectKnownAddress(const sockaddr* address) {
        ASSERT_NE(address, nullptr);
        ASSERT_EQ(address->sa_family, AF_INET);
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        EXPECT_EQ(in->sin_addr.S_un.S_addr, ::inet_addr(CFakeNames::KNOWN_ADDRESS));
        EXPECT_EQ(::ntohs(in->sin_port), 443);
    }

    bool started = false;
};

TEST_P(StaleAddrInfoGate, RefusalInTheWindowAnsweredFromTheFirstRememberedAddress) {
    ASSERT_TRUE(started);
    AnswerThenSlowFailure("api.example.test");
    const LONG sleeps = clock.Sleeps();
    const LONG completions = gate.CompletionCounter();
    const DWORD lastFail = gate.LastSlowFailTick();

    PADDRINFOA result = nullptr;
    const INT code = Lookup("API.example.test", nullptr, &result);
    EXPECT_EQ(CFakeNames::nameCalls, 2) << "no name lookup during the window";
    if (StaleOn()) {
        ASSERT_EQ(code, 0);
        ASSERT_NE(result, nullptr);
        ExpectKnownAddress(result->ai_addr);
        EXPECT_EQ(CFakeNames::numericCalls, 1);
        EXPECT_EQ(clock.Sleeps(), sleeps) << "a stale answer takes no pause";
        ::freeaddrinfo(result);
    } else {
        EXPECT_EQ(code, REFUSED);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(CFakeNames::numericCalls, 0);
        EXPECT_EQ(clock.Sleeps(), sleeps + 1);
    }
    EXPECT_EQ(gate.SlowFailCount(), 1);
    EXPECT_EQ(gate.LastSlowFailTick(), lastFail);
    EXPECT_EQ(gate.CompletionCounter(), completions);

    // A name never answered, and a family that cannot take the address, are refused.
    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(Lookup("never.example.test", nullptr, &result), REFUSED);
    EXPECT_EQ(result, nullptr);
    ADDRINFOA six{};
    six.ai_family = AF_INET6;
    EXPECT_EQ(Lookup("api.example.test", &six, &result), REFUSED);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(REFUSED));
}

// A stale list could carry only the address text as its canonical name, so a call that asks
// for one is refused as without stale answers, through either entry.
TEST_P(StaleAddrInfoGate, CanonicalNameIsNeverAnsweredStale) {
    ASSERT_TRUE(started);
    AnswerThenSlowFailure("api.example.test");
    const LONG sleeps = clock.Sleeps();

    ADDRINFOA canonical{};
    canonical.ai_flags = AI_CANONNAME;
    PADDRINFOA result = reinterpret_cast<PADDRINFOA>(0x1);
    EXPECT_EQ(
        GateGetAddrInfo(gate, &CFakeNames::Narrow, "api.example.test", "443", &canonical, &result),
        REFUSED);
    EXPECT_EQ(result, nullptr);
    ADDRINFOW canonicalW{};
    canonicalW.ai_flags = AI_CANONNAME;
    PADDRINFOW wide = reinterpret_cast<PADDRINFOW>(0x1);
    EXPECT_EQ(
        GateGetAddrInfoW(gate, &CFakeNames::Wide, L"api.example.test", L"443", &canonicalW, &wide),
        REFUSED);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(CFakeNames::numericCalls, 0);
    EXPECT_EQ(CFakeNames::nameCalls, 2);
    EXPECT_EQ(clock.Sleeps(), sleeps + 2);
    EXPECT_EQ(gate.SlowFailCount(), 1);
}

// With a null result pointer nothing is written through it: the call goes to the real
// function as it is, in the window too, and leaves the streak as it was.
TEST_P(StaleAddrInfoGate, NullResultPointerGoesToTheRealFunction) {
    ASSERT_TRUE(started);
    AnswerThenSlowFailure("api.example.test");
    const DWORD lastFail = gate.LastSlowFailTick();
    EXPECT_EQ(
        GateGetAddrInfo(gate, &CFakeNames::Narrow, "api.example.test", "443", nullptr, nullptr),
        WSAHOST_NOT_FOUND);
    EXPECT_EQ(
        GateGetAddrInfoW(gate, &CFakeNames::Wide, L"api.example.test", L"443", nullptr, nullptr),
        WSAHOST_NOT_FOUND);
    EXPECT_EQ(CFakeNames::nameCalls, 4);
    EXPECT_EQ(CFakeNames::numericCalls, 0);
    EXPECT_EQ(gate.SlowFailCount(), 1);
    EXPECT_EQ(gate.LastSlowFailTick(), lastFail);
}

TEST_P(StaleAddrInfoGate, WideAndNarrowEntriesAndGethostbynameShareTheAnswers) {
    ASSERT_TRUE(started);
    // Remembered through GetAddrInfoW.
    PADDRINFOW wide = nullptr;
    ASSERT_EQ(
        GateGetAddrInfoW(gate, &CFakeNames::Wide, L"Mail.Example.Test", L"443", nullptr, &wide), 0);
    ::FreeAddrInfoW(wide);
    CFakeNames::failing = true;
    PADDRINFOA result = nullptr;
    ASSERT_EQ(Lookup("failing.example.test", nullptr, &result), WSAHOST_NOT_FOUND);
    clock.Advance(1000);

    wide = nullptr;
    const INT code =
        GateGetAddrInfoW(gate, &CFakeNames::Wide, L"mail.example.test", L"443", nullptr, &wide);
    hostent* entry = GateGetHostByName(gate, resolver.Real(), "MAIL.example.test");
    if (StaleOn()) {
        ASSERT_EQ(code, 0);
        ASSERT_NE(wide, nullptr);
        ExpectKnownAddress(wide->ai_addr);
        ::FreeAddrInfoW(wide);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(reinterpret_cast<IN_ADDR*>(entry->h_addr_list[0])->S_un.S_addr,
                  ::inet_addr(CFakeNames::KNOWN_ADDRESS));
    } else {
        EXPECT_EQ(code, REFUSED);
        EXPECT_EQ(entry, nullptr);
    }
    EXPECT_EQ(CFakeNames::nameCalls, 2);
    EXPECT_EQ(resolver.Calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Setting, StaleAddrInfoGate, testing::Values(L"60", nullptr),
                         [](const testing::TestParamInfo<const wchar_t*>& info) {
                             return std::string(info.param != nullptr ? "On" : "Off");
                         });

}  // namespace
