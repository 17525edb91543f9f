#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

// What every benchmark program shares: a high-resolution stopwatch, the median of repeated
// runs, and one row format that scripts/bench gathers into a single table:
//   row <TAB> path <TAB> measure <TAB> value <TAB> unit
namespace bench {

inline double NowSeconds() noexcept {
    static const double frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs fn(iterations) `runs` times and gives the median time per iteration in nanoseconds.
template <class Fn>
double MedianNanosPerIteration(int runs, long iterations, Fn fn) {
    std::vector<double> samples;
    for (int r = 0; r < runs; ++r) {
        double start = NowSeconds();
        fn(iterations);
        samples.push_back((NowSeconds() - start) * 1e9 / static_cast<double>(iterations));
    }
    return Median(samples);
}

// For operations of microseconds whose cost drifts with the machine's load: runs a() and b()
// n times each, alternating which goes first, times every call on its own, and gives the
// median nanoseconds of each. Pairing the calls puts the same drift on both.
template <class A, class B>
void PairedMedianNanos(long n, A a, B b, double* aNanos, double* bNanos) {
    std::vector<double> aSamples, bSamples;
    aSamples.reserve(n);
    bSamples.reserve(n);
    for (long i = 0; i < n; ++i) {
        for (int half = 0; half < 2; ++half) {
            const bool first = (half == 0) == (i % 2 == 0);
            double start = NowSeconds();
            if (first) {
                a();
            } else {
                b();
            }
            (first ? aSamples : bSamples).push_back((NowSeconds() - start) * 1e9);
        }
    }
    *aNanos = Median(std::move(aSamples));
    *bNanos = Median(std::move(bSamples));
}

inline void Row(const char* path, const char* measure, double value, const char* unit) {
    std::printf("row\t%s\t%s\t%.6g\t%s\n", path, measure, value, unit);
    std::fflush(stdout);
}

}  // namespace bench
