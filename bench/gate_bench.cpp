// The price of the gate while resolution works: the gate over a real function that returns
// at once, against that function called directly, beside the floor of what the gate's
// working path cannot avoid.
//
// Machines that run this are often busy with other work, so every figure is the median of
// rounds that take one sample of each measure in turn: a burst of load then spoils one round
// of every measure instead of every run of one.
//
//   gate_bench [--quick]   (--quick skips the 4- and 8-thread runs)
#include "bench_report.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "AddrInfoCalls.h"
#include "dns/entries/AddrInfoReplacements.h"
#include "dns/shared_streak/SharedStreak.h"
#include "utils/Clock.h"
#include "utils/CriticalSection.h"
#include "utils/SehGuard.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

hostent g_entry{};

hostent* WSAAPI InstantLookup(const char*) {
    return &g_entry;
}

GetHostByNameFn g_instant = &InstantLookup;

// A lookup that keeps its thread about a millisecond, as an answer from a nearby cache does:
// long enough for a third lookup to find two in flight.
hostent* WSAAPI MillisecondLookup(const char*) {
    ::Sleep(1);
    return &g_entry;
}

GetHostByNameFn g_millisecond = &MillisecondLookup;

constexpr int ROUNDS = 15;
constexpr long ITERATIONS = 400000;

// The CPUs that two-thread loops are pinned to, one per thread: where the machine puts two
// threads moves what they cost each other by up to 2x, so the loops that are compared run on
// the same two. Empty when the process may run on fewer than two.
std::vector<DWORD_PTR> PinnedCpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::vector<DWORD_PTR> cpus;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
        return cpus;
    }
    for (int bit = 0; bit < static_cast<int>(sizeof(DWORD_PTR) * 8) && cpus.size() < 2; ++bit) {
        const DWORD_PTR mask = static_cast<DWORD_PTR>(1) << bit;
        if ((process & mask) != 0) {
            cpus.push_back(mask);
        }
    }
    if (cpus.size() < 2) {
        cpus.clear();
    }
    return cpus;
}

const std::vector<DWORD_PTR> g_pinned = PinnedCpus();

// Runs body(t, iterations) on `threads` threads released together and gives the thread-time
// per iteration in nanoseconds (the sum of the threads' times over all their iterations).
// With `pinned`, thread t runs on the t-th CPU of g_pinned.
double ThreadNanos(int threads, long perThread, const std::function<void(int, long)>& body,
                   bool pinned = false) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> threadSeconds(threads, 0.0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            if (pinned && static_cast<size_t>(t) < g_pinned.size()) {
                ::SetThreadAffinityMask(::GetCurrentThread(), g_pinned[t]);
            }
            ++ready;
            while (!go.load()) {
            }
            double start = bench::NowSeconds();
            body(t, perThread);
            threadSeconds[t] = bench::NowSeconds() - start;
        });
    }
    while (ready.load() != threads) {
    }
    go = true;
    for (auto& th : pool) {
        th.join();
    }
    double busy = 0;
    for (double s : threadSeconds) {
        busy += s;
    }
    return busy * 1e9 / (static_cast<double>(perThread) * threads);
}

// The words a floor loop works on; apart, each on a cache line of its own, or shared by all
// threads of the loop.
struct alignas(64) CFloorWords {
    volatile LONG active = 0;
    volatile LONG completion = 0;
};

// Three tick reads, four interlocked operations and one uncontended critical section: the
// gate's working path does at least this much. With `shared` words, the loop pays what two
// threads pay when both change the same in-flight counters, as two gated lookups must.
double FloorNanos(int threads, long perThread, bool shared, bool pinned = false) {
    std::vector<CFloorWords> words(threads);
    return ThreadNanos(
        threads, perThread,
        [&](int t, long n) {
            CFloorWords& mine = words[shared ? 0 : t];
            utils::CCriticalSection section;
            volatile DWORD sink = 0;
            for (long i = 0; i < n; ++i) {
                sink = sink + ::GetTickCount() + ::GetTickCount();
                ::InterlockedIncrement(&mine.active);
                sink = sink + ::GetTickCount();
                ::InterlockedExchange(&mine.completion, mine.completion);
                ::InterlockedDecrement(&mine.active);
                ::InterlockedDecrement(&mine.completion);
                utils::CScopedLock lock(section);
            }
        },
        pinned);
}

// What the working path of any gate that counts its lookups must do: one tick read, a rise
// and a fall of one word (on one line), and the real call, indirect and under the structured
// exception guard.
struct CMinimumCall {
    GetHostByNameFn fn;
    hostent* result;
};

void MinimumBody(void* context) noexcept {
    auto& call = *static_cast<CMinimumCall*>(context);
    call.result = call.fn("localhost");
}

double PathMinimumNanos(long n) {
    CFloorWords words;
    volatile ULONGLONG sink = 0;
    CMinimumCall call{g_instant, nullptr};
    double start = bench::NowSeconds();
    for (long i = 0; i < n; ++i) {
        sink = sink + ::GetTickCount64();
        ::InterlockedExchangeAdd(&words.active, 1);
        utils::CallGuarded(&MinimumBody, &call, &utils::AcceptAnyException, nullptr, nullptr);
        ::InterlockedExchangeAdd(&words.active, 0xFFFF);
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(n);
}

double DirectNanos(long n) {
    GetHostByNameFn volatile fn = g_instant;
    volatile LONG sink = 0;
    double start = bench::NowSeconds();
    for (long i = 0; i < n; ++i) {
        sink = sink + (fn("localhost") != nullptr);
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(n);
}

// At one or two threads no lookup ever waits, so the figure is the gate's own work plus
// what the threads cost each other.
double GateNanos(int threads, long perThread, bool pinned = false, CLiveState* live = nullptr) {
    CDnsCenter gate(utils::SystemClock(), nullptr, live);
    return ThreadNanos(
        threads, perThread,
        [&](int, long n) {
            for (long i = 0; i < n; ++i) {
                GateGetHostByName(gate, g_instant, "localhost");
            }
        },
        pinned);
}

// The gate publishing its live state into a block as the process's section holds it; every
// other figure is taken with the live state off.
double GateLiveNanos(long n) {
    static live_state::CStateSection block{};
    CLiveState live;
    live.PublishInto(&block);
    return GateNanos(1, n, false, &live);
}

// The streak switched on and nothing else, for the shared-streak gate.
class CShareStreakOn final : public utils::CSettingsSource {
public:
    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override {
        value.clear();
        if (std::wcscmp(name, utils::SHARE_STREAK_ENV) != 0) {
            return false;
        }
        value = L"1";
        return true;
    }
    bool ReadRegistryDword(const wchar_t*, DWORD*) noexcept override { return false; }
};

// The same loop with the streak shared, over a state in this process's memory: what the
// working path reads of the session's state, without the section's name.
double SharedGateNanos(long n) {
    CShareStreakOn settings;
    CSystemProbeOwners owners;
    CSharedStreakLayout state{};
    CSharedStreak::Prepare(state, owners.BootTime());
    CDnsCenter gate(utils::SystemClock(), &settings);
    gate.ShareStreakOver(state, owners);
    GateGetHostByName(gate, g_instant, "localhost");
    const double start = bench::NowSeconds();
    for (long i = 0; i < n; ++i) {
        GateGetHostByName(gate, g_instant, "localhost");
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(n);
}

struct CRateResult {
    double lookupsPerSecond;
    double waitedShare;  // lookups that took 50 ms or more, i.e. sat in a 100 ms poll
};

// Threads call the gate, or with `gated` false the real function itself, back to back for
// `seconds` of wall time.
CRateResult ForDuration(int threads, double seconds, GetHostByNameFn* real, bool gated) {
    CDnsCenter gate(utils::SystemClock());
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::atomic<long> waited{0};
    std::vector<std::thread> pool;
    double start = bench::NowSeconds();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            long mine = 0;
            long slow = 0;
            while (!stop.load()) {
                double before = bench::NowSeconds();
                if (gated) {
                    GateGetHostByName(gate, *real, "localhost");
                } else {
                    (*real)("localhost");
                }
                if (bench::NowSeconds() - before >= 0.05) {
                    ++slow;
                }
                ++mine;
            }
            lookups += mine;
            waited += slow;
        });
    }
    while (bench::NowSeconds() - start < seconds) {
        ::Sleep(10);
    }
    stop = true;
    for (auto& th : pool) {
        th.join();
    }
    double wall = bench::NowSeconds() - start;
    double total = static_cast<double>(lookups.load());
    return {total / wall, static_cast<double>(waited.load()) / total};
}

// getaddrinfo("localhost") as the real function answers it, through the gate's adapter (the
// path of the setting on), and through the replacement with the setting off (straight on).
// The real call costs microseconds and drifts with the machine's load far more than the gate
// costs, so each round runs the arms in a random order, CALLS calls each, and gives one
// ratio per arm against the direct arm of the same round; the figure is the median ratio.
constexpr int ADDR_INFO_ROUNDS = 1500;
constexpr long ADDR_INFO_CALLS = 50;

enum class EAddrInfoPath { Direct, Gated, SettingOff };

double AddrInfoNanos(EAddrInfoPath path, CDnsCenter& gate, long n) {
    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    double start = bench::NowSeconds();
    for (long i = 0; i < n; ++i) {
        PADDRINFOA result = nullptr;
        switch (path) {
            case EAddrInfoPath::Direct:
                ::getaddrinfo("localhost", nullptr, &hints, &result);
                break;
            case EAddrInfoPath::Gated:
                GateGetAddrInfo(gate, &::getaddrinfo, "localhost", nullptr, &hints, &result);
                break;
            case EAddrInfoPath::SettingOff:
                HookGetAddrInfo("localhost", nullptr, &hints, &result);
                break;
        }
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(n);
}

void AddrInfoRows() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::printf("getaddrinfo rows skipped: Windows Sockets unavailable\n");
        return;
    }
    // The replacement reads the setting once, at its first call: off for this process.
    ::SetEnvironmentVariableW(L"DNSGATE_GATE_ALL", L"0");
    CDnsCenter gate(utils::SystemClock());
    // Warm: the first calls load the resolver's modules.
    AddrInfoNanos(EAddrInfoPath::Direct, gate, ADDR_INFO_CALLS);
    AddrInfoNanos(EAddrInfoPath::Gated, gate, ADDR_INFO_CALLS);
    AddrInfoNanos(EAddrInfoPath::SettingOff, gate, ADDR_INFO_CALLS);
    std::mt19937 order(20261224);
    std::vector<double> direct, gatedRatio, offRatio;
    EAddrInfoPath arms[] = {EAddrInfoPath::Direct, EAddrInfoPath::Gated, EAddrInfoPath::SettingOff};
    for (int r = 0; r < ADDR_INFO_ROUNDS; ++r) {
        std::shuffle(std::begin(arms), std::end(arms), order);
        double nanos[3] = {};
        for (EAddrInfoPath arm : arms) {
            nanos[static_cast<int>(arm)] = AddrInfoNanos(arm, gate, ADDR_INFO_CALLS);
        }
        direct.push_back(nanos[0]);
        gatedRatio.push_back(nanos[1] / nanos[0]);
        offRatio.push_back(nanos[2] / nanos[0]);
    }
    bench::Row("getaddrinfo", "direct getaddrinfo(\"localhost\")", bench::Median(direct), "ns");
    bench::Row("getaddrinfo", "through the gate, setting on / direct", bench::Median(gatedRatio),
               "x");
    bench::Row("getaddrinfo", "through the replacement, setting off / direct",
               bench::Median(offRatio), "x");
    ::WSACleanup();
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

    // Every measure once per round, so a burst of load spoils a round of each. The
    // two-thread loops of the gate and the shared floor run pinned to the same two CPUs, one
    // after the other (A B A B ...). Where a virtual machine's host puts those two CPUs still
    // moves the shared floor by up to 2x between rounds, so the two are compared round by
    // round: the figure is the median of each round's ratio.
    // The on / off rows of the live state and of the shared streak are such ratios too: the
    // machine's state moves the gate by more than the few nanoseconds they compare.
    std::vector<double> floor1, floor2, direct, gate1, gate2, minimum, sharedRatio, liveRatio,
        shared1, sharedStreakRatio;
    for (int r = 0; r < ROUNDS; ++r) {
        minimum.push_back(PathMinimumNanos(ITERATIONS));
        floor1.push_back(FloorNanos(1, ITERATIONS, false));
        direct.push_back(DirectNanos(ITERATIONS));
        gate1.push_back(GateNanos(1, ITERATIONS));
        const double added = gate1.back() - direct.back();
        liveRatio.push_back((GateLiveNanos(ITERATIONS) - direct.back()) / added);
        shared1.push_back(SharedGateNanos(ITERATIONS));
        sharedStreakRatio.push_back((shared1.back() - direct.back()) / added);
        gate2.push_back(GateNanos(2, ITERATIONS / 2, true));
        floor2.push_back(FloorNanos(2, ITERATIONS / 2, true, true));
        sharedRatio.push_back((gate2.back() - direct.back()) / floor2.back());
    }
    const double pathMinimum = bench::Median(minimum);
    const double floor = bench::Median(floor1);
    const double sharedFloor = bench::Median(floor2);
    const double call = bench::Median(direct);
    const double one = bench::Median(gate1);
    const double two = bench::Median(gate2);
    const double added1 = one - call;
    const double added2 = two - call;

    if (g_pinned.empty()) {
        std::printf("two-thread loops not pinned: the process may run on fewer than two CPUs\n");
    }
    bench::Row("working path",
               "path minimum: 1 tick + 2 interlocked on one line + a guarded indirect call",
               pathMinimum, "ns");
    bench::Row("working path", "floor: 3 ticks + 4 interlocked + 1 critical section", floor, "ns");
    bench::Row("working path", "floor, 2 threads sharing the interlocked words", sharedFloor, "ns");
    bench::Row("working path", "direct call of the real function", call, "ns");
    bench::Row("working path", "gate, 1 thread", one, "ns/lookup");
    bench::Row("working path", "gate adds, 1 thread", added1, "ns");
    bench::Row("working path", "gate adds / path minimum, 1 thread", added1 / pathMinimum, "x");
    bench::Row("working path", "gate adds / floor, 1 thread", added1 / floor, "x");
    bench::Row("working path", "gate adds, 1 thread, live state on / off", bench::Median(liveRatio),
               "x");
    bench::Row("working path", "gate adds, 1 thread, shared streak on",
               bench::Median(shared1) - call, "ns");
    bench::Row("working path", "gate adds, 1 thread, shared streak on / off",
               bench::Median(sharedStreakRatio), "x");
    bench::Row("working path", "gate, 2 threads", two, "ns/lookup");
    bench::Row("working path", "gate adds, 2 threads", added2, "ns");
    bench::Row("working path", "gate adds, 2 threads / 1 thread", added2 / added1, "x");
    bench::Row("working path", "shared floor / floor", sharedFloor / floor, "x");
    bench::Row("working path", "gate adds, 2 threads / shared floor", bench::Median(sharedRatio),
               "x");
    AddrInfoRows();
    if (quick) {
        return 0;
    }
    struct CLoad {
        const char* what;
        GetHostByNameFn* real;
    };
    const CLoad loads[] = {{"instant", &g_instant}, {"1 ms", &g_millisecond}};
    for (const CLoad& load : loads) {
        for (int threads : {4, 8}) {
            // Bounded by time: a third lookup in flight waits 100 ms by design.
            CRateResult many = ForDuration(threads, 2.0, load.real, true);
            char measure[96];
            if (load.real == &g_millisecond) {
                // What the same threads get without the gate, for comparison.
                CRateResult plain = ForDuration(threads, 2.0, load.real, false);
                std::snprintf(measure, sizeof measure, "direct, %d threads, %s lookups", threads,
                              load.what);
                bench::Row("working path", measure, plain.lookupsPerSecond, "lookups/s");
            }
            std::snprintf(measure, sizeof measure, "gate, %d threads, %s lookups", threads,
                          load.what);
            bench::Row("working path", measure, many.lookupsPerSecond, "lookups/s");
            std::snprintf(measure, sizeof measure,
                          "gate, %d threads, %s lookups: lookups that waited", threads, load.what);
            bench::Row("working path", measure, many.waitedShare * 100.0, "%");
        }
    }
    return 0;
}
