#include "support/RowName.h"
#include "utils/SehGuard.h"

#include <gtest/gtest.h>

namespace {

volatile int* volatile g_nowhere = nullptr;

// The x86 guard links a record into the thread's handler chain and must take it out again.
// x64 has no chain to check (its handlers are found from unwind tables); what the x64 guard
// must give back, the callee-saved registers, seh_guard_x64_test.cpp checks.
class CChainHeadKept {
public:
#if defined(__i386__) || defined(_M_IX86)
    CChainHeadKept() : m_before(utils::SehChainHead()) {}
    void Check() const {
        EXPECT_EQ(utils::SehChainHead(), m_before);
    }

private:
    const void* m_before;
#else
    void Check() const {}
#endif
};

struct CFaultRow {
    const char* name;
    void (*raise)();
    DWORD expectedCode;
};

void WriteThroughNull() {
    *g_nowhere = 1;
}
void RaiseCustom() {
    ::RaiseException(0xE0001234, 0, 0, nullptr);
}
void RaiseZero() {
    ::RaiseException(0, 0, 0, nullptr);
}
void RaiseNoncontinuable() {
    ::RaiseException(0xC0000006, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

const CFaultRow FAULT_ROWS[] = {
    {"AccessViolation", &WriteThroughNull, EXCEPTION_ACCESS_VIOLATION},
    {"CustomCode", &RaiseCustom, 0xE0001234},
    {"CodeZero", &RaiseZero, 0},
    {"InPageNoncontinuable", &RaiseNoncontinuable, 0xC0000006},
};

class SehGuardFault : public ::testing::TestWithParam<CFaultRow> {};

TEST_P(SehGuardFault, CaughtBodyAbandonedThreadCarriesOn) {
    const CFaultRow& row = GetParam();
    int reached = 0;
    DWORD code = 0xFFFFFFFF;
    auto body = [&] {
        reached = 1;
        row.raise();
        reached = 2;
    };
    // Twice, so that a chain left in a bad state by the first shows in the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        reached = 0;
        const CChainHeadKept chain;
        EXPECT_FALSE(utils::Guarded(body, &utils::AcceptAnyException, &code));
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(code, row.expectedCode);
        chain.Check();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SehGuardFault, ::testing::ValuesIn(FAULT_ROWS),
                         test_support::ROW_NAME);

TEST(SehGuard, BodyThatReturnsLeavesChainAsItWas) {
    const CChainHeadKept chain;
    int calls = 0;
    auto body = [&] { ++calls; };
    DWORD code = 7;
    EXPECT_TRUE(utils::Guarded(body, &utils::AcceptAnyException, &code));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 7u);
    chain.Check();
}

TEST(SehGuard, DeclinedCodeGoesToOuterGuard) {
    // A range that does not hold address 0, so a write through null is not the view's fault.
    static char elsewhere[16];
    const utils::CMemoryRange view{elsewhere, sizeof(elsewhere)};
    bool innerReturned = false;
    auto inner = [&] {
        DWORD innerCode = 0;
        auto fault = [] { WriteThroughNull(); };
        utils::Guarded(fault, &utils::AcceptMappedViewFault, &view, &innerCode);
        innerReturned = true;
    };
    DWORD outerCode = 0;
    EXPECT_FALSE(utils::Guarded(inner, &utils::AcceptAnyException, &outerCode));
    EXPECT_FALSE(innerReturned);
    EXPECT_EQ(outerCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

    auto inPage = [] { RaiseNoncontinuable(); };
    DWORD code = 0;
    EXPECT_FALSE(utils::Guarded(inPage, &utils::AcceptMappedViewFault, &view, &code));
    EXPECT_EQ(code, 0xC0000006u);
}

// Memory that faults on every touch, as a view over a file cut short does.
class SehGuardViewFault : public ::testing::Test {
protected:
    void SetUp() override {
        m_pages = static_cast<char*>(
            ::VirtualAlloc(nullptr, 2 * PAGE, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
        ASSERT_NE(m_pages, nullptr);
    }
    void TearDown() override {
        if (m_pages != nullptr) {
            ::VirtualFree(m_pages, 0, MEM_RELEASE);
        }
    }
    static constexpr std::size_t PAGE = 4096;
    char* m_pages = nullptr;
};

TEST_F(SehGuardViewFault, AccessViolationInsideTheViewIsCaughtTwice) {
    const utils::CMemoryRange view{m_pages, 2 * PAGE};
    volatile char* last = m_pages + 2 * PAGE - 1;
    auto touch = [&] { *last = 1; };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const CChainHeadKept chain;
        DWORD code = 0;
        EXPECT_FALSE(utils::Guarded(touch, &utils::AcceptMappedViewFault, &view, &code));
        EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
        chain.Check();
    }
}

TEST_F(SehGuardViewFault, AccessViolationJustPastTheViewGoesOn) {
    // The view is the first page only; the fault is in the second.
    const utils::CMemoryRange view{m_pages, PAGE};
    volatile char* past = m_pages + PAGE;
    bool innerReturned = false;
    auto inner = [&] {
        auto touch = [&] { *past = 1; };
        DWORD innerCode = 0;
        utils::Guarded(touch, &utils::AcceptMappedViewFault, &view, &innerCode);
        innerReturned = true;
    };
    DWORD outerCode = 0;
    EXPECT_FALSE(utils::Guarded(inner, &utils::AcceptAnyException, &outerCode));
    EXPECT_FALSE(innerReturned);
    EXPECT_EQ(outerCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

// What the view filter takes, judged on records as the system fills them.
struct CViewFilterRow {
    const char* name;
    DWORD code;
    DWORD parameters;
    // The faulting address as an offset from the view's start.
    std::ptrdiff_t offset;
    bool accepted;
};

constexpr std::ptrdiff_t VIEW_SIZE = 0x3000;

const CViewFilterRow VIEW_FILTER_ROWS[] = {
    {"ViolationAtStart", EXCEPTION_ACCESS_VIOLATION, 2, 0, true},
    {"ViolationAtLastByte", EXCEPTION_ACCESS_VIOLATION, 2, VIEW_SIZE - 1, true},
    {"ViolationAtEnd", EXCEPTION_ACCESS_VIOLATION, 2, VIEW_SIZE, false},
    {"ViolationBefore", EXCEPTION_ACCESS_VIOLATION, 2, -1, false},
    {"ViolationWithoutAddress", EXCEPTION_ACCESS_VIOLATION, 0, 16, false},
    {"InPageInside", EXCEPTION_IN_PAGE_ERROR, 3, 16, true},
    {"InPageElsewhere", EXCEPTION_IN_PAGE_ERROR, 3, -0x10000, true},
    {"GuardPageInside", STATUS_GUARD_PAGE_VIOLATION, 2, 16, false},
    {"DatatypeMisalignment", EXCEPTION_DATATYPE_MISALIGNMENT, 0, 16, false},
    {"Breakpoint", EXCEPTION_BREAKPOINT, 0, 16, false},
};

class SehViewFilter : public ::testing::TestWithParam<CViewFilterRow> {};

TEST_P(SehViewFilter, TakesOnlyFaultsOfTheView) {
    const CViewFilterRow& row = GetParam();
    alignas(16) static char area[0x20000];
    char* base = area + 0x10000;
    const utils::CMemoryRange view{base, static_cast<std::size_t>(VIEW_SIZE)};
    EXCEPTION_RECORD record{};
    record.ExceptionCode = row.code;
    record.NumberParameters = row.parameters;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(base + row.offset);
    EXPECT_EQ(utils::AcceptMappedViewFault(record, &view), row.accepted);
    // Without a view nothing but the in-page error is the view's.
    const utils::CMemoryRange none{nullptr, 0};
    EXPECT_EQ(utils::AcceptMappedViewFault(record, &none), row.code == EXCEPTION_IN_PAGE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Rows, SehViewFilter, ::testing::ValuesIn(VIEW_FILTER_ROWS),
                         test_support::ROW_NAME);

}  // namespace
