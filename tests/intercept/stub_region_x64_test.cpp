#include <windows.h>

#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "stub_region.h"

// Where a 64-bit stub region is found around a function: below it first, above it when
// everything below within reach is taken, nowhere when both sides are.

namespace {

using intercept::STUB_REACH;

constexpr std::size_t REGION = 64 * 1024;
// Reserved whole, so that nothing within reach on that side is free.
constexpr std::size_t SIDE = STUB_REACH + 2 * REGION;

struct side_row {
    const char* name;
    bool block_below;
    bool block_above;
};

void PrintTo(const side_row& row, std::ostream* os) {
    *os << row.name;
}

const side_row SIDE_ROWS[] = {
    {"BelowFirst", false, false},
    {"AboveWhenBelowIsTaken", true, false},
    {"NoneWhenBothAreTaken", true, true},
};

// A function's page with SIDE bytes of free address space on each side of it.
std::uintptr_t reserve_with_room_around(void** page) {
    for (std::uintptr_t at = 0x2000000000ull; at < 0x7E0000000000ull; at += 0x1000000000ull) {
        void* below = ::VirtualAlloc(reinterpret_cast<void*>(at - SIDE), 2 * SIDE + REGION,
                                     MEM_RESERVE, PAGE_NOACCESS);
        if (below == nullptr) {
            continue;
        }
        // Free again, but known to be free: the test takes what it needs of it.
        ::VirtualFree(below, 0, MEM_RELEASE);
        *page = ::VirtualAlloc(reinterpret_cast<void*>(at), REGION, MEM_RESERVE | MEM_COMMIT,
                               PAGE_EXECUTE_READWRITE);
        if (*page != nullptr) {
            return at;
        }
    }
    return 0;
}

class StubRegion : public ::testing::TestWithParam<side_row> {
protected:
    void TearDown() override {
        for (void* p : {m_region, m_below, m_above, m_page}) {
            if (p != nullptr) {
                ::VirtualFree(p, 0, MEM_RELEASE);
            }
        }
    }
    void* m_page = nullptr;
    void* m_below = nullptr;
    void* m_above = nullptr;
    void* m_region = nullptr;
};

TEST_P(StubRegion, IsFoundWithinReachOnTheFreeSide) {
    const side_row& row = GetParam();
    const std::uintptr_t function = reserve_with_room_around(&m_page);
    ASSERT_NE(function, 0u) << "no free stretch of address space for the test";
    if (row.block_below) {
        m_below = ::VirtualAlloc(reinterpret_cast<void*>(function - SIDE), SIDE, MEM_RESERVE,
                                 PAGE_NOACCESS);
        ASSERT_NE(m_below, nullptr);
    }
    if (row.block_above) {
        m_above = ::VirtualAlloc(reinterpret_cast<void*>(function + REGION), SIDE, MEM_RESERVE,
                                 PAGE_NOACCESS);
        ASSERT_NE(m_above, nullptr);
    }

    const void* near_function = reinterpret_cast<const void*>(function + 0x100);
    m_region = intercept::allocate_stub_region(near_function, REGION);
    if (row.block_below && row.block_above) {
        EXPECT_EQ(m_region, nullptr);
        return;
    }
    ASSERT_NE(m_region, nullptr);
    const auto region = reinterpret_cast<std::uintptr_t>(m_region);
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    EXPECT_EQ(region % system.dwAllocationGranularity, 0u);
    if (row.block_below) {
        EXPECT_GT(region, function);
        EXPECT_LE(region + REGION - function, STUB_REACH);
    } else {
        EXPECT_LT(region, function);
        EXPECT_LE(function - region, STUB_REACH);
    }
    // Committed and writable, as the pool expects.
    *static_cast<volatile std::uint8_t*>(m_region) = 0xC3;
}

INSTANTIATE_TEST_SUITE_P(Sides, StubRegion, ::testing::ValuesIn(SIDE_ROWS), test_support::ROW_NAME);

}  // namespace
