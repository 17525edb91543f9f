// Stale answers: what remembering each success costs the working path, and what serving
// remembered answers does during a streak.
//
// The working path: the gate over a real function that answers at once with an entry of one
// address, with the setting off and on, against the function called directly. Every figure
// is the median of rounds that take one sample of each measure in turn, so a burst of load on
// a shared machine spoils a round of every measure rather than every run of one.
//
// The failure run: a two-minute streak on a virtual clock (the real function fails after 6 s
// with "host not found" once the streak begins), one lookup every 250 ms of names that were
// answered before it and names that never were, with the setting on and off: how many
// lookups got a stale answer instead of a refusal, and how many reached the real function.
//
//   stale_bench [--quick]   (--quick: fewer rounds)
#include "bench_report.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "dns/stale/StaleHostBuffer.h"
#include "utils/Clock.h"
#include "utils/Settings.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The stale-answer setting, as if from the environment.
class CBenchSettings final : public utils::CSettingsSource {
public:
    explicit CBenchSettings(const wchar_t* seconds) noexcept : m_seconds(seconds) {}

    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override {
        value.clear();
        if (m_seconds == nullptr || std::wcscmp(name, utils::SERVE_STALE_ENV) != 0) {
            return false;
        }
        value = m_seconds;
        return true;
    }
    bool ReadRegistryDword(const wchar_t*, DWORD*) noexcept override { return false; }

private:
    const wchar_t* m_seconds;
};

// One answer as the real function gives it: the official name, no alias, one address.
struct CAnswer {
    char name[64] = "server.example.test";
    char* aliases[1] = {nullptr};
    IN_ADDR address{};
    char* addresses[2] = {reinterpret_cast<char*>(&address), nullptr};
    hostent entry{name, aliases, AF_INET, 4, addresses};
};

CAnswer g_answer;

hostent* WSAAPI InstantLookup(const char*) {
    return &g_answer.entry;
}

GetHostByNameFn g_instant = &InstantLookup;

constexpr long ITERATIONS = 200000;

// Nanoseconds per lookup of `lookups` through the gate, cycling over `names`.
double GateNanos(CDnsCenter& gate, const std::vector<std::string>& names, long lookups) {
    const size_t count = names.size();
    double start = bench::NowSeconds();
    for (long i = 0; i < lookups; ++i) {
        GateGetHostByName(gate, g_instant, names[static_cast<size_t>(i) % count].c_str());
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(lookups);
}

double DirectNanos(const std::vector<std::string>& names, long lookups) {
    const size_t count = names.size();
    double start = bench::NowSeconds();
    for (long i = 0; i < lookups; ++i) {
        volatile GetHostByNameFn real = g_instant;
        real(names[static_cast<size_t>(i) % count].c_str());
    }
    return (bench::NowSeconds() - start) * 1e9 / static_cast<double>(lookups);
}

std::vector<std::string> Names(int count, const char* stem) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(std::string("host") + std::to_string(i) + "." + stem + ".example.test");
    }
    return names;
}

void WorkingPath(int rounds) {
    CBenchSettings off(nullptr);
    CBenchSettings on(L"600");
    CDnsCenter gateOff(utils::SystemClock(), &off);
    CDnsCenter gateOn(utils::SystemClock(), &on);
    const std::vector<std::string> one = Names(1, "one");
    const std::vector<std::string> full = Names(CStaleCache::STALE_MAX_NAMES, "full");

    std::vector<double> direct, offOne, onOne, onFull;
    for (int r = 0; r < rounds; ++r) {
        direct.push_back(DirectNanos(one, ITERATIONS));
        offOne.push_back(GateNanos(gateOff, one, ITERATIONS));
        onOne.push_back(GateNanos(gateOn, one, ITERATIONS));
        // Every name of a full pool in turn: each success finds its slot at a random place.
        onFull.push_back(GateNanos(gateOn, full, ITERATIONS));
    }
    const double d = bench::Median(direct);
    const double a = bench::Median(offOne);
    const double b = bench::Median(onOne);
    const double c = bench::Median(onFull);
    bench::Row("stale answers", "lookup, real function alone", d, "ns");
    bench::Row("stale answers", "gate adds, setting off", a - d, "ns");
    bench::Row("stale answers", "gate adds, setting on, one name", b - d, "ns");
    bench::Row("stale answers", "gate adds, setting on, 256 names in turn", c - d, "ns");
    bench::Row("stale answers", "remembering a success, one name", b - a, "ns");
    bench::Row("stale answers", "remembering a success, 256 names", c - a, "ns");
    bench::Row("stale answers", "remembering a success, one name / gate adds, 1 thread",
               (b - a) / (a - d), "x");
}

// A clock that moves only when told to or when the gate sleeps.
class CVirtualClock final : public utils::CClock {
public:
    ULONGLONG Ticks64() noexcept override { return m_ticks; }
    void Sleep(DWORD milliseconds) noexcept override { m_ticks += milliseconds; }
    void LocalTime(SYSTEMTIME* time) noexcept override { ::GetLocalTime(time); }
    void Advance(DWORD milliseconds) noexcept { m_ticks += milliseconds; }
    DWORD Now() const noexcept { return m_ticks; }

private:
    DWORD m_ticks = 1000000;
};

CVirtualClock* g_clock = nullptr;
bool g_failing = false;
long g_realCalls = 0;

// Answers at once until the streak begins; from then on every call fails after 6 s.
hostent* WSAAPI ScriptedLookup(const char*) {
    ++g_realCalls;
    if (!g_failing) {
        return &g_answer.entry;
    }
    g_clock->Advance(6000);
    ::SetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}

GetHostByNameFn g_scripted = &ScriptedLookup;

struct CFailureCounts {
    long lookups = 0;
    long stale = 0;
    long refused = 0;
    long realCalls = 0;
};

CFailureCounts FailureRun(const wchar_t* seconds) {
    CVirtualClock clock;
    g_clock = &clock;
    g_failing = false;
    g_realCalls = 0;
    CBenchSettings settings(seconds);
    CDnsCenter gate(clock, &settings);
    const std::vector<std::string> known = Names(16, "known");
    const std::vector<std::string> never = Names(16, "never");
    for (const std::string& name : known) {
        GateGetHostByName(gate, g_scripted, name.c_str());
        clock.Advance(250);
    }

    g_failing = true;
    g_realCalls = 0;
    CFailureCounts counts;
    const DWORD end = clock.Now() + 120000;
    DWORD next = clock.Now();
    for (long i = 0; clock.Now() < end; ++i) {
        // Three of every four lookups ask for a name answered before the streak.
        const std::string& name = (i % 4 == 3) ? never[static_cast<size_t>(i / 4) % never.size()]
                                               : known[static_cast<size_t>(i) % known.size()];
        const long callsBefore = g_realCalls;
        hostent* result = GateGetHostByName(gate, g_scripted, name.c_str());
        ++counts.lookups;
        if (g_realCalls == callsBefore) {
            if (result != nullptr) {
                ++counts.stale;
            } else {
                ++counts.refused;
            }
        }
        next += 250;
        if (clock.Now() < next) {
            clock.Advance(next - clock.Now());
        } else {
            next = clock.Now();
        }
    }
    counts.realCalls = g_realCalls;
    CStaleHostBuffer::ReleaseForThisThread();
    return counts;
}

void FailurePath() {
    const CFailureCounts on = FailureRun(L"600");
    const CFailureCounts off = FailureRun(nullptr);
    const char* path = "stale answers, 120 s streak";
    bench::Row(path, "lookups (3 of 4 answered before)", static_cast<double>(on.lookups), "");
    bench::Row(path, "stale answers, setting on", static_cast<double>(on.stale), "");
    bench::Row(path, "refused, setting on", static_cast<double>(on.refused), "");
    bench::Row(path, "refused, setting off", static_cast<double>(off.refused), "");
    bench::Row(path, "real calls, setting on", static_cast<double>(on.realCalls), "");
    bench::Row(path, "real calls, setting off", static_cast<double>(off.realCalls), "");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    g_answer.address.S_un.S_addr = ::htonl(0xC0000201u);
    WorkingPath(quick ? 5 : 15);
    FailurePath();
    return 0;
}
