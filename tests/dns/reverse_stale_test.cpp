// The remembered reverse answers: the pool of its own, and the reverse gate serving from it
// where it would refuse.

#include "dns/stale/ReverseStaleCache.h"

#include "reverse_fakes.h"
#include "support/RowName.h"
#include "support/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace test_reverse;

const CAddress GATED_V4 = Ipv4(192, 0, 2, 7);

CReverseAddress Key(int family, int last) {
    CReverseAddress key;
    key.family = family;
    key.bytes[0] = 192;
    key.bytes[3] = static_cast<unsigned char>(last);
    key.bytes[15] = static_cast<unsigned char>(last >> 8);
    return key;
}

struct CCacheRig {
    CCacheRig() : clock(1000000), cache(clock) {}
    template <class Char>
    void Remember(const CReverseAddress& address, const Char* name) {
        cache.Remember(address, name, clock.Ticks64());
    }
    test_dns::CScriptedClock clock;
    CReverseStaleCache cache;
    char name[STALE_MAX_NAME_CHARS + 1] = {};
};

TEST(ReverseStaleCache, KeepsTheLastNamePerAddressWhileYoungEnough) {
    CCacheRig rig;
    EXPECT_FALSE(rig.cache.Find(Key(AF_INET, 1), 60000, rig.name));
    rig.Remember(Key(AF_INET, 1), "old.example");
    rig.Remember(Key(AF_INET, 1), "one.example");
    rig.Remember(Key(AF_INET6, 1), L"six.example");
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET, 1), 60000, rig.name));
    EXPECT_STREQ(rig.name, "one.example");
    // The same leading bytes in the other family are another address.
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET6, 1), 60000, rig.name));
    EXPECT_STREQ(rig.name, "six.example");
    EXPECT_FALSE(rig.cache.Find(Key(AF_INET, 2), 60000, rig.name));

    rig.clock.Advance(60000);
    EXPECT_TRUE(rig.cache.Find(Key(AF_INET, 1), 60000, rig.name));
    rig.clock.Advance(1);
    EXPECT_FALSE(rig.cache.Find(Key(AF_INET, 1), 60000, rig.name));
}

TEST(ReverseStaleCache, EveryOneOfManyThreadsIsAnsweredWhileOtherNamesAreRemembered) {
    constexpr int FINDERS = 8;
    constexpr int ROUNDS = 100;
    CCacheRig rig;
    rig.Remember(Key(AF_INET, 1), "shared.example");
    rig.clock.Advance(30000);
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> finding{true};
    std::atomic<int> answered{0};
    {
        test_support::CThread rememberer([&] {
            for (int i = 0; finding; ++i) {
                rig.Remember(Key(AF_INET, 2 + i % 64), "other.example");
            }
        });
        {
            std::vector<std::unique_ptr<test_support::CThread>> finders;
            for (int i = 0; i < FINDERS; ++i) {
                finders.push_back(std::make_unique<test_support::CThread>([&] {
                    ::WaitForSingleObject(go, INFINITE);
                    char name[STALE_MAX_NAME_CHARS + 1] = {};
                    for (int round = 0; round < ROUNDS; ++round) {
                        if (rig.cache.Find(Key(AF_INET, 1), 60000, name) &&
                            std::string(name) == "shared.example") {
                            ++answered;
                        }
                    }
                }));
            }
            ::SetEvent(go);
        }
        finding = false;
    }
    ::CloseHandle(go);
    EXPECT_EQ(answered.load(), FINDERS * ROUNDS);
}

TEST(ReverseStaleCache, NamesItCannotKeepLeaveTheOlderOne) {
    CCacheRig rig;
    rig.Remember(Key(AF_INET, 1), "kept.example");
    const std::string longest(STALE_MAX_NAME_CHARS, 'a');
    const std::string tooLong(STALE_MAX_NAME_CHARS + 1, 'a');
    rig.Remember(Key(AF_INET, 1), tooLong.c_str());
    rig.Remember(Key(AF_INET, 1), "");
    rig.Remember(Key(AF_INET, 1), static_cast<const char*>(nullptr));
    rig.Remember(Key(AF_INET, 1), L"caf\u00e9.example");
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET, 1), 1000, rig.name));
    EXPECT_STREQ(rig.name, "kept.example");
    rig.Remember(Key(AF_INET, 1), longest.c_str());
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET, 1), 1000, rig.name));
    EXPECT_EQ(rig.name, longest);
}

TEST(ReverseStaleCache, AFullPoolGivesUpTheLeastRecentlyAnswered) {
    CCacheRig rig;
    for (int i = 0; i < CReverseStaleCache::REVERSE_MAX_ADDRESSES; ++i) {
        rig.Remember(Key(AF_INET6, i), ("n" + std::to_string(i)).c_str());
    }
    // Answered again, the first is now the newest; the second goes.
    rig.Remember(Key(AF_INET6, 0), "again");
    rig.Remember(Key(AF_INET6, 1000), "new");
    EXPECT_FALSE(rig.cache.Find(Key(AF_INET6, 1), 1000, rig.name));
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET6, 0), 1000, rig.name));
    EXPECT_STREQ(rig.name, "again");
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET6, 1000), 1000, rig.name));
    ASSERT_TRUE(rig.cache.Find(Key(AF_INET6, 255), 1000, rig.name));
    EXPECT_STREQ(rig.name, "n255");
}

// --- through the reverse gate -----------------------------------------------------------------

// A reverse gate with stale answers of 300 s, a name remembered for GATED_V4 through the
// entry under test's own success, then a streak whose window holds the next lookups.
struct CStaleStreakRig {
    static constexpr DWORD START = CReverseRig::START;

    explicit CStaleStreakRig(const CReverseEntry& entry) : rig(L"300") {
        g_reverse.name = "remembered.example";
        EXPECT_TRUE(Call(entry, rig, GATED_V4).answered);
        g_reverse.name = FAKE_NAME;
        g_reverse.plan = {WSAHOST_NOT_FOUND, 6000};
        EXPECT_FALSE(CallHostByAddr(rig, Ipv4(192, 0, 2, 99), 0, 0).answered);
        EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
        g_reverse.lookups = 0;
        g_reverse.flags.clear();
        rig.clock.Advance(1000);
    }

    CReverseRig rig;
};

class ReverseStaleServed : public ::testing::TestWithParam<CReverseEntry> {};

TEST_P(ReverseStaleServed, RefusedCallGetsTheRememberedNameAtOnce) {
    const CReverseEntry& entry = GetParam();
    CStaleStreakRig stale(entry);
    CReverseRig& rig = stale.rig;
    const LONG sleeps = rig.clock.Sleeps();

    const CReverseResult result = Call(entry, rig, GATED_V4);

    ASSERT_TRUE(result.answered);
    EXPECT_EQ(result.host, "remembered.example");
    EXPECT_EQ(g_reverse.lookups, 0);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    EXPECT_EQ(rig.reverse.SlowFailCount(), 1);
    if (entry.nameInfo) {
        EXPECT_EQ(result.service, FAKE_SERVICE);
    } else {
        // A host entry as the real function lays one out, the caller's error left alone.
        EXPECT_EQ(result.lastError, CALLER_ERROR);
        EXPECT_EQ(result.entry->h_addrtype, AF_INET);
        EXPECT_EQ(result.entry->h_length, 4);
        ASSERT_NE(result.entry->h_addr_list[0], nullptr);
        EXPECT_EQ(std::memcmp(result.entry->h_addr_list[0], GATED_V4.Bytes(), 4), 0);
        EXPECT_EQ(result.entry->h_addr_list[1], nullptr);
    }
    // Another address has nothing remembered: refused as before.
    const CReverseResult other = Call(entry, rig, Ipv4(192, 0, 2, 8));
    if (entry.nameInfo && (entry.flags & NI_NAMEREQD) == 0) {
        EXPECT_EQ(other.host, "192.0.2.8");
    } else {
        EXPECT_FALSE(other.answered);
    }
    EXPECT_EQ(g_reverse.lookups, 0);
}

TEST_P(ReverseStaleServed, TooOldIsRefusedAsBefore) {
    const CReverseEntry& entry = GetParam();
    CStaleStreakRig stale(entry);
    CReverseRig& rig = stale.rig;
    // Past the age, but still inside the window of a streak kept going.
    rig.clock.Set(CStaleStreakRig::START + 300001);
    g_reverse.plan = {WSAHOST_NOT_FOUND, 6000};
    CallHostByAddr(rig, Ipv4(192, 0, 2, 99), 0, 0);
    g_reverse.lookups = 0;
    const CReverseResult result = Call(entry, rig, GATED_V4);
    EXPECT_EQ(g_reverse.lookups, 0);
    if (entry.nameInfo && (entry.flags & NI_NAMEREQD) == 0) {
        EXPECT_EQ(result.host, "192.0.2.7");
    } else {
        EXPECT_FALSE(result.answered);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, ReverseStaleServed, ::testing::ValuesIn(REVERSE_ENTRIES),
                         test_support::ROW_NAME);

// A buffer too small for the remembered name gets the real function's own code for it.
TEST(ReverseStale, BufferTooSmallGetsTheRealFunctionsOverflowCode) {
    for (const CReverseEntry& entry : REVERSE_ENTRIES) {
        if (!entry.nameInfo) {
            continue;
        }
        CStaleStreakRig stale(entry);
        const std::string name = "remembered.example";
        const CReverseResult tight =
            Call(entry, stale.rig, GATED_V4, 0, static_cast<DWORD>(name.size()));
        EXPECT_EQ(tight.code, FAKE_OVERFLOW) << entry.name;
        const CReverseResult fits =
            Call(entry, stale.rig, GATED_V4, 0, static_cast<DWORD>(name.size() + 1));
        EXPECT_EQ(fits.code, 0) << entry.name;
        EXPECT_EQ(fits.host, name) << entry.name;
    }
}

// gethostbyaddr's entry holds IPv4 addresses only: an IPv6 address is refused, though the
// name-info entries serve it.
TEST(ReverseStale, Ipv6ServedByNameInfoNotByHostByAddr) {
    CReverseRig rig(L"300");
    const CAddress v6 = Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    EXPECT_TRUE(CallHostByAddr(rig, v6, 0, 0).answered);
    g_reverse.plan = {WSAHOST_NOT_FOUND, 6000};
    CallHostByAddr(rig, Ipv4(192, 0, 2, 99), 0, 0);
    ASSERT_EQ(rig.reverse.SlowFailCount(), 1);
    const CReverseResult entry = CallHostByAddr(rig, v6, 0, 0);
    EXPECT_FALSE(entry.answered);
    EXPECT_EQ(entry.lastError, CALLER_ERROR);
    const CReverseResult info = CallNameInfo(rig, v6, NI_NAMEREQD, 64);
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.host, FAKE_NAME);
}

// With the setting off nothing is remembered or served.
TEST(ReverseStale, OffRefusesAsBefore) {
    CReverseRig rig;
    EXPECT_TRUE(CallNameInfo(rig, GATED_V4, NI_NAMEREQD, 64).answered);
    g_reverse.plan = {WSAHOST_NOT_FOUND, 6000};
    CallHostByAddr(rig, Ipv4(192, 0, 2, 99), 0, 0);
    EXPECT_EQ(CallNameInfo(rig, GATED_V4, NI_NAMEREQD, 64).code, WSATRY_AGAIN);
    CReverseAddress key;
    ASSERT_TRUE(ReverseAddressOf(GATED_V4.Get(), GATED_V4.length, &key));
    char name[STALE_MAX_NAME_CHARS + 1];
    EXPECT_FALSE(rig.stale.Find(key, 1000000, name));
}

}  // namespace
