// A host that kills its lookup threads at any instant, and one that ends with lookups in
// flight, with the real dnsgate.dll loaded and the slow name service behind Wine's resolver.
//
//   kill_storm storm GATE KNOWN FAILING KILLS BOUND_MS
//     Resolves KNOWN (remembered when stale answers are on) and FAILING (a slow failure that
//     starts a streak), then runs 8 threads resolving KNOWN (and through getaddrinfo too when
//     DNSGATE_GATE_ALL is 1) while it kills one of them every 1-3 ms, until KILLS kills or
//     BOUND_MS: it suspends a thread past its start and kills it only when its instruction
//     pointer lies inside the DLL's image, else lets it run on (a skipped instant); each killed
//     thread is replaced. Every 25 kills, and after each second without a check, a fresh
//     lookup on a new thread must return within 2 s. Exit 0 when all did, 1 otherwise.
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

namespace {

constexpr int THREADS = 8;
constexpr int FRESH_EVERY = 25;
constexpr DWORD FRESH_BOUND_MS = 2000;
// A fresh lookup also runs after each second without one, so that a storm with few kills is
// checked too.
constexpr DWORD FRESH_PERIOD_MS = 1000;
constexpr int EXIT_CODE = 7;

const char* g_name = nullptr;
bool g_gateAll = false;
volatile LONG g_stop = 0;

struct CWorker {
    HANDLE handle = nullptr;
    volatile LONG started = 0;
};
CWorker g_workers[THREADS];
volatile LONG g_inside = 0;
volatile LONG g_lookups = 0;

void LookupOnce(unsigned round) {
    if (g_gateAll && (round & 1) != 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* result = nullptr;
        if (::getaddrinfo(g_name, nullptr, &hints, &result) == 0) {
            ::freeaddrinfo(result);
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

DWORD WINAPI Fresh(void*) {
    LookupOnce(0);
    return 0;
}

DWORD WINAPI InFlight(void*) {
    ::InterlockedIncrement(&g_inside);
    ::gethostbyname(g_name);
    return 0;
}

bool Start(CWorker& worker) {
    worker.started = 0;
    worker.handle = ::CreateThread(nullptr, 0, &Worker, &worker, 0, nullptr);
    return worker.handle != nullptr;
}

ULONG_PTR InstructionPointer(const CONTEXT& context) {
#if defined(_WIN64)
    return context.Rip;
#else
    return context.Eip;
#endif
}

int Storm(HMODULE gate, const char* known, const char* failing, int wantedKills, DWORD boundMs) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(gate);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(gate) +
                                                               dos->e_lfanew);
    const auto imageStart = reinterpret_cast<ULONG_PTR>(gate);
    const ULONG_PTR imageEnd = imageStart + nt->OptionalHeader.SizeOfImage;

    g_name = known;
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
        HANDLE probe = ::CreateThread(nullptr, 0, &Fresh, nullptr, 0, nullptr);
        const bool returned =
            probe != nullptr && ::WaitForSingleObject(probe, FRESH_BOUND_MS) == WAIT_OBJECT_0;
        const DWORD took = ::GetTickCount() - start;
        ++fresh;
        if (!returned) {
            ++freshLate;
            std::printf("fresh lookup %d after %d kills: no return within %lu ms\n", fresh, kills,
                        static_cast<unsigned long>(FRESH_BOUND_MS));
        } else if (took > freshMaxMs) {
            freshMaxMs = took;
        }
        if (probe != nullptr) {
            ::CloseHandle(probe);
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
            std::printf("error: no replacement thread\n");
            return 1;
        }
        if (kills % FRESH_EVERY == 0) {
            checkFresh();
        }
        ::Sleep(1 + static_cast<DWORD>(std::rand() % 3));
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
    const int code = freshLate == 0 ? 0 : 1;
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
            "usage: kill_storm storm GATE KNOWN FAILING KILLS BOUND_MS | exit GATE NAME HOW "
            "PROBE\n");
        return 2;
    }
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    char gateAll[8] = {};
    g_gateAll = ::GetEnvironmentVariableA("DNSGATE_GATE_ALL", gateAll, sizeof(gateAll)) == 1 &&
                gateAll[0] == '1';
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
    if (std::strcmp(argv[1], "storm") == 0 && argc == 7) {
        return Storm(gate, argv[3], argv[4], std::atoi(argv[5]),
                     static_cast<DWORD>(std::atoi(argv[6])));
    }
    if (std::strcmp(argv[1], "exit") == 0 && argc == 6) {
        return EndInFlight(argv[3], std::strcmp(argv[4], "exitprocess") == 0);
    }
    return 2;
}
