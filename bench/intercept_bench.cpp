// gethostbyname("localhost") through the real resolver, first as the process finds it, then
// with dnsgate.dll loaded and its interception installed: what a host pays per working
// lookup for the gate.
#include "bench_report.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int ROUNDS = 7;
constexpr long ITERATIONS = 4000;
constexpr size_t ENTRY_BYTES = 5;

double LocalhostMicros() {
    return bench::MedianNanosPerIteration(1, ITERATIONS,
                                          [](long n) {
                                              for (long i = 0; i < n; ++i) {
                                                  ::gethostbyname("localhost");
                                              }
                                          }) /
           1000.0;
}

// The first bytes of the real entry: installing the interception patches them.
bool EntryBytes(unsigned char (&bytes)[ENTRY_BYTES]) {
    const void* entry = reinterpret_cast<const void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "gethostbyname"));
    if (entry == nullptr) {
        return false;
    }
    std::memcpy(bytes, entry, ENTRY_BYTES);
    return true;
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
    unsigned char plain[ENTRY_BYTES];
    if (!EntryBytes(plain)) {
        std::fprintf(stderr, "intercept_bench: ws2_32 has no gethostbyname\n");
        return 1;
    }
    // The DLL pins itself once loaded and its interception stays until the process ends, so
    // every round without it comes first.
    std::vector<double> without, with;
    for (int r = 0; r < ROUNDS; ++r) {
        without.push_back(LocalhostMicros());
    }
    if (::LoadLibraryW(argv[1]) == nullptr) {
        std::fprintf(stderr, "intercept_bench: cannot load %ls (%lu)\n", argv[1], ::GetLastError());
        return 1;
    }
    unsigned char patched[ENTRY_BYTES];
    if (!EntryBytes(patched) || std::memcmp(plain, patched, ENTRY_BYTES) == 0) {
        std::fprintf(stderr, "intercept_bench: %ls did not intercept gethostbyname\n", argv[1]);
        return 1;
    }
    for (int r = 0; r < ROUNDS; ++r) {
        with.push_back(LocalhostMicros());
    }
    const double plainMicros = bench::Median(without);
    const double gatedMicros = bench::Median(with);
    bench::Row("interception", "gethostbyname(localhost) without the gate", plainMicros, "us");
    bench::Row("interception", "gethostbyname(localhost) through the gate", gatedMicros, "us");
    bench::Row("interception", "with / without", gatedMicros / plainMicros, "x");
    return 0;
}
