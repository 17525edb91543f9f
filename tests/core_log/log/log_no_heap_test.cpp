// The log path allocates nothing: this program replaces the global operator new and delete
// with counting ones, armed only around the call under test.

#include "core_log/log_api.h"
#include "core_log/log_device_manager.h"
#include "log_ring_reader.h"
#include "log_test_support.h"
#include "ring_route_environment.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

volatile LONG g_armed = 0;
volatile LONG g_allocations = 0;

void* counted_allocate(std::size_t size) {
    if (g_armed != 0) {
        ::InterlockedIncrement(&g_allocations);
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (g_armed != 0) {
        ::InterlockedIncrement(&g_allocations);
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

}  // namespace

void* operator new(std::size_t size) {
    if (void* block = counted_allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = counted_allocate_aligned(size, alignment)) {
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

template <class Fn>
LONG AllocationsDuring(Fn&& call) {
    g_allocations = 0;
    g_armed = 1;
    call();
    g_armed = 0;
    return g_allocations;
}

TEST(NoHeap, CounterSeesAnAllocation) {
    // Without this the other tests could pass with the counter never installed.
    LONG counted = AllocationsDuring([] { delete new std::string(100, 'x'); });
    EXPECT_GE(counted, 1);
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
