// The price of the reverse gate while reverse lookups work: getnameinfo of an address that the
// name service answers at once (run it where the slow name service answers the address's PTR
// query, as reverse_bench.py does), direct, through the reverse gate's adapter (the path of the
// setting on) and through the replacement with the setting off (straight on). Each answer
// comes from the service: its records have a TTL of 0, so nothing caches them.
//
//   reverse_bench ADDRESS
#include "bench_report.h"
#include "dns/gate/DnsCenter.h"
#include "ReverseCalls.h"
#include "dns/entries/ReverseReplacements.h"
#include "dns/entries/RealEntries.h"
#include "utils/Clock.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

namespace {

constexpr long PAIRS = 2000;

sockaddr_in g_address{};
char g_host[NI_MAXHOST];

INT Direct() {
    return ::getnameinfo(reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address, g_host,
                         sizeof g_host, nullptr, 0, NI_NAMEREQD);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reverse_bench ADDRESS\n");
        return 2;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "reverse_bench: Windows Sockets unavailable\n");
        return 1;
    }
    g_address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, argv[1], &g_address.sin_addr) != 1) {
        std::fprintf(stderr, "reverse_bench: %s is no IPv4 address\n", argv[1]);
        return 2;
    }
    const INT first = Direct();
    if (first != 0) {
        std::fprintf(stderr, "reverse_bench: getnameinfo(%s) failed (%d)\n", argv[1], first);
        return 1;
    }
    std::printf("reverse_bench: %s is %s\n", argv[1], g_host);
    // The replacement reads the setting once, at its first call: off for this process.
    ::SetEnvironmentVariableW(L"DNSGATE_GATE_REVERSE", L"0");
    CDnsCenter gate(utils::SystemClock());
    CReverseStaleCache stale(utils::SystemClock());
    const auto* address = reinterpret_cast<const sockaddr*>(&g_address);

    double direct = 0;
    double gated = 0;
    bench::PairedMedianNanos(
        PAIRS, [] { Direct(); },
        [&] {
            GateGetNameInfo(gate, stale, &::getnameinfo, address, sizeof g_address, g_host,
                            sizeof g_host, nullptr, 0, NI_NAMEREQD);
        },
        &direct, &gated);
    double directAgain = 0;
    double off = 0;
    bench::PairedMedianNanos(
        PAIRS, [] { Direct(); },
        [&] {
            HookGetNameInfo(address, sizeof g_address, g_host, sizeof g_host, nullptr, 0,
                            NI_NAMEREQD);
        },
        &directAgain, &off);
    bench::Row("getnameinfo", "direct getnameinfo, name service answering", direct / 1000, "us");
    bench::Row("getnameinfo", "through the reverse gate, setting on / direct", gated / direct, "x");
    bench::Row("getnameinfo", "through the replacement, setting off / direct", off / directAgain,
               "x");
    ::WSACleanup();
    return 0;
}
