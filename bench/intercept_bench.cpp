// gethostbyname("localhost") through the real resolver, first as the process finds it, then
// with dnsgate.dll loaded and its interception installed: what a host pays per working
// lookup for the gate.
#include "bench_report.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace {

constexpr int RUNS = 5;
constexpr long ITERATIONS = 4000;

double LocalhostMicros() {
    return bench::MedianNanosPerIteration(RUNS, ITERATIONS,
                                          [](long n) {
                                              for (long i = 0; i < n; ++i) {
                                                  ::gethostbyname("localhost");
                                              }
                                          }) /
           1000.0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: intercept_bench PATH-TO-dnsgate.dll\n");
        return 2;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "intercept_bench: WSAStartup failed\n");
        return 1;
    }
    if (::gethostbyname("localhost") == nullptr) {
        std::fprintf(stderr, "intercept_bench: localhost does not resolve (%d)\n",
                     ::WSAGetLastError());
        return 1;
    }
    double without = LocalhostMicros();
    if (::LoadLibraryW(argv[1]) == nullptr) {
        std::fprintf(stderr, "intercept_bench: cannot load %ls (%lu)\n", argv[1], ::GetLastError());
        return 1;
    }
    double with = LocalhostMicros();
    bench::Row("interception", "gethostbyname(localhost) without the gate", without, "us");
    bench::Row("interception", "gethostbyname(localhost) through the gate", with, "us");
    bench::Row("interception", "with / without", with / without, "x");
    return 0;
}
