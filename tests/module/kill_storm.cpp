// A host that kills its lookup threads at any instant, and one that ends with lookups in
// flight, with the real dnsgate.dll loaded and the slow name service behind Wine's resolver.
//
//   kill_storm storm GATE KNOWN FAILING KILLS BOUND_MS [PAUSE_MS]
//     Resolves KNOWN (remembered when stale answers are on) and FAILING (a slow failure that
//     starts a streak), then runs 8 threads resolving KNOWN (and through getaddrinfo too when
//     DNSGATE_GATE_ALL is 1) while it kills one of them every 1-PAUSE_MS ms (3 unless given,
//     at random), until KILLS kills or
//     BOUND_MS: it suspends a thread past its start and kills it only when its instruction
//     pointer lies inside the DLL's image, else lets it run on (a skipped instant); each killed
//     thread is replaced. Every 25 kills, and after each second without a check, a fresh
//     lookup on a new thread must return within 2 s. With DNSGATE_GATE_ALL=1 the threads also
//     resolve through GetAddrInfoW, and with DNSGATE_GATE_REVERSE=1 through gethostbyaddr. Once
//     the threads are stopped, fresh lookups of each kind must return, and where the process
//     publishes its live state, its section must show no lookup in flight and both gates
//     normal, as the fresh lookups just answered leave them. Exit 0 when all did, 1 otherwise.
//   kill_storm exit GATE NAME return|exitprocess PROBE
//     Loads PROBE (which reports at the process's end whether the interception is still in
//     place) before the gate, starts 8 threads resolving NAME (a slow one), waits until they
//     are inside the lookup, and ends with code 7, by returning from main or by ExitProcess.

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "live_state/LiveStateLayout.h"
#include "support/OwnLiveState.h"

namespace {

constexpr int THREADS = 8;
constexpr int FRESH_EVERY = 25;
constexpr DWORD FRESH_BOUND_MS = 2000;
// A fresh lookup also runs after each second without one, so that a storm with few kills is
// checked too.
constexpr DWORD FRESH_PERIOD_MS = 1000;
constexpr int EXIT_CODE = 7;

const char* g_name = nullptr;
wchar_t g_wideName[256] = {};
bool g_gateAll = false;
bool g_gateReverse = false;
volatile LONG g_stop = 0;

struct CWorker {
    HANDLE handle = nullptr;
    volatile LONG started = 0;
};
CWorker g_workers[THREADS];
volatile LONG g_inside = 0;
volatile LONG g_lookups = 0;

void LookupOnce(unsigned round) {
    if (g_gateReverse && round % 4 == 3) {
        const in_addr loopback{{{127, 0, 0, 1}}};
        ::gethostbyaddr(reinterpret_cast<const char*>(&loopback), sizeof(loopback), AF_INET);
    } else if (g_gateAll && round % 4 == 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* result = nullptr;
        if (::getaddrinfo(g_name, nullptr, &hints, &result) == 0) {
            ::freeaddrinfo(result);
        }
    } else if (g_gateAll && round % 4 == 2) {
        ADDRINFOW hints{};
        hints.ai_family = AF_INET;
        ADDRINFOW* result = nullptr;
        if (::GetAddrInfoW(g_wideName, nullptr, &hints, &result) == 0) {
            ::FreeAddrInfoW(result);
        }
    } else {
        ::gethostbyname(g_name);
    }
}

DWORD WINAPI Worker(void* parameter) {
    auto* self = static_cast<CWorker*>(parameter);
    ::InterlockedExchange(&self->started, 1);
    for (unsigned round = 0; g_stop == 0; ++round) {
        LookupOnce(round);
        ::InterlockedIncrement(&g_lookups);
    }
    return 0;
}

DWORD WINAPI Fresh(void* round) {
    LookupOnce(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(round)));
    return 0;
}

// A lookup of the kind `round` picks on a new thread: true when it returned within the bound.
bool FreshReturns(unsigned round) {
    HANDLE thread =
        ::CreateThread(nullptr, 0, &Fresh, reinterpret_cast<void*>(ULONG_PTR{round}), 0, nullptr);
    const bool returned =
        thread != nullptr && ::WaitForSingleObject(thread, FRESH_BOUND_MS) == WAIT_OBJECT_0;
    if (thread != nullptr) {
        ::CloseHandle(thread);
    }
    return returned;
}

// The process's own live state as dnsgate-stat would sum it: lookups in flight, and each
// gate's state from a finished write. False when the process publishes none.
struct CLiveSeen {
    unsigned long long inFlight = 0;
    long long rawInFlight = 0;
    std::uint32_t state = 0;
    std::uint32_t reverseState = 0;
    // What the lookups came to, over every entry: answered by a real call, refused, served
    // stale.
    unsigned long long answered = 0;
    unsigned long long refused = 0;
    unsigned long long stale = 0;
    std::uint32_t flags = 0;
    unsigned long long windowEndTick = 0;
};

bool StateOf(const live_state::CStateBlock& block, std::uint32_t* state) {
    for (int tries = 0; tries < 1000; ++tries) {
        const std::uint32_t before = live_state::LoadWord(block.version);
        const std::uint32_t seen = __atomic_load_n(&block.state, __ATOMIC_ACQUIRE);
        if ((before & 1u) == 0 && live_state::LoadWord(block.version) == before) {
            *state = seen;
            return true;
        }
        ::Sleep(1);
    }
    return false;
}

bool ReadOwnLiveState(CLiveSeen* seen) {
    const test_support::COwnLiveState live;
    const live_state::CStateSection* view = live.View();
    if (view == nullptr) {
        return false;
    }
    unsigned long long started = 0;
    unsigned long long ended = 0;
    auto add = [&](const live_state::CCounterSlot& slot) {
        started += live_state::LoadCounter(slot.started);
        ended += live_state::LoadCounter(slot.healed);
        for (const auto& entry : slot.counters) {
            seen->answered += live_state::LoadCounter(entry[live_state::ANSWERED]);
            seen->refused += live_state::LoadCounter(entry[live_state::REFUSED_AT_ONCE]) +
                             live_state::LoadCounter(entry[live_state::REFUSED_AFTER_WAITING]);
            seen->stale += live_state::LoadCounter(entry[live_state::SERVED_STALE]);
            ended += live_state::LoadCounter(entry[live_state::ANSWERED]) +
                     live_state::LoadCounter(entry[live_state::FAILED_FAST]) +
                     live_state::LoadCounter(entry[live_state::FAILED_SLOWLY]) +
                     live_state::LoadCounter(entry[live_state::FAULTED]);
        }
    };
    add(view->totals);
    for (const live_state::CCounterSlot& slot : view->slots) {
        add(slot);
    }
    // As dnsgate-stat shows it: never below 0. The raw difference is shown beside it.
    seen->inFlight = started > ended ? started - ended : 0;
    seen->rawInFlight = static_cast<long long>(started - ended);
    seen->flags = __atomic_load_n(&view->state.flags, __ATOMIC_ACQUIRE);
    seen->windowEndTick = live_state::LoadCounter(view->state.windowEndTick);
    const bool read = StateOf(view->state, &seen->state) &&
                      StateOf(view->extension.reverseState, &seen->reverseState);
    return read;
}

// Once the storm's threads are stopped: a fresh lookup of each kind returns, and the live
// state shows nothing in flight and both gates as those lookups leave them, normal.
int Settle() {
    int wrong = 0;
    CLiveSeen before;
    const bool published = ReadOwnLiveState(&before);
    // A refusal window still open refuses the idle lookups too: they come once it has ended,
    // and the first of them probes.
    if (published && before.state == live_state::STATE_REFUSING) {
        const ULONGLONG now = ::GetTickCount64();
        if (before.windowEndTick > now && before.windowEndTick - now < 120000) {
            std::printf("idle: waiting %llu ms for the refusal window's end\n",
                        static_cast<unsigned long long>(before.windowEndTick - now));
            ::Sleep(static_cast<DWORD>(before.windowEndTick - now) + 200);
        }
    }
    const unsigned kinds = g_gateReverse ? 4 : (g_gateAll ? 3 : 1);
    for (unsigned round = 0; round < kinds; ++round) {
        if (!FreshReturns(round)) {
            std::printf("idle: fresh lookup of kind %u: no return within %lu ms\n", round,
                        static_cast<unsigned long>(FRESH_BOUND_MS));
            ++wrong;
        }
    }
    CLiveSeen seen;
    if (!ReadOwnLiveState(&seen)) {
        std::printf("idle: no live state read\n");
        return wrong;
    }
    std::printf("idle: in_flight=%llu state=%u reverse_state=%u (calls begun less ended: %lld)\n",
                seen.inFlight, seen.state, seen.reverseState, seen.rawInFlight);
    // How the idle lookups were decided: by a real call, or refused (with a stale answer or
    // without), and whether the state is the session's.
    if (published) {
        std::printf("idle lookups: answered=%llu refused=%llu stale=%llu shared=%u\n",
                    seen.answered - before.answered, seen.refused - before.refused,
                    seen.stale - before.stale, seen.flags & live_state::STATE_FLAG_SHARED);
    }
    if (seen.inFlight != 0 || seen.state != live_state::STATE_NORMAL ||
        seen.reverseState != live_state::STATE_NORMAL) {
        ++wrong;
    }
    return wrong;
}

DWORD WINAPI InFlight(void*) {
    ::InterlockedIncrement(&g_inside);
    ::gethostbyname(g_name);
    return 0;
}

// A killed thread's stack is not given back (TerminateThread leaves it): a long storm of
// 32-bit threads with the image's 1 MB would run out of address space.
constexpr SIZE_T WORKER_STACK = 256 * 1024;

bool Start(CWorker& worker) {
    worker.started = 0;
    worker.handle = ::CreateThread(nullptr, WORKER_STACK, &Worker, &worker,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return worker.handle != nullptr;
}

ULONG_PTR InstructionPointer(const CONTEXT& context) {
#if defined(_WIN64)
    return context.Rip;
#else
    return context.Eip;
#endif
}

int Storm(HMODULE gate, const char* known, const char* failing, int wantedKills, DWORD boundMs,
          DWORD pauseMs) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(gate);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(gate) +
                                                               dos->e_lfanew);
    const auto imageStart = reinterpret_cast<ULONG_PTR>(gate);
    const ULONG_PTR imageEnd = imageStart + nt->OptionalHeader.SizeOfImage;

    g_name = known;
    ::MultiByteToWideChar(CP_ACP, 0, known, -1, g_wideName, 255);
    const DWORD knownStart = ::GetTickCount();
    const bool answered = ::gethostbyname(known) != nullptr;
    LookupOnce(1);
    std::printf("known: %s answered=%d after %lu ms\n", known, answered ? 1 : 0,
                static_cast<unsigned long>(::GetTickCount() - knownStart));
    const DWORD failStart = ::GetTickCount();
    const bool failed = ::gethostbyname(failing) == nullptr;
    std::printf("streak: %s failed=%d after %lu ms\n", failing, failed ? 1 : 0,
                static_cast<unsigned long>(::GetTickCount() - failStart));

    for (CWorker& worker : g_workers) {
        if (!Start(worker)) {
            std::printf("error: no thread\n");
            return 1;
        }
    }
    std::srand(12345);
    int kills = 0;
    long skipped = 0;
    int fresh = 0;
    int freshLate = 0;
    DWORD freshMaxMs = 0;
    const DWORD begun = ::GetTickCount();
    DWORD lastFresh = begun;
    // Every 25 kills, or after a second without a check: a fresh lookup on a new thread.
    auto checkFresh = [&] {
        const DWORD start = ::GetTickCount();
        const bool returned = FreshReturns(static_cast<unsigned>(fresh));
        const DWORD took = ::GetTickCount() - start;
        ++fresh;
        if (!returned) {
            ++freshLate;
            std::printf("fresh lookup %d after %d kills: no return within %lu ms\n", fresh, kills,
                        static_cast<unsigned long>(FRESH_BOUND_MS));
        } else if (took > freshMaxMs) {
            freshMaxMs = took;
        }
        lastFresh = ::GetTickCount();
    };
    while (kills < wantedKills && ::GetTickCount() - begun < boundMs) {
        if (::GetTickCount() - lastFresh >= FRESH_PERIOD_MS) {
            checkFresh();
        }
        CWorker& victim = g_workers[std::rand() % THREADS];
        if (victim.started == 0) {
            ::SwitchToThread();
            continue;
        }
        if (::SuspendThread(victim.handle) == static_cast<DWORD>(-1)) {
            continue;
        }
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        const bool known = ::GetThreadContext(victim.handle, &context) != FALSE;
        const ULONG_PTR ip = known ? InstructionPointer(context) : 0;
        if (!known || ip < imageStart || ip >= imageEnd) {
            ::ResumeThread(victim.handle);
            ++skipped;
            continue;
        }
        ::TerminateThread(victim.handle, 9);
        ::WaitForSingleObject(victim.handle, INFINITE);
        ::CloseHandle(victim.handle);
        ++kills;
        if (!Start(victim)) {
            std::printf("error: no replacement thread after %d kills (error %lu)\n", kills,
                        static_cast<unsigned long>(::GetLastError()));
            return 1;
        }
        if (kills % FRESH_EVERY == 0) {
            checkFresh();
        }
        ::Sleep(1 + static_cast<DWORD>(std::rand()) % pauseMs);
    }
    std::printf("kills=%d skipped=%ld fresh=%d late=%d fresh_max_ms=%lu storm_ms=%lu lookups=%ld\n",
                kills, skipped, fresh, freshLate, static_cast<unsigned long>(freshMaxMs),
                static_cast<unsigned long>(::GetTickCount() - begun), static_cast<long>(g_lookups));
    std::fflush(stdout);
    ::InterlockedExchange(&g_stop, 1);
    // Wedged lookups would keep their threads; ExitProcess ends them either way.
    for (CWorker& worker : g_workers) {
        while (worker.started == 0) {
            ::Sleep(1);
        }
        ::WaitForSingleObject(worker.handle, 10000);
    }
    const int settled = Settle();
    std::fflush(stdout);
    const int code = freshLate == 0 && settled == 0 ? 0 : 1;
    ::ExitProcess(static_cast<UINT>(code));
}

int EndInFlight(const char* name, bool exitProcess) {
    g_name = name;
    for (int i = 0; i < THREADS; ++i) {
        if (::CreateThread(nullptr, 0, &InFlight, nullptr, 0, nullptr) == nullptr) {
            return 1;
        }
    }
    while (g_inside < THREADS) {
        ::Sleep(1);
    }
    // Long enough for every one to be inside the gate: waiting there, or in the real call.
    ::Sleep(50);
    std::printf("ending with %d lookups in flight\n", THREADS);
    std::fflush(stdout);
    if (exitProcess) {
        ::ExitProcess(EXIT_CODE);
    }
    return EXIT_CODE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::printf(
            "usage: kill_storm storm GATE KNOWN FAILING KILLS BOUND_MS [PAUSE_MS] | exit GATE "
            "NAME HOW PROBE\n");
        return 2;
    }
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    char gateAll[8] = {};
    g_gateAll = ::GetEnvironmentVariableA("DNSGATE_GATE_ALL", gateAll, sizeof(gateAll)) == 1 &&
                gateAll[0] == '1';
    char gateReverse[8] = {};
    g_gateReverse =
        ::GetEnvironmentVariableA("DNSGATE_GATE_REVERSE", gateReverse, sizeof(gateReverse)) == 1 &&
        gateReverse[0] == '1';
    if (std::strcmp(argv[1], "exit") == 0 && argc == 6 && ::LoadLibraryA(argv[5]) == nullptr) {
        std::printf("error: %s does not load\n", argv[5]);
        return 2;
    }
    const HMODULE gate = ::LoadLibraryA(argv[2]);
    if (gate == nullptr) {
        std::printf("error: %s does not load (%lu)\n", argv[2],
                    static_cast<unsigned long>(::GetLastError()));
        return 2;
    }
    std::printf("gate loaded\n");
    std::fflush(stdout);
    if (std::strcmp(argv[1], "storm") == 0 && (argc == 7 || argc == 8)) {
        const int pause = argc == 8 ? std::atoi(argv[7]) : 3;
        return Storm(gate, argv[3], argv[4], std::atoi(argv[5]),
                     static_cast<DWORD>(std::atoi(argv[6])),
                     static_cast<DWORD>(pause > 0 ? pause : 3));
    }
    if (std::strcmp(argv[1], "exit") == 0 && argc == 6) {
        return EndInFlight(argv[3], std::strcmp(argv[4], "exitprocess") == 0);
    }
    return 2;
}
