// The price of the gate while resolution works: the gate over a real function that returns
// at once, against that function called directly, beside the floor of what the gate's
// working path cannot avoid.
#include "bench_report.h"
#include "dns/DnsCenter.h"
#include "utils/Clock.h"
#include "utils/CriticalSection.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

hostent g_entry{};

hostent* WSAAPI InstantLookup(const char*) {
    return &g_entry;
}

GetHostByNameFn g_instant = &InstantLookup;

constexpr int RUNS = 7;
constexpr long ITERATIONS = 1000000;

// Three tick reads, four interlocked operations and one uncontended critical section: the
// gate's working path does at least this much.
double FloorNanos() {
    utils::CCriticalSection section;
    volatile LONG a = 0;
    volatile LONG b = 0;
    volatile DWORD sink = 0;
    return bench::MedianNanosPerIteration(RUNS, ITERATIONS, [&](long n) {
        for (long i = 0; i < n; ++i) {
            sink = sink + ::GetTickCount() + ::GetTickCount();
            ::InterlockedIncrement(&a);
            ::InterlockedExchange(&b, 0);
            sink = sink + ::GetTickCount();
            ::InterlockedDecrement(&a);
            ::InterlockedDecrement(&b);
            utils::CScopedLock lock(section);
        }
    });
}

double DirectNanos() {
    GetHostByNameFn volatile fn = g_instant;
    volatile LONG sink = 0;
    return bench::MedianNanosPerIteration(RUNS, ITERATIONS, [&](long n) {
        for (long i = 0; i < n; ++i) {
            sink = sink + (fn("localhost") != nullptr);
        }
    });
}

struct CThreadedResult {
    double nanosPerLookup;  // thread-time per lookup
    double lookupsPerSecond;
    double waitedShare;  // lookups that took 50 ms or more, i.e. sat in a 100 ms poll
};

// Each thread runs `perThread` lookups through one fresh gate; at one or two threads no
// lookup ever waits, so the figure is the gate's own work plus its contention.
CThreadedResult Threaded(int threads, long perThread, int runs) {
    std::vector<double> nanos;
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
        CDnsCenter gate(utils::SystemClock(), &g_instant);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> threadSeconds(threads, 0.0);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                ++ready;
                while (!go.load()) {
                }
                double start = bench::NowSeconds();
                for (long i = 0; i < perThread; ++i) {
                    gate.GetHostByName("localhost");
                }
                threadSeconds[t] = bench::NowSeconds() - start;
            });
        }
        while (ready.load() != threads) {
        }
        double wallStart = bench::NowSeconds();
        go = true;
        for (auto& th : pool) {
            th.join();
        }
        double wall = bench::NowSeconds() - wallStart;
        double busy = 0;
        for (double s : threadSeconds) {
            busy += s;
        }
        double total = static_cast<double>(perThread) * threads;
        nanos.push_back(busy * 1e9 / total);
        rates.push_back(total / wall);
    }
    return {bench::Median(nanos), bench::Median(rates), 0.0};
}

// Threads call the gate back to back for `seconds` of wall time.
CThreadedResult ForDuration(int threads, double seconds) {
    CDnsCenter gate(utils::SystemClock(), &g_instant);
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
                gate.GetHostByName("localhost");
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
    return {wall * threads * 1e9 / total, total / wall, static_cast<double>(waited.load()) / total};
}

}  // namespace

int main() {
    double floor = FloorNanos();
    double direct = DirectNanos();
    CThreadedResult one = Threaded(1, ITERATIONS, RUNS);
    CThreadedResult two = Threaded(2, ITERATIONS / 2, RUNS);
    double added1 = one.nanosPerLookup - direct;
    double added2 = two.nanosPerLookup - direct;

    bench::Row("working path", "floor: 3 ticks + 4 interlocked + 1 critical section", floor, "ns");
    bench::Row("working path", "direct call of the real function", direct, "ns");
    bench::Row("working path", "gate, 1 thread", one.nanosPerLookup, "ns/lookup");
    bench::Row("working path", "gate adds, 1 thread", added1, "ns");
    bench::Row("working path", "gate adds / floor, 1 thread (target <= 2.5, <= 150 ns)",
               added1 / floor, "x");
    bench::Row("working path", "gate, 2 threads", two.nanosPerLookup, "ns/lookup");
    bench::Row("working path", "gate adds, 2 threads / 1 thread (target <= 3)", added2 / added1,
               "x");
    for (int threads : {4, 8}) {
        // Bounded by time: a third lookup in flight waits 100 ms by design.
        CThreadedResult many = ForDuration(threads, 2.0);
        char measure[96];
        std::snprintf(measure, sizeof measure, "gate, %d threads", threads);
        bench::Row("working path", measure, many.lookupsPerSecond, "lookups/s");
        std::snprintf(measure, sizeof measure, "gate, %d threads: lookups that waited", threads);
        bench::Row("working path", measure, many.waitedShare * 100.0, "%");
    }
    return 0;
}
