#pragma once

// Fakes of gethostbyaddr, getnameinfo and GetNameInfoW on the gate's scripted clock, and a
// rig with the two gates of a process: the forward one and the reverse one, both of the
// gate's class, over the same clock.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "ReverseCalls.h"
#include "support/GateFakes.h"
#include "support/StaleFakes.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace test_reverse {

// What the fake reverse lookups answer for a name, and what they give for a buffer too small:
// Wine's number, which is no Windows Sockets code (the gate must take it from the real
// function, not know it).
constexpr const char* FAKE_NAME = "name.example";
constexpr INT FAKE_OVERFLOW = -12;
constexpr const char* FAKE_SERVICE = "svc";
constexpr const char* FAKE_NUMERIC_SERVICE = "80";

// What the fake real function does on its next name lookup (a call without NI_NUMERICHOST).
struct CReversePlan {
    INT code = 0;
    DWORD durationMs = 0;
    bool fault = false;
    DWORD lastError = 0;  // left by a faulting call
};

struct CFakeReverse {
    test_dns::CScriptedClock* clock = nullptr;
    CReversePlan plan;
    std::vector<INT> flags;  // of every getnameinfo-shaped call, in order
    int lookups = 0;         // calls that asked the name service
    std::string name = FAKE_NAME;
    hostent entry{};
    char* aliasList[1] = {nullptr};
    char* addressList[2] = {nullptr, nullptr};
    unsigned char address[16] = {};

    // Runs the plan; true when the call is to answer with the name.
    bool Lookup() {
        ++lookups;
        clock->Advance(plan.durationMs);
        if (plan.fault) {
            ::SetLastError(plan.lastError);
            *static_cast<volatile int*>(nullptr) = 1;
        }
        return plan.code == 0;
    }
};

inline CFakeReverse g_reverse;

inline std::string NumericForm(const sockaddr* address) {
    char text[64] = "?";
    if (address->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else {
        const auto* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        std::snprintf(text, sizeof text, "v6:%02x%02x..%02x%02x", b[0], b[1], b[14], b[15]);
    }
    return text;
}

template <class Char>
bool Put(const std::string& text, Char* buffer, DWORD length) {
    if (text.size() + 1 > length) {
        return false;
    }
    for (size_t i = 0; i <= text.size(); ++i) {
        buffer[i] = static_cast<Char>(static_cast<unsigned char>(text.c_str()[i]));
    }
    return true;
}

template <class Char>
INT FakeNameInfo(const sockaddr* address, socklen_t, Char* host, DWORD hostLength, Char* service,
                 DWORD serviceLength, INT flags) {
    g_reverse.flags.push_back(flags);
    std::string hostText;
    if (host != nullptr && hostLength != 0) {
        if ((flags & NI_NUMERICHOST) != 0) {
            hostText = NumericForm(address);
        } else if (g_reverse.Lookup()) {
            hostText = g_reverse.name;
        } else if ((flags & NI_NAMEREQD) != 0) {
            ::SetLastError(static_cast<DWORD>(g_reverse.plan.code));
            return g_reverse.plan.code;
        } else {
            hostText = NumericForm(address);
        }
        if (!Put(hostText, host, hostLength)) {
            return FAKE_OVERFLOW;
        }
    }
    if (service != nullptr &&
        !Put((flags & NI_NUMERICSERV) != 0 ? FAKE_NUMERIC_SERVICE : FAKE_SERVICE, service,
             serviceLength)) {
        return FAKE_OVERFLOW;
    }
    return 0;
}

inline INT WSAAPI FakeGetNameInfo(const sockaddr* address, socklen_t length, PCHAR host,
                                  DWORD hostLength, PCHAR service, DWORD serviceLength, INT flags) {
    return FakeNameInfo(address, length, host, hostLength, service, serviceLength, flags);
}
inline INT WSAAPI FakeGetNameInfoW(const sockaddr* address, socklen_t length, PWCHAR host,
                                   DWORD hostLength, PWCHAR service, DWORD serviceLength,
                                   INT flags) {
    return FakeNameInfo(address, length, host, hostLength, service, serviceLength, flags);
}

inline hostent* WSAAPI FakeGetHostByAddr(const char* address, int length, int type) {
    if (!g_reverse.Lookup()) {
        ::SetLastError(static_cast<DWORD>(g_reverse.plan.code));
        return nullptr;
    }
    std::memcpy(g_reverse.address, address, static_cast<size_t>(length));
    g_reverse.addressList[0] = reinterpret_cast<char*>(g_reverse.address);
    g_reverse.entry.h_name = g_reverse.name.data();
    g_reverse.entry.h_aliases = g_reverse.aliasList;
    g_reverse.entry.h_addrtype = static_cast<short>(type);
    g_reverse.entry.h_length = static_cast<short>(length);
    g_reverse.entry.h_addr_list = g_reverse.addressList;
    ::SetLastError(0);
    return &g_reverse.entry;
}

// An address as both shapes take it.
struct CAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int Family() const { return storage.ss_family; }
    const char* Bytes() const {
        if (Family() == AF_INET) {
            return reinterpret_cast<const char*>(
                &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr);
        }
        return reinterpret_cast<const char*>(
            &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    }
    int ByteCount() const { return Family() == AF_INET ? 4 : 16; }
};

inline CAddress Ipv4(int a, int b, int c, int d) {
    CAddress address;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(80);
    in->sin_addr = test_dns::Address(a, b, c, d);
    address.length = sizeof(sockaddr_in);
    return address;
}

inline CAddress Ipv6(std::initializer_list<int> bytes) {
    CAddress address;
    auto* in = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(80);
    int i = 0;
    for (int b : bytes) {
        in->sin6_addr.s6_addr[i++] = static_cast<unsigned char>(b);
    }
    address.length = sizeof(sockaddr_in6);
    return address;
}

// The stale-answer setting for the gates, fixed at construction.
struct CReverseRig {
    static constexpr DWORD START = 4000000;

    explicit CReverseRig(const wchar_t* serveStale = nullptr)
        : clock(START),
          resolver(clock),
          settings(serveStale, false, 0),
          forward(clock, &settings),
          reverse(clock, &settings),
          stale(clock) {
        g_reverse = CFakeReverse{};
        g_reverse.clock = &clock;
    }

    test_dns::CScriptedClock clock;
    test_dns::CFakeResolver resolver;
    test_dns::CStaleSettingSource settings;
    CDnsCenter forward;
    CDnsCenter reverse;
    CReverseStaleCache stale;
};

// What a call through one entry gave, whatever the entry's shape.
struct CReverseResult {
    bool answered = false;
    INT code = 0;         // the name-info entries' return value
    DWORD lastError = 0;  // right after the call
    std::string host;     // the name, or the numeric form
    std::string service;
    hostent* entry = nullptr;  // gethostbyaddr's
};

template <class Char>
std::string Narrow(const Char* text) {
    std::string narrow;
    for (; *text != 0; ++text) {
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

// One entry, called the same way whatever its shape: the address and the flags (gethostbyaddr
// takes none), with a host buffer of hostLength characters.
struct CReverseEntry {
    const char* name;
    CReverseResult (*call)(CReverseRig& rig, const CAddress& address, INT flags, DWORD hostLength);
    bool nameInfo;
    // The flags every call of the row adds (NI_NAMEREQD for the name-required rows).
    INT flags;
};

inline void PrintTo(const CReverseEntry& entry, std::ostream* out) {
    *out << entry.name;
}

constexpr DWORD CALLER_ERROR = 0x0000BEEF;

inline CReverseResult CallHostByAddr(CReverseRig& rig, const CAddress& address, INT, DWORD) {
    CReverseResult result;
    ::SetLastError(CALLER_ERROR);
    result.entry = GateGetHostByAddr(rig.reverse, rig.stale, &FakeGetHostByAddr, address.Bytes(),
                                     address.ByteCount(), address.Family());
    result.lastError = ::GetLastError();
    result.answered = result.entry != nullptr;
    if (result.answered && result.entry->h_name != nullptr) {
        result.host = result.entry->h_name;
    }
    return result;
}

template <class Char, class Real, class Gate>
CReverseResult CallNameInfoAs(Gate gate, Real real, CReverseRig& rig, const CAddress& address,
                              INT flags, DWORD hostLength) {
    CReverseResult result;
    std::vector<Char> host(hostLength + 1, 0);
    Char service[32] = {};
    ::SetLastError(CALLER_ERROR);
    result.code = gate(rig.reverse, rig.stale, real, address.Get(), address.length,
                       hostLength == 0 ? nullptr : host.data(), hostLength, service, 32, flags);
    result.lastError = ::GetLastError();
    result.answered = result.code == 0;
    if (result.answered) {
        result.host = Narrow(host.data());
        result.service = Narrow(service);
    }
    return result;
}

inline CReverseResult CallNameInfo(CReverseRig& rig, const CAddress& address, INT flags,
                                   DWORD hostLength) {
    return CallNameInfoAs<char>(&GateGetNameInfo, &FakeGetNameInfo, rig, address, flags,
                                hostLength);
}
inline CReverseResult CallNameInfoW(CReverseRig& rig, const CAddress& address, INT flags,
                                    DWORD hostLength) {
    return CallNameInfoAs<wchar_t>(&GateGetNameInfoW, &FakeGetNameInfoW, rig, address, flags,
                                   hostLength);
}

inline const CReverseEntry REVERSE_ENTRIES[] = {
    {"gethostbyaddr", &CallHostByAddr, false, 0},
    {"getnameinfo", &CallNameInfo, true, 0},
    {"getnameinfo_NameRequired", &CallNameInfo, true, NI_NAMEREQD},
    {"GetNameInfoW", &CallNameInfoW, true, 0},
    {"GetNameInfoW_NameRequired", &CallNameInfoW, true, NI_NAMEREQD},
};

inline CReverseResult Call(const CReverseEntry& entry, CReverseRig& rig, const CAddress& address,
                           INT flags = 0, DWORD hostLength = NI_MAXHOST) {
    return entry.call(rig, address, flags | entry.flags, hostLength);
}

}  // namespace test_reverse
