#include <winsock2.h>
#include <windows.h>

#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/JumpPath.h"
#include "support/ModuleHost.h"
#include "support/Thread.h"

// Each suite here changes the process for good (a pinned module, a patched ws2_32), so CTest
// runs each one in a process of its own.

extern "C" __declspec(dllimport) hostent* WSAAPI probe_gethostbyname(const char* name);

namespace {

using ghbn_fn = hostent*(WSAAPI*)(const char*);

// --- this process's own interception of ws2_32, beneath the module's ---------------------
//
// It shows where each call of the real function came from, and can hold a lookup inside
// the real function.

void* g_inner_real = nullptr;
volatile LONG g_inner_calls = 0;
HMODULE volatile g_inner_caller = nullptr;
test_support::CHeldLookups g_holds;
constexpr int HOLD = 0;

using test_support::ModuleOf;

__attribute__((noinline)) hostent* WSAAPI inner_hook(const char* name) {
    g_inner_caller = ModuleOf(__builtin_return_address(0));
    ::InterlockedIncrement(&g_inner_calls);
    if (test_support::CHeldLookups::IndexOf(name) == HOLD) {
        g_holds.Hold(HOLD);
        name = "localhost";
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)(name);
}

// The module's file name, as GetModuleHandleW takes it (dnsgate.dll or dnsgate64.dll).
std::wstring module_name() {
    const std::wstring path = test_support::HostPath(DNSGATE_DLL);
    return path.substr(path.find_last_of(L"\\/") + 1);
}

std::uint8_t* ws2_entry() {
    return reinterpret_cast<std::uint8_t*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "gethostbyname"));
}

bool install_inner_hook() {
    return test_support::InterceptBeneath("gethostbyname", &g_inner_real,
                                          reinterpret_cast<void*>(&inner_hook));
}

HMODULE load_module() {
    return test_support::LoadModule(DNSGATE_DLL);
}

// --- the ways a host reaches gethostbyname -----------------------------------------------

hostent* through_import(const char* name) {
    return ::gethostbyname(name);
}
hostent* through_get_proc_address(const char* name) {
    auto fn = reinterpret_cast<ghbn_fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "gethostbyname")));
    return fn(name);
}
hostent* through_second_dll(const char* name) {
    return probe_gethostbyname(name);
}

struct route_row {
    const char* name;
    hostent* (*lookup)(const char*);
    bool from_probe;  // the caller without the module is the second DLL, not this program
};

void PrintTo(const route_row& row, std::ostream* os) {
    *os << row.name;
}

const route_row ROUTES[] = {
    {"Import", &through_import, false},
    {"GetProcAddress", &through_get_proc_address, false},
    {"SecondDll", &through_second_dll, true},
};

HMODULE own_caller(const route_row& row) {
    return row.from_probe ? ModuleOf(reinterpret_cast<void*>(&probe_gethostbyname))
                          : ::GetModuleHandleW(nullptr);
}

// Each route, once: the real function's result, how often the real function ran, and
// which module called it.
struct route_outcome {
    bool loopback;
    LONG real_calls;
    HMODULE caller;
};

route_outcome run_route(const route_row& row) {
    const LONG before = g_inner_calls;
    g_inner_caller = nullptr;
    const bool loopback = test_support::IsLoopback(row.lookup("localhost"));
    return {loopback, g_inner_calls - before, g_inner_caller};
}

// --- with the module loaded ---------------------------------------------------------------

// Loads the module once per process over this process's own interception, and remembers
// what each route did before.
struct loaded_process {
    bool inner_installed = false;
    HMODULE module = nullptr;
    route_outcome without[std::size(ROUTES)];
};

const loaded_process& load_once() {
    static const loaded_process process = [] {
        loaded_process p;
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        p.inner_installed = install_inner_hook();
        for (std::size_t i = 0; i < std::size(ROUTES); ++i) {
            p.without[i] = run_route(ROUTES[i]);
        }
        p.module = load_module();
        return p;
    }();
    return process;
}

class ModuleLoaded : public ::testing::TestWithParam<route_row> {
protected:
    void SetUp() override {
        const loaded_process& process = load_once();
        ASSERT_TRUE(process.inner_installed);
        ASSERT_NE(process.module, nullptr) << "LoadLibrary failed";
        s_module = process.module;
        s_without = process.without;
    }
    static inline HMODULE s_module = nullptr;
    static inline const route_outcome* s_without = nullptr;
};

// Run by CTest in a process of its own, since unloading is what it tries.
class ModuleFreed : public ModuleLoaded {};

TEST_P(ModuleLoaded, EveryRouteEntersTheGateAndGetsTheRealResult) {
    const route_row& row = GetParam();
    std::size_t index = 0;
    while (ROUTES[index].lookup != row.lookup) {
        ++index;
    }
    const route_outcome& without = s_without[index];
    // Without the module the route calls the real function itself: the check below can fail.
    EXPECT_TRUE(without.loopback);
    EXPECT_EQ(without.real_calls, 1);
    EXPECT_EQ(without.caller, own_caller(row));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const route_outcome with = run_route(row);
        EXPECT_TRUE(with.loopback) << "localhost no longer resolves to 127.0.0.1";
        // Exactly one call of the real function, and it came from the module's gate:
        // the gate ran, and its call through g_realGetHostByName did not come back in.
        EXPECT_EQ(with.real_calls, 1);
        EXPECT_EQ(with.caller, s_module);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ModuleLoaded, ::testing::ValuesIn(ROUTES), test_support::ROW_NAME);

TEST_F(ModuleLoaded, PatchedEntryLeadsIntoTheModule) {
    const std::uint8_t* entry = ws2_entry();
    ASSERT_EQ(entry[0], 0xE9);
    EXPECT_EQ(ModuleOf(test_support::JumpDestination(entry)), s_module);
}

TEST_F(ModuleFreed, DuringALookupInsideTheRealFunctionItAndLaterOnesWork) {
    bool held_result = false;
    test_support::CThread thread([&] {
        held_result = test_support::IsLoopback(
            ::gethostbyname(test_support::CHeldLookups::NameOf(HOLD).c_str()));
    });
    // Released on every way out, before the thread is joined, so a failed check does not
    // leave the lookup held.
    struct release_on_exit {
        ~release_on_exit() { g_holds.Release(HOLD); }
    } release;
    ASSERT_TRUE(thread.Started());
    ASSERT_TRUE(g_holds.Entered(HOLD, 10000));
    EXPECT_EQ(g_inner_caller, s_module) << "the held lookup did not pass the gate";

    EXPECT_TRUE(::FreeLibrary(s_module));
    EXPECT_EQ(::GetModuleHandleW(module_name().c_str()), s_module) << "the module was unloaded";

    g_holds.Release(HOLD);
    ASSERT_TRUE(thread.Join(20000));
    EXPECT_TRUE(held_result);

    const route_outcome later = run_route(ROUTES[0]);
    EXPECT_TRUE(later.loopback);
    EXPECT_EQ(later.real_calls, 1);
    EXPECT_EQ(later.caller, s_module) << "later lookups no longer pass the gate";
}

// --- with an entry the module cannot take over ---------------------------------------------

// The slot of the indirect jump below. On x64 it is addressed relative to the jump, so it
// must lie within 2 GB of ws2_32: a page of its own near the entry.
void** indirect_slot(const std::uint8_t* entry) {
#ifdef _WIN64
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const auto granularity = static_cast<std::uintptr_t>(info.dwAllocationGranularity);
    const auto start = reinterpret_cast<std::uintptr_t>(entry) & ~(granularity - 1);
    for (std::uintptr_t distance = granularity; distance < (std::uintptr_t{1} << 30);
         distance += granularity) {
        for (const std::uintptr_t at : {start - distance, start + distance}) {
            void* page = ::VirtualAlloc(reinterpret_cast<void*>(at), info.dwPageSize,
                                        MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            if (page != nullptr) {
                return static_cast<void**>(page);
            }
        }
    }
    return nullptr;
#else
    (void)entry;
    static void* slot = nullptr;
    return &slot;
#endif
}

class ModuleUnattachable : public ::testing::Test {
public:
    // This process's own interception goes in first; then its jmp rel32 is replaced by an
    // indirect jmp [slot] to the same place, which the module's kit must refuse to move.
    static void SetUpTestSuite() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        if (!install_inner_hook()) {
            return;
        }
        std::uint8_t* entry = ws2_entry();
        void** slot = indirect_slot(entry);
        if (slot == nullptr) {
            return;
        }
        *slot = reinterpret_cast<void*>(&inner_hook);
        // jmp [slot]: an absolute address on x86, relative to the next instruction on x64.
        std::uint8_t jump[6] = {0xFF, 0x25};
#ifdef _WIN64
        const auto operand = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(slot) -
                                                       reinterpret_cast<std::intptr_t>(entry + 6));
#else
        const auto operand = reinterpret_cast<std::uint32_t>(slot);
#endif
        std::memcpy(jump + 2, &operand, sizeof operand);
        DWORD old = 0;
        if (!::VirtualProtect(entry, sizeof jump, PAGE_EXECUTE_READWRITE, &old)) {
            return;
        }
        std::memcpy(entry, jump, sizeof jump);
        ::VirtualProtect(entry, sizeof jump, old, &old);
        ::FlushInstructionCache(::GetCurrentProcess(), entry, sizeof jump);
        s_prepared = true;
    }

    static inline bool s_prepared = false;
};

TEST_F(ModuleUnattachable, ModuleLoadsAndLookupsBehaveAsWithoutIt) {
    ASSERT_TRUE(s_prepared);
    const std::uint8_t* entry = ws2_entry();
    const std::vector<std::uint8_t> before(entry, entry + 16);
    route_outcome without[std::size(ROUTES)];
    for (std::size_t i = 0; i < std::size(ROUTES); ++i) {
        without[i] = run_route(ROUTES[i]);
    }

    HMODULE module = load_module();
    ASSERT_NE(module, nullptr) << "DllMain must return TRUE: " << ::GetLastError();
    EXPECT_EQ(std::vector<std::uint8_t>(entry, entry + 16), before);

    for (std::size_t i = 0; i < std::size(ROUTES); ++i) {
        SCOPED_TRACE(ROUTES[i].name);
        const route_outcome with = run_route(ROUTES[i]);
        EXPECT_TRUE(without[i].loopback);
        EXPECT_TRUE(with.loopback);
        EXPECT_EQ(with.real_calls, 1);
        EXPECT_EQ(with.caller, own_caller(ROUTES[i])) << "the lookup passed the module";
        EXPECT_EQ(with.caller, without[i].caller);
    }

    EXPECT_TRUE(::FreeLibrary(module));
    // The other lookup entries went in by transactions of their own and lead into it, so it
    // stays pinned; gethostbyname is still the host's own.
    EXPECT_EQ(::GetModuleHandleW(module_name().c_str()), module);
    const std::uint8_t* getaddrinfo_entry = reinterpret_cast<const std::uint8_t*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "getaddrinfo"));
    ASSERT_NE(getaddrinfo_entry, nullptr);
    EXPECT_EQ(getaddrinfo_entry[0], 0xE9) << "getaddrinfo was not attached";
    EXPECT_TRUE(run_route(ROUTES[0]).loopback);
    EXPECT_EQ(std::vector<std::uint8_t>(entry, entry + 16), before);
}

}  // namespace
