#include "dns/stale/StaleCache.h"

#include "dns/stale/StaleHostBuffer.h"
#include "support/StaleFakes.h"
#include "support/FakeClock.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "utils/HoldPoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using test_dns::Address;
using test_dns::CHostEntry;

std::vector<IN_ADDR> Addresses(int count, int third = 0) {
    std::vector<IN_ADDR> addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back(Address(10, i / 256, third, i % 256));
    }
    return addresses;
}

// Checks a served entry against what was remembered, down to the terminators.
void ExpectEntry(const hostent* served, const std::string& officialName,
                 const std::vector<std::string>& aliases, const std::vector<IN_ADDR>& addresses) {
    ASSERT_NE(served, nullptr);
    EXPECT_STREQ(served->h_name, officialName.c_str());
    EXPECT_EQ(served->h_addrtype, AF_INET);
    EXPECT_EQ(served->h_length, 4);
    ASSERT_NE(served->h_aliases, nullptr);
    for (size_t i = 0; i < aliases.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(served->h_aliases[i], nullptr);
        EXPECT_STREQ(served->h_aliases[i], aliases[i].c_str());
    }
    EXPECT_EQ(served->h_aliases[aliases.size()], nullptr);
    ASSERT_NE(served->h_addr_list, nullptr);
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(served->h_addr_list[i], nullptr);
        EXPECT_EQ(std::memcmp(served->h_addr_list[i], &addresses[i], 4), 0);
    }
    EXPECT_EQ(served->h_addr_list[addresses.size()], nullptr);
}

constexpr DWORD LIMIT_MS = 60000;

class StaleCacheTest : public testing::Test {
protected:
    ~StaleCacheTest() override { CStaleHostBuffer::ReleaseForThisThread(); }

    void RememberSimple(const std::string& name, IN_ADDR address) {
        CHostEntry entry(name, {}, {address});
        m_cache.Remember(name.c_str(), entry.Get());
    }
    bool Served(const std::string& name) { return m_cache.Serve(name.c_str(), LIMIT_MS); }

    test_support::CFakeClock m_clock;
    CStaleCache m_cache{m_clock};
};

TEST_F(StaleCacheTest, RemembersAnAnswerAndServesItAsTheRealFunctionWould) {
    const std::vector<std::string> aliases = {"www.example.test", "web.example.test"};
    const std::vector<IN_ADDR> addresses = {Address(192, 0, 2, 7), Address(192, 0, 2, 1),
                                            Address(198, 51, 100, 3)};
    {
        // The real function's entry is gone by the time the answer is served.
        CHostEntry entry("host.example.test", aliases, addresses);
        m_cache.Remember("www.example.test", entry.Get());
    }
    m_clock.Advance(30000);
    ::SetLastError(4242);
    hostent* served = m_cache.Serve("www.example.test", LIMIT_MS);
    EXPECT_EQ(::GetLastError(), 4242u);
    ExpectEntry(served, "host.example.test", aliases, addresses);

    IN_ADDR first{};
    ASSERT_TRUE(m_cache.FirstAddress("www.example.test", LIMIT_MS, &first));
    EXPECT_EQ(first.S_un.S_addr, addresses[0].S_un.S_addr);
    EXPECT_EQ(::GetLastError(), 4242u);
}

TEST_F(StaleCacheTest, NeverAnsweredAndUnusableAnswersAreNotServed) {
    EXPECT_EQ(m_cache.Serve("never.example.test", LIMIT_MS), nullptr);

    m_cache.Remember("null.example.test", nullptr);
    CHostEntry noAddresses("empty.example.test", {}, {});
    m_cache.Remember("empty.example.test", noAddresses.Get());
    CHostEntry six("six.example.test", {}, {Address(1, 2, 3, 4)});
    six.Get()->h_addrtype = AF_INET6;
    six.Get()->h_length = 16;
    m_cache.Remember("six.example.test", six.Get());
    CHostEntry fine("fine.example.test", {}, {Address(1, 2, 3, 4)});
    m_cache.Remember(nullptr, fine.Get());

    EXPECT_EQ(m_cache.Serve("null.example.test", LIMIT_MS), nullptr);
    EXPECT_EQ(m_cache.Serve("empty.example.test", LIMIT_MS), nullptr);
    EXPECT_EQ(m_cache.Serve("six.example.test", LIMIT_MS), nullptr);
    EXPECT_EQ(m_cache.Serve(nullptr, LIMIT_MS), nullptr);
}

TEST_F(StaleCacheTest, ANewerAnswerReplacesTheOlderAndRestartsItsAge) {
    RememberSimple("api.example.test", Address(10, 0, 0, 1));
    m_clock.Advance(50000);
    RememberSimple("API.example.test", Address(10, 0, 0, 2));
    m_clock.Advance(50000);
    ExpectEntry(m_cache.Serve("api.example.test", LIMIT_MS), "API.example.test", {},
                {Address(10, 0, 0, 2)});
}

// A success within the tick of the kept answer's stamp is written again only when its answer
// differs in any part that is kept; the same answer at a later tick restarts the age.
struct SameTickRow {
    const char* name;
    std::string officialName;
    std::vector<std::string> aliases;
    std::vector<IN_ADDR> addresses;
};

void PrintTo(const SameTickRow& row, std::ostream* out) {
    *out << row.name;
}

const SameTickRow kSameTickRows[] = {
    {"Same", "tick.example.test", {"a.example.test"}, {Address(10, 0, 0, 1), Address(10, 0, 0, 2)}},
    {"OtherOfficialName",
     "Tick.example.test",
     {"a.example.test"},
     {Address(10, 0, 0, 1), Address(10, 0, 0, 2)}},
    {"OtherAlias",
     "tick.example.test",
     {"b.example.test"},
     {Address(10, 0, 0, 1), Address(10, 0, 0, 2)}},
    {"NoAlias", "tick.example.test", {}, {Address(10, 0, 0, 1), Address(10, 0, 0, 2)}},
    {"OneAliasMore",
     "tick.example.test",
     {"a.example.test", "b.example.test"},
     {Address(10, 0, 0, 1), Address(10, 0, 0, 2)}},
    {"OtherAddress",
     "tick.example.test",
     {"a.example.test"},
     {Address(10, 0, 0, 1), Address(10, 0, 0, 3)}},
    {"OneAddressLess", "tick.example.test", {"a.example.test"}, {Address(10, 0, 0, 1)}},
    {"AddressesReordered",
     "tick.example.test",
     {"a.example.test"},
     {Address(10, 0, 0, 2), Address(10, 0, 0, 1)}},
};

class StaleSameTick : public testing::TestWithParam<SameTickRow> {};

// Without a home place, and with one: its last slot is looked at first, by the name as asked.
TEST_P(StaleSameTick, TheNewAnswerIsServed) {
    const SameTickRow& row = GetParam();
    for (int home : {-1, 5}) {
        SCOPED_TRACE(home);
        test_support::CFakeClock clock;
        CStaleCache cache(clock);
        CHostEntry first("tick.example.test", {"a.example.test"},
                         {Address(10, 0, 0, 1), Address(10, 0, 0, 2)});
        cache.Remember("tick.example.test", first.Get(), clock.Ticks64(), home);
        CHostEntry second(row.officialName, row.aliases, row.addresses);
        cache.Remember("TICK.example.test", second.Get(), clock.Ticks64(), home);
        ExpectEntry(cache.Serve("tick.example.test", LIMIT_MS), row.officialName, row.aliases,
                    row.addresses);
        // An answer learnt as a list of addresses, the name as asked its official name.
        const std::vector<IN_ADDR> learnt = {Address(10, 0, 0, 1), Address(10, 0, 0, 2)};
        cache.RememberAddresses("tick.example.test", learnt.data(), 2);
        cache.RememberAddresses("tick.example.test", row.addresses.data(),
                                static_cast<int>(row.addresses.size()));
        ExpectEntry(cache.Serve("tick.example.test", LIMIT_MS), "tick.example.test", {},
                    row.addresses);
        CStaleHostBuffer::ReleaseForThisThread();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StaleSameTick, testing::ValuesIn(kSameTickRows),
                         test_support::ROW_NAME);

TEST_F(StaleCacheTest, TheSameAnswerAtALaterTickRestartsItsAge) {
    for (int home : {-1, 5}) {
        SCOPED_TRACE(home);
        test_support::CFakeClock clock;
        CStaleCache cache(clock);
        CHostEntry entry("same.example.test", {}, {Address(10, 0, 0, 1)});
        cache.Remember("same.example.test", entry.Get(), clock.Ticks64(), home);
        clock.Advance(50000);
        cache.Remember("same.example.test", entry.Get(), clock.Ticks64(), home);
        clock.Advance(50000);
        EXPECT_NE(cache.Serve("same.example.test", LIMIT_MS), nullptr);
        clock.Advance(LIMIT_MS - 50000 + 1);
        EXPECT_EQ(cache.Serve("same.example.test", LIMIT_MS), nullptr);
    }
}

// A home place's last slot answers for its own name only: another name with the same answer,
// one that only begins like it, and one it only begins like are each kept in their own slot.
TEST_F(StaleCacheTest, AHomePlacesLastSlotHoldsItsOwnNameOnly) {
    CHostEntry entry("same.example.test", {}, {Address(10, 0, 0, 1)});
    const char* names[] = {"a.example.test", "a.example.test.more", "a.example", "b.example.test"};
    for (const char* name : names) {
        m_cache.Remember(name, entry.Get(), m_clock.Ticks64(), 3);
    }
    for (const char* name : names) {
        EXPECT_TRUE(Served(name)) << name;
    }
}

// How old an answer is at the lookup, against the limit. The clock starts just below the
// tick counter's wrap, so the older rows cross it.
struct AgeRow {
    const char* name;
    ULONGLONG ageMs;
    DWORD limitMs;
    bool served;
};

// Once round the 32-bit tick: an age of 0 there.
constexpr ULONGLONG TICK_ROUND_MS = 0x100000000ull;

void PrintTo(const AgeRow& row, std::ostream* out) {
    *out << row.name << " (age " << row.ageMs << " ms, limit " << row.limitMs << " ms)";
}

const AgeRow kAgeRows[] = {
    {"AtOnce", 0, LIMIT_MS, true},
    {"Young", 1000, LIMIT_MS, true},
    {"AtTheLimit", LIMIT_MS, LIMIT_MS, true},
    {"OneMsTooOld", LIMIT_MS + 1, LIMIT_MS, false},
    {"MuchTooOld", 10 * LIMIT_MS, LIMIT_MS, false},
    {"OneDayLimit", 86400000, 86400000, true},
    {"OneDayLimitOneMsLate", 86400001, 86400000, false},
    // The clock starts 30 s before the 32-bit tick wraps: ages are taken on the 64-bit tick,
    // so an answer stays young across the wrap and old once the 32-bit tick comes round.
    {"YoungAcrossTheWrap", 40000, 86400000, true},
    {"OneTickRoundLater", TICK_ROUND_MS, 86400000, false},
    {"OneTickRoundAndAMinuteLater", TICK_ROUND_MS + 60000, 86400000, false},
};

class StaleAge : public testing::TestWithParam<AgeRow> {};

TEST_P(StaleAge, ServedUpToTheLimitAndNotAMillisecondBeyond) {
    const AgeRow& row = GetParam();
    test_support::CFakeClock clock;
    CStaleCache cache(clock);
    CHostEntry entry("aged.example.test", {}, {Address(10, 1, 2, 3)});
    cache.Remember("aged.example.test", entry.Get());
    clock.Advance(row.ageMs);
    IN_ADDR first{};
    EXPECT_EQ(cache.Serve("aged.example.test", row.limitMs) != nullptr, row.served);
    EXPECT_EQ(cache.FirstAddress("aged.example.test", row.limitMs, &first), row.served);
    CStaleHostBuffer::ReleaseForThisThread();
}

INSTANTIATE_TEST_SUITE_P(Table, StaleAge, testing::ValuesIn(kAgeRows), test_support::ROW_NAME);

TEST_F(StaleCacheTest, TheLeastRecentlyAnsweredNameGoesFirstWhenThePoolIsFull) {
    auto name = [](int i) { return "host" + std::to_string(i) + ".example.test"; };
    for (int i = 0; i < CStaleCache::STALE_MAX_NAMES; ++i) {
        RememberSimple(name(i), Address(10, 0, i / 256, i % 256));
        m_clock.Advance(1);
    }
    // Answered again, host0 is now the newest; host1 is the least recently answered.
    RememberSimple(name(0), Address(10, 9, 9, 9));
    RememberSimple(name(256), Address(10, 1, 0, 0));

    EXPECT_FALSE(Served(name(1)));
    EXPECT_TRUE(Served(name(0)));
    EXPECT_TRUE(Served(name(256)));
    for (int i = 2; i < CStaleCache::STALE_MAX_NAMES; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_TRUE(Served(name(i)));
    }
    // And the next newcomer takes host2's place.
    RememberSimple(name(257), Address(10, 1, 0, 1));
    EXPECT_FALSE(Served(name(2)));
    EXPECT_TRUE(Served(name(3)));
    EXPECT_TRUE(Served(name(257)));
}

TEST_F(StaleCacheTest, NamesMatchWithoutRegardToAsciiCaseOnly) {
    RememberSimple("Mail.Example.TEST", Address(10, 0, 0, 5));
    EXPECT_TRUE(Served("mail.example.test"));
    EXPECT_TRUE(Served("MAIL.EXAMPLE.TEST"));
    EXPECT_TRUE(Served("mAiL.eXaMpLe.TeSt"));
    EXPECT_FALSE(Served("mail.example.tes"));
    EXPECT_FALSE(Served("mail.example.test."));

    // Bytes above ASCII are compared as they are: Latin-1 capital and small A-umlaut differ.
    RememberSimple("\xC4rger.example.test", Address(10, 0, 0, 6));
    EXPECT_TRUE(Served("\xC4RGER.example.test"));
    EXPECT_FALSE(Served("\xE4rger.example.test"));
}

TEST_F(StaleCacheTest, LongNamesAndLongListsKeepTheirBounds) {
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'b');
    std::vector<std::string> aliases;
    for (int i = 0; i < 10; ++i) {
        aliases.push_back("alias" + std::to_string(i) + ".example.test");
    }
    // An alias too long to keep is left out; the ones after it move up.
    aliases.insert(aliases.begin() + 2, std::string(256, 'x'));
    aliases.insert(aliases.begin() + 3, std::string(255, 'y'));
    const std::vector<IN_ADDR> addresses = Addresses(20);

    CHostEntry entry(longest, aliases, addresses);
    m_cache.Remember(longest.c_str(), entry.Get());
    const std::vector<std::string> keptAliases = {aliases[0], aliases[1], aliases[3], aliases[4],
                                                  aliases[5], aliases[6], aliases[7], aliases[8]};
    const std::vector<IN_ADDR> keptAddresses(addresses.begin(), addresses.begin() + 16);
    ExpectEntry(m_cache.Serve(longest.c_str(), LIMIT_MS), longest, keptAliases, keptAddresses);

    // A name one character too long is neither kept nor matched against a shorter one.
    CHostEntry other("b.example.test", {}, {Address(10, 0, 0, 7)});
    m_cache.Remember(tooLong.c_str(), other.Get());
    EXPECT_FALSE(Served(tooLong));
    m_cache.Remember(tooLong.substr(0, 255).c_str(), other.Get());
    EXPECT_FALSE(Served(tooLong));
    EXPECT_TRUE(Served(tooLong.substr(0, 255)));

    // An official name too long to keep: the answer is not kept, the older one stays.
    RememberSimple("c.example.test", Address(10, 0, 0, 8));
    CHostEntry longOfficial(tooLong, {}, {Address(10, 0, 0, 9)});
    m_cache.Remember("c.example.test", longOfficial.Get());
    ExpectEntry(m_cache.Serve("c.example.test", LIMIT_MS), "c.example.test", {},
                {Address(10, 0, 0, 8)});

    // Addresses learnt another way: the first 16, in order, the name as the official one.
    const std::vector<IN_ADDR> learnt = Addresses(17, 1);
    m_cache.RememberAddresses("D.example.test", learnt.data(), 17);
    ExpectEntry(m_cache.Serve("d.example.test", LIMIT_MS), "D.example.test", {},
                std::vector<IN_ADDR>(learnt.begin(), learnt.begin() + 16));
}

TEST_F(StaleCacheTest, ThreadKeepsOneBufferUntilItReleasesIt) {
    RememberSimple("one.example.test", Address(10, 0, 0, 1));
    RememberSimple("two.example.test", Address(10, 0, 0, 2));
    const LONG before = CStaleHostBuffer::LiveBuffers();
    std::atomic<LONG> during{0};
    std::atomic<bool> sameBuffer{false};
    std::atomic<LONG> afterRelease{0};
    {
        test_support::CThread thread([&] {
            hostent* first = m_cache.Serve("one.example.test", LIMIT_MS);
            hostent* second = m_cache.Serve("two.example.test", LIMIT_MS);
            sameBuffer = first != nullptr && first == second;
            during = CStaleHostBuffer::LiveBuffers();
            CStaleHostBuffer::ReleaseForThisThread();
            // A second release, as a detach after an explicit one would do, frees nothing.
            CStaleHostBuffer::ReleaseForThisThread();
            afterRelease = CStaleHostBuffer::LiveBuffers();
        });
    }
    EXPECT_TRUE(sameBuffer);
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(afterRelease, before);
}

// A killed thread never detaches, so its buffer is not given back; the next thread that needs
// one takes it instead of allocating. The killed thread is past its start and waiting.
TEST_F(StaleCacheTest, AKilledThreadsBufferGoesToTheNextThread) {
    RememberSimple("one.example.test", Address(10, 0, 0, 1));
    // Buffers given back by earlier tests' threads are taken first: use them all up here.
    std::vector<std::unique_ptr<test_support::CThread>> holders;
    HANDLE leave = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE served = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (LONG free = CStaleHostBuffer::AllocatedBuffers() - CStaleHostBuffer::LiveBuffers();
         free > 0; --free) {
        ::ResetEvent(served);
        holders.push_back(std::make_unique<test_support::CThread>([&] {
            EXPECT_TRUE(Served("one.example.test"));
            ::SetEvent(served);
            ::WaitForSingleObject(leave, INFINITE);
            CStaleHostBuffer::ReleaseForThisThread();
        }));
        ASSERT_EQ(::WaitForSingleObject(served, 10000), WAIT_OBJECT_0);
    }
    const LONG allocated = CStaleHostBuffer::AllocatedBuffers();
    const LONG live = CStaleHostBuffer::LiveBuffers();
    {
        ::ResetEvent(served);
        test_support::CThread victim([&] {
            Served("one.example.test");
            ::SetEvent(served);
            ::WaitForSingleObject(leave, INFINITE);
        });
        ASSERT_EQ(::WaitForSingleObject(served, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(CStaleHostBuffer::AllocatedBuffers(), allocated + 1);
        ASSERT_TRUE(::TerminateThread(victim.Handle(), 9));
        ASSERT_TRUE(victim.Join(10000));
    }
    EXPECT_EQ(CStaleHostBuffer::LiveBuffers(), live + 1);
    {
        test_support::CThread next([&] {
            EXPECT_TRUE(Served("one.example.test"));
            CStaleHostBuffer::ReleaseForThisThread();
        });
    }
    EXPECT_EQ(CStaleHostBuffer::AllocatedBuffers(), allocated + 1);
    EXPECT_EQ(CStaleHostBuffer::LiveBuffers(), live);
    ::SetEvent(leave);
    holders.clear();
    ::CloseHandle(leave);
    ::CloseHandle(served);
}

TEST_F(StaleCacheTest, AnEntryStaysIntactWhileAnotherThreadIsServedAndNewAnswersArrive) {
    const std::vector<std::string> aliases = {"alpha-alias.example.test"};
    const std::vector<IN_ADDR> alphaAddresses = Addresses(16, 1);
    CHostEntry alpha("alpha.example.test", aliases, alphaAddresses);
    m_cache.Remember("alpha.example.test", alpha.Get());
    RememberSimple("beta.example.test", Address(10, 2, 2, 2));

    hostent* held = m_cache.Serve("alpha.example.test", LIMIT_MS);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> otherServed{true};
    std::atomic<bool> distinct{true};
    {
        test_support::CThread other([&] {
            for (int i = 0; i < 2000; ++i) {
                hostent* served =
                    m_cache.Serve(i % 2 ? "beta.example.test" : "alpha.example.test", LIMIT_MS);
                if (served == nullptr) {
                    otherServed = false;
                }
                if (served == held) {
                    distinct = false;
                }
                // A new answer for the held name changes the pool, not what was handed out.
                CHostEntry newer("alpha-new.example.test", {},
                                 {Address(172, 16, i / 256 % 256, i % 256)});
                m_cache.Remember("alpha.example.test", newer.Get());
            }
            CStaleHostBuffer::ReleaseForThisThread();
        });
        // Concurrently with the other thread, the held entry is read over and over.
        for (int i = 0; i < 200; ++i) {
            ExpectEntry(held, "alpha.example.test", aliases, alphaAddresses);
            if (HasFailure()) {
                break;
            }
        }
    }
    EXPECT_TRUE(otherServed);
    EXPECT_TRUE(distinct);
    ExpectEntry(held, "alpha.example.test", aliases, alphaAddresses);
    // This thread's next stale answer reuses the buffer, with the newest answer.
    hostent* next = m_cache.Serve("alpha.example.test", LIMIT_MS);
    EXPECT_EQ(next, held);
    EXPECT_STREQ(next->h_name, "alpha-new.example.test");
}

// How a lookup is answered from the pool: gethostbyname's entry, or getaddrinfo's first
// address.
struct CServeWay {
    const char* name;
    bool (*answered)(CStaleCache& cache, const char* name);
};

const CServeWay kServeWays[] = {
    {"Serve",
     [](CStaleCache& cache, const char* name) { return cache.Serve(name, LIMIT_MS) != nullptr; }},
    {"FirstAddress",
     [](CStaleCache& cache, const char* name) {
         IN_ADDR address{};
         return cache.FirstAddress(name, LIMIT_MS, &address) &&
                std::memcmp(&address, "\x0a\x07\x07\x07", 4) == 0;
     }},
};

constexpr char SHARED_NAME[] = "shared.example.test";
constexpr int SERVERS = 8;
constexpr int ROUNDS = 100;

// Threads released together, each answering the shared name ROUNDS times; the number of
// answers.
int ServedTogether(CStaleCache& cache, const CServeWay& way) {
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> answered{0};
    {
        std::vector<std::unique_ptr<test_support::CThread>> servers;
        for (int i = 0; i < SERVERS; ++i) {
            servers.push_back(std::make_unique<test_support::CThread>([&] {
                ::WaitForSingleObject(go, INFINITE);
                for (int round = 0; round < ROUNDS; ++round) {
                    if (way.answered(cache, SHARED_NAME)) {
                        ++answered;
                    }
                }
                CStaleHostBuffer::ReleaseForThisThread();
            }));
        }
        ::SetEvent(go);
    }
    ::CloseHandle(go);
    return answered.load();
}

// The step at which one thread is stopped while the others are served, and what it was
// doing: a serve of the same name copying its answer out, or a remember of another name
// half-way through its slot.
struct CHeldStepRow {
    const char* name;
    utils::EHoldPoint point;
    void (*holder)(CStaleCache& cache, const CServeWay& way);
};

const CHeldStepRow kHeldStepRows[] = {
    {"AServeCopyingOut", utils::EHoldPoint::STALE_SERVE,
     [](CStaleCache& cache, const CServeWay& way) {
         EXPECT_TRUE(way.answered(cache, SHARED_NAME));
         CStaleHostBuffer::ReleaseForThisThread();
     }},
    {"ARememberOfAnotherName", utils::EHoldPoint::STALE_WRITE,
     [](CStaleCache& cache, const CServeWay&) {
         CHostEntry entry("other.example.test", {}, {Address(10, 8, 8, 8)});
         cache.Remember("other.example.test", entry.Get());
     }},
};

std::atomic<int> g_heldPoint{-1};
HANDLE g_heldArrived = nullptr;
HANDLE g_heldLeave = nullptr;

void HoldOnce(utils::EHoldPoint point) {
    int armed = static_cast<int>(point);
    if (g_heldPoint.compare_exchange_strong(armed, -1)) {
        ::SetEvent(g_heldArrived);
        ::WaitForSingleObject(g_heldLeave, INFINITE);
    }
}

class StaleServedTogether : public testing::TestWithParam<std::tuple<CServeWay, CHeldStepRow>> {
protected:
    ~StaleServedTogether() override { CStaleHostBuffer::ReleaseForThisThread(); }

    test_support::CFakeClock m_clock;
    CStaleCache m_cache{m_clock};
};

TEST_P(StaleServedTogether, EveryLookupIsAnsweredWhileAnotherThreadIsInside) {
    const CServeWay& way = std::get<0>(GetParam());
    const CHeldStepRow& row = std::get<1>(GetParam());
    CHostEntry entry(SHARED_NAME, {}, {Address(10, 7, 7, 7)});
    m_cache.Remember(SHARED_NAME, entry.Get());
    m_clock.Advance(30000);

    g_heldArrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_heldLeave = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    utils::g_holdHook.store(&HoldOnce);
    g_heldPoint = static_cast<int>(row.point);
    {
        test_support::CThread holder([&] { row.holder(m_cache, way); });
        ASSERT_EQ(::WaitForSingleObject(g_heldArrived, 10000), WAIT_OBJECT_0) << "never reached";
        EXPECT_EQ(ServedTogether(m_cache, way), SERVERS * ROUNDS);
        ::SetEvent(g_heldLeave);
    }
    utils::g_holdHook.store(nullptr);
    ::CloseHandle(g_heldLeave);
    ::CloseHandle(g_heldArrived);
    EXPECT_TRUE(way.answered(m_cache, SHARED_NAME)) << "the held step left the pool whole";
}

std::string HeldStepName(const testing::TestParamInfo<std::tuple<CServeWay, CHeldStepRow>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, StaleServedTogether,
                         testing::Combine(testing::ValuesIn(kServeWays),
                                          testing::ValuesIn(kHeldStepRows)),
                         HeldStepName);

class StaleServedAtOnce : public testing::TestWithParam<CServeWay> {
protected:
    test_support::CFakeClock m_clock;
    CStaleCache m_cache{m_clock};
};

TEST_P(StaleServedAtOnce, EveryOneOfManyThreadsIsAnsweredWhileOtherNamesAreRemembered) {
    CHostEntry entry(SHARED_NAME, {}, {Address(10, 7, 7, 7)});
    m_cache.Remember(SHARED_NAME, entry.Get());
    m_clock.Advance(30000);
    std::atomic<bool> serving{true};
    int answered = 0;
    {
        test_support::CThread rememberer([&] {
            for (int i = 0; serving; ++i) {
                const std::string name = "other" + std::to_string(i % 64) + ".example.test";
                CHostEntry other(name, {}, {Address(10, 9, 9, i % 256)});
                m_cache.Remember(name.c_str(), other.Get(), m_clock.Ticks64() + i);
            }
        });
        answered = ServedTogether(m_cache, GetParam());
        serving = false;
    }
    EXPECT_EQ(answered, SERVERS * ROUNDS);
}

INSTANTIATE_TEST_SUITE_P(Ways, StaleServedAtOnce, testing::ValuesIn(kServeWays),
                         test_support::ROW_NAME);

}  // namespace
