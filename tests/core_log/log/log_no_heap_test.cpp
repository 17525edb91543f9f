// The log path allocates nothing. Before any test runs, and before this program starts any
// thread of its own, our own interception kit redirects the process's heap allocator
// (RtlAllocateHeap and RtlReAllocateHeap, under HeapAlloc) and the C runtime's malloc,
// calloc and realloc to counting replacements. Each allocation made on the armed thread is
// put down to its immediate caller: our program (its code, with the statically linked
// C++ runtime) calling the C runtime or the heap, or a system DLL doing its own work inside a
// platform call. Ours must be none; the platform's are listed.
//
// Where the kit refuses an entry, the program fails: it counts what a replaced global
// operator new sees instead, which misses the C runtime's and the heap's own callers.

#include "core_log/log_api.h"
#include "intercept/intercept.h"
#include "log_call.h"
#include "log_device_manager.h"
#include "log_test_support.h"
#include "log_viewer/log_ring_reader.h"
#include "ring_route_environment.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

using AllocateHeapFn = PVOID(NTAPI*)(PVOID heap, ULONG flags, SIZE_T size);
using ReAllocateHeapFn = PVOID(NTAPI*)(PVOID heap, ULONG flags, PVOID block, SIZE_T size);
using MallocFn = void*(__cdecl*)(std::size_t size);
using CallocFn = void*(__cdecl*)(std::size_t count, std::size_t size);
using ReallocFn = void*(__cdecl*)(void* block, std::size_t size);

AllocateHeapFn g_real_allocate_heap = nullptr;
ReAllocateHeapFn g_real_reallocate_heap = nullptr;
MallocFn g_real_malloc = nullptr;
CallocFn g_real_calloc = nullptr;
ReallocFn g_real_realloc = nullptr;

// The image of this program, and of the C runtime DLL, found before anything is counted.
struct image_range {
    ULONG_PTR base = 0;
    ULONG_PTR end = 0;
    bool holds(const void* address) const noexcept {
        const auto at = reinterpret_cast<ULONG_PTR>(address);
        return at >= base && at < end;
    }
};
image_range g_program;
image_range g_crt;

// Only this thread's allocations count, and only while it is armed.
volatile DWORD g_armed_thread = 0;
volatile LONG g_ours = 0;
volatile LONG g_platform = 0;
// Set while the armed thread is inside a redirected C runtime call, whose own heap calls were
// counted already. Only the armed thread touches it (a thread_local would allocate on first
// use here).
volatile LONG g_inside_crt = 0;

constexpr int MAX_LISTED = 16;
const void* volatile g_platform_callers[MAX_LISTED];

bool counting() noexcept {
    return g_armed_thread != 0 && ::GetCurrentThreadId() == g_armed_thread;
}

void count_caller(const void* caller) noexcept {
    if (g_program.holds(caller)) {
        ::InterlockedIncrement(&g_ours);
        return;
    }
    const LONG n = ::InterlockedIncrement(&g_platform);
    if (n <= MAX_LISTED) {
        g_platform_callers[n - 1] = caller;
    }
}

// At the heap: a C runtime call counted above it is skipped; a heap call straight from the
// C runtime otherwise (one of its functions we do not redirect) counts as ours, because
// only our code calls into the C runtime on this thread.
void count_heap_caller(const void* caller) noexcept {
    if (!counting() || g_inside_crt != 0) {
        return;
    }
    if (g_crt.holds(caller)) {
        ::InterlockedIncrement(&g_ours);
        return;
    }
    count_caller(caller);
}

PVOID NTAPI counting_allocate_heap(PVOID heap, ULONG flags, SIZE_T size) {
    count_heap_caller(__builtin_return_address(0));
    return g_real_allocate_heap(heap, flags, size);
}
PVOID NTAPI counting_reallocate_heap(PVOID heap, ULONG flags, PVOID block, SIZE_T size) {
    count_heap_caller(__builtin_return_address(0));
    return g_real_reallocate_heap(heap, flags, block, size);
}

// True, having counted the call, when the armed thread makes it.
bool enter_crt(const void* caller) noexcept {
    if (!counting()) {
        return false;
    }
    count_caller(caller);
    ::InterlockedIncrement(&g_inside_crt);
    return true;
}

void leave_crt(bool entered) noexcept {
    if (entered) {
        ::InterlockedDecrement(&g_inside_crt);
    }
}

void* __cdecl counting_malloc(std::size_t size) {
    const bool entered = enter_crt(__builtin_return_address(0));
    void* block = g_real_malloc(size);
    leave_crt(entered);
    return block;
}
void* __cdecl counting_calloc(std::size_t count, std::size_t size) {
    const bool entered = enter_crt(__builtin_return_address(0));
    void* block = g_real_calloc(count, size);
    leave_crt(entered);
    return block;
}
void* __cdecl counting_realloc(void* block, std::size_t size) {
    const bool entered = enter_crt(__builtin_return_address(0));
    void* moved = g_real_realloc(block, size);
    leave_crt(entered);
    return moved;
}

image_range image_of(HMODULE module) {
    image_range range;
    if (module == nullptr) {
        return range;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    range.base = reinterpret_cast<ULONG_PTR>(module);
    range.end = range.base + nt->OptionalHeader.SizeOfImage;
    return range;
}

template <class Fn>
Fn entry_of(const wchar_t* module, const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(module), name)));
}

// 0 once every entry is redirected; else the kit's error, with nothing redirected.
LONG g_kit_result = ERROR_INVALID_FUNCTION;

LONG redirect_allocators() {
    g_program = image_of(::GetModuleHandleW(nullptr));
    g_crt = image_of(::GetModuleHandleW(L"msvcrt.dll"));
    g_real_allocate_heap = entry_of<AllocateHeapFn>(L"ntdll.dll", "RtlAllocateHeap");
    g_real_reallocate_heap = entry_of<ReAllocateHeapFn>(L"ntdll.dll", "RtlReAllocateHeap");
    g_real_malloc = entry_of<MallocFn>(L"msvcrt.dll", "malloc");
    g_real_calloc = entry_of<CallocFn>(L"msvcrt.dll", "calloc");
    g_real_realloc = entry_of<ReallocFn>(L"msvcrt.dll", "realloc");
    if (g_real_allocate_heap == nullptr || g_real_reallocate_heap == nullptr ||
        g_real_malloc == nullptr || g_real_calloc == nullptr || g_real_realloc == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    LONG result = DetourTransactionBegin();
    if (result != 0) {
        return result;
    }
    DetourUpdateThread(::GetCurrentThread());
    DetourAttach(reinterpret_cast<void**>(&g_real_allocate_heap),
                 reinterpret_cast<void*>(&counting_allocate_heap));
    DetourAttach(reinterpret_cast<void**>(&g_real_reallocate_heap),
                 reinterpret_cast<void*>(&counting_reallocate_heap));
    DetourAttach(reinterpret_cast<void**>(&g_real_malloc),
                 reinterpret_cast<void*>(&counting_malloc));
    DetourAttach(reinterpret_cast<void**>(&g_real_calloc),
                 reinterpret_cast<void*>(&counting_calloc));
    DetourAttach(reinterpret_cast<void**>(&g_real_realloc),
                 reinterpret_cast<void*>(&counting_realloc));
    return DetourTransactionCommit();
}

bool kit_counts() noexcept {
    return g_kit_result == 0;
}

// The fallback where the kit refused: global operator new alone.
volatile LONG g_new_calls = 0;

void* counted_new(std::size_t size) {
    if (!kit_counts() && counting()) {
        ::InterlockedIncrement(&g_new_calls);
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_new_aligned(std::size_t size, std::align_val_t alignment) {
    if (!kit_counts() && counting()) {
        ::InterlockedIncrement(&g_new_calls);
    }
    return ::_aligned_malloc(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

// Out of line, so the compiler does not pair a visible free() with operator new's call site.
__attribute__((noinline)) void counted_release(void* block) noexcept {
    std::free(block);
}
__attribute__((noinline)) void counted_release_aligned(void* block) noexcept {
    ::_aligned_free(block);
}

class CHeapCounterEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_kit_result = redirect_allocators();
        if (!kit_counts()) {
            std::printf("the kit refused the allocators (error %ld): counting operator new only\n",
                        static_cast<long>(g_kit_result));
        }
    }
};

::testing::Environment* const HEAP_COUNTER =
    ::testing::AddGlobalTestEnvironment(new CHeapCounterEnvironment);

}  // namespace

void* operator new(std::size_t size) {
    if (void* block = counted_new(size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = counted_new_aligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
}
void operator delete(void* block) noexcept {
    counted_release(block);
}
void operator delete[](void* block) noexcept {
    counted_release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    counted_release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    counted_release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    counted_release_aligned(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    counted_release_aligned(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    counted_release_aligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    counted_release_aligned(block);
}

namespace {

constexpr char SOURCE[] = "C:\\src\\dns\\FailLevel.cpp";

// The process's own manager, which the log call uses, must be on the ring route.
::testing::Environment* const RING_ROUTE =
    ::testing::AddGlobalTestEnvironment(new log_test::CRingRouteEnvironment);

// Our allocations during the call: through the kit, ours as put down above (the platform's
// are printed); without it, operator new's calls.
template <class Fn>
LONG AllocationsDuring(Fn&& call) {
    g_ours = 0;
    g_platform = 0;
    g_new_calls = 0;
    g_armed_thread = ::GetCurrentThreadId();
    call();
    g_armed_thread = 0;
    const LONG platform = g_platform;
    for (LONG i = 0; i < platform && i < MAX_LISTED; ++i) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH] = L"?";
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(g_platform_callers[i]), &module)) {
            ::GetModuleFileNameW(module, name, MAX_PATH);
        }
        std::printf("  an allocation inside a platform call, from %ls+0x%lx\n", name,
                    static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(g_platform_callers[i]) -
                                               reinterpret_cast<ULONG_PTR>(module)));
    }
    return kit_counts() ? g_ours : g_new_calls;
}

DWORD WINAPI allocate_elsewhere(void*) {
    std::free(std::malloc(40));
    return 0;
}

__attribute__((noinline)) void* heap_alloc_from_here() {
    return ::HeapAlloc(::GetProcessHeap(), 0, 24);
}

TEST(NoHeap, CounterSeesNew) {
    // Without this the other tests could pass with the counter never installed.
    EXPECT_GE(AllocationsDuring([] { delete new std::string(100, 'x'); }), 1);
}

TEST(NoHeap, CounterSeesMallocAndHeapAlloc) {
    ASSERT_TRUE(kit_counts()) << "the kit refused the allocators (error " << g_kit_result
                              << "); only operator new is counted";
    void* volatile block = nullptr;
    EXPECT_EQ(AllocationsDuring([&] { block = std::malloc(40); }), 1);
    std::free(block);
    EXPECT_EQ(AllocationsDuring([&] { block = std::calloc(4, 10); }), 1);
    EXPECT_EQ(AllocationsDuring([&] { block = std::realloc(block, 400); }), 1);
    std::free(block);
    EXPECT_EQ(AllocationsDuring([&] { block = heap_alloc_from_here(); }), 1);
    ::HeapFree(::GetProcessHeap(), 0, block);
    // Another thread's allocation is not this thread's.
    LONG other = 0;
    other = AllocationsDuring([] {
        HANDLE thread = ::CreateThread(nullptr, 0, &allocate_elsewhere, nullptr, 0, nullptr);
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    });
    EXPECT_EQ(other, 0);
}

TEST(NoHeap, FirstCallsBuildTheManagerWithoutHeap) {
    EXPECT_EQ(AllocationsDuring([] {
                  for (int check = 0; check < 25; ++check) {
                      core_log::is_log_enabled();
                  }
              }),
              0);
}

TEST(NoHeap, RingRouteWritesWithoutHeap) {
    std::string long_message(2000, 'q');
    EXPECT_EQ(
        AllocationsDuring([&] {
            core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF,
                                "GetFailLevel:: Deta=%d, DetaSpeed=%d, Faillevel=%d", 25000, 4, 4);
            core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF, "%s", long_message.c_str());
        }),
        0);
}

TEST(NoHeap, PresentRingIsPolledAndWrittenWithoutHeap) {
    log_viewer::log_ring_reader reader;
    ASSERT_EQ(reader.create(log_viewer::ring_settings{}), log_viewer::ring_create_result::created);
    EXPECT_EQ(AllocationsDuring([] {
                  for (int check = 0; check < 11; ++check) {
                      if (core_log::is_log_enabled()) {
                          core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF,
                                              "GetFailLevel:: less fail info, Fail level=%d", 1);
                      }
                  }
              }),
              0);
    std::vector<std::string> lines;
    reader.drain(lines);
    // The poll that saw the ring came within the eleven checks, and lines followed it.
    EXPECT_FALSE(lines.empty());
}

TEST(NoHeap, ErrorLogFileWithoutHeap) {
    wchar_t saved[MAX_PATH] = {};
    bool had_appdata = ::GetEnvironmentVariableW(L"APPDATA", saved, MAX_PATH) != 0;
    std::wstring appdata =
        log_test::CViewWindowProcess::TempFolder() + test_support::UniqueName(L"dnsgate-noheap");
    std::wstring folder = appdata + L"\\Veltrano\\Ardentia";
    ASSERT_TRUE(::CreateDirectoryW(appdata.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((appdata + L"\\Veltrano").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", appdata.c_str()));

    EXPECT_EQ(AllocationsDuring([] {
                  core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                                      "flagged %d", 7);
              }),
              0);
    EXPECT_EQ(log_test::ReadWholeFile(folder + L"\\ErrLogFile.log"), "flagged 7");

    ::DeleteFileW((folder + L"\\ErrLogFile.log").c_str());
    ::RemoveDirectoryW(folder.c_str());
    ::RemoveDirectoryW((appdata + L"\\Veltrano").c_str());
    ::RemoveDirectoryW(appdata.c_str());
    ::SetEnvironmentVariableW(L"APPDATA", had_appdata ? saved : nullptr);
}

TEST(NoHeap, WindowRouteWritesWithoutHeap) {
    log_test::CViewWindowProcess window;
    ASSERT_TRUE(window.Start());
    log_test::CLogViewSwitch route_switch;
    ASSERT_TRUE(route_switch.SetDword(1));
    test_support::CFakeClock clock;
    core_log::log_device_manager manager(clock);
    ASSERT_TRUE(manager.is_view_mode());
    ASSERT_NE(manager.window(), nullptr);

    EXPECT_EQ(AllocationsDuring([&] {
                  manager.check_enabled();
                  core_log::route_log_message(manager, core_log::LOG_MODULE_SELF, SOURCE,
                                              "to the window");
              }),
              0);
    ASSERT_EQ(window.Received().size(), 1u);
}

}  // namespace
