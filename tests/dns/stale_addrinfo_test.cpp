#include "dns/stale/AddrInfoStaleAnswers.h"

#include "support/StaleFakes.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using test_dns::Address;

constexpr DWORD LIMIT_MS = 60000;

// The real getaddrinfo builds the stale answers; a numeric host never reaches a name service.
class StaleAddrInfoTest : public testing::Test {
protected:
    StaleAddrInfoTest() {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~StaleAddrInfoTest() override {
        if (m_started) {
            ::WSACleanup();
        }
    }

    // Remembers the addresses under the name as getaddrinfo would give them: one entry per
    // socket type for each address, and one IPv6 address among them.
    void RememberList(PCSTR node, const std::vector<IN_ADDR>& addresses) {
        std::vector<sockaddr_in> v4(addresses.size() * 2);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::vector<ADDRINFOA> entries;
        entries.reserve(v4.size() + 1);
        for (size_t i = 0; i < v4.size(); ++i) {
            v4[i].sin_family = AF_INET;
            v4[i].sin_addr = addresses[i / 2];
            ADDRINFOA entry{};
            entry.ai_family = AF_INET;
            entry.ai_socktype = i % 2 ? SOCK_DGRAM : SOCK_STREAM;
            entry.ai_addrlen = sizeof(sockaddr_in);
            entry.ai_addr = reinterpret_cast<sockaddr*>(&v4[i]);
            entries.push_back(entry);
            if (i == 0) {
                ADDRINFOA six{};
                six.ai_family = AF_INET6;
                six.ai_addrlen = sizeof(v6);
                six.ai_addr = reinterpret_cast<sockaddr*>(&v6);
                entries.push_back(six);
            }
        }
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            entries[i].ai_next = &entries[i + 1];
        }
        RememberAddrInfo(m_cache, node, entries.data(), m_clock.Ticks64());
    }

    // The first IPv4 address and the port of a built list, which must hold that one address.
    static void ExpectOneAddress(const ADDRINFOA* list, IN_ADDR address, USHORT port) {
        ASSERT_NE(list, nullptr);
        for (const ADDRINFOA* entry = list; entry != nullptr; entry = entry->ai_next) {
            ASSERT_EQ(entry->ai_family, AF_INET);
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            EXPECT_EQ(in->sin_addr.S_un.S_addr, address.S_un.S_addr);
            EXPECT_EQ(::ntohs(in->sin_port), port);
        }
    }

    bool m_started = false;
    test_support::CFakeClock m_clock;
    CStaleCache m_cache{m_clock};
};

TEST_F(StaleAddrInfoTest, RemembersIpv4AddressesInOrderOnceEach) {
    RememberList("api.example.test", {Address(10, 0, 0, 1), Address(10, 0, 0, 2)});
    IN_ADDR first{};
    ASSERT_TRUE(m_cache.FirstAddress("API.example.test", LIMIT_MS, &first));
    EXPECT_EQ(first.S_un.S_addr, Address(10, 0, 0, 1).S_un.S_addr);
    // The same answer as gethostbyname would see it: two addresses, no duplicates.
    hostent* entry = m_cache.Serve("api.example.test", LIMIT_MS);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->h_addr_list[1], nullptr);
    EXPECT_EQ(reinterpret_cast<IN_ADDR*>(entry->h_addr_list[1])->S_un.S_addr,
              Address(10, 0, 0, 2).S_un.S_addr);
    EXPECT_EQ(entry->h_addr_list[2], nullptr);
    EXPECT_STREQ(entry->h_name, "api.example.test");
}

TEST_F(StaleAddrInfoTest, ServedAsTheRealFunctionsListOfOneAddress) {
    ASSERT_TRUE(m_started);
    RememberList("web.example.test", {Address(192, 0, 2, 44), Address(192, 0, 2, 45)});
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOA result = nullptr;
    INT code = -1;
    ::SetLastError(4242);
    ASSERT_TRUE(ServeStaleAddrInfo(m_cache, LIMIT_MS, &::getaddrinfo, "WEB.example.test", "8080",
                                   &hints, &result, &code));
    EXPECT_EQ(::GetLastError(), 4242u);
    EXPECT_EQ(code, 0);
    ExpectOneAddress(result, Address(192, 0, 2, 44), 8080);
    EXPECT_EQ(result->ai_socktype, SOCK_STREAM);
    ::freeaddrinfo(result);

    // Without hints too.
    result = nullptr;
    ASSERT_TRUE(ServeStaleAddrInfo(m_cache, LIMIT_MS, &::getaddrinfo, "web.example.test", nullptr,
                                   nullptr, &result, &code));
    ExpectOneAddress(result, Address(192, 0, 2, 44), 0);
    ::freeaddrinfo(result);
}

TEST_F(StaleAddrInfoTest, NotServedForAnIpv6FamilyAnOldAnswerOrAnUnknownName) {
    ASSERT_TRUE(m_started);
    RememberList("six.example.test", {Address(192, 0, 2, 60)});
    ADDRINFOA hints{};
    hints.ai_family = AF_INET6;
    PADDRINFOA result = reinterpret_cast<PADDRINFOA>(1);
    INT code = -1;
    EXPECT_FALSE(ServeStaleAddrInfo(m_cache, LIMIT_MS, &::getaddrinfo, "six.example.test", nullptr,
                                    &hints, &result, &code));
    EXPECT_EQ(result, reinterpret_cast<PADDRINFOA>(1));
    EXPECT_FALSE(ServeStaleAddrInfo(m_cache, LIMIT_MS, &::getaddrinfo, "never.example.test",
                                    nullptr, nullptr, &result, &code));
    m_clock.Advance(LIMIT_MS + 1);
    EXPECT_FALSE(ServeStaleAddrInfo(m_cache, LIMIT_MS, &::getaddrinfo, "six.example.test", nullptr,
                                    nullptr, &result, &code));
    EXPECT_EQ(code, -1);
}

TEST_F(StaleAddrInfoTest, WideNamesShareTheCacheWhenAscii) {
    ASSERT_TRUE(m_started);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr = Address(198, 51, 100, 7);
    ADDRINFOW entry{};
    entry.ai_family = AF_INET;
    entry.ai_addrlen = sizeof(v4);
    entry.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    RememberAddrInfoW(m_cache, L"Mail.Example.Test", &entry, m_clock.Ticks64());
    // Not ASCII: not remembered.
    RememberAddrInfoW(m_cache, L"m\u00e4il.example.test", &entry, m_clock.Ticks64());

    EXPECT_NE(m_cache.Serve("mail.example.test", LIMIT_MS), nullptr);
    PADDRINFOW result = nullptr;
    INT code = -1;
    ASSERT_TRUE(ServeStaleAddrInfoW(m_cache, LIMIT_MS, &::GetAddrInfoW, L"MAIL.example.test", L"25",
                                    nullptr, &result, &code));
    ASSERT_NE(result, nullptr);
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    EXPECT_EQ(in->sin_addr.S_un.S_addr, Address(198, 51, 100, 7).S_un.S_addr);
    EXPECT_EQ(::ntohs(in->sin_port), 25);
    ::FreeAddrInfoW(result);
    EXPECT_FALSE(ServeStaleAddrInfoW(m_cache, LIMIT_MS, &::GetAddrInfoW, L"m\u00e4il.example.test",
                                     nullptr, nullptr, &result, &code));
}

}  // namespace
