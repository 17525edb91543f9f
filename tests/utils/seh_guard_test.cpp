#include "utils/SehGuard.h"

#include <gtest/gtest.h>

namespace {

volatile int* volatile g_nowhere = nullptr;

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
        const void* chainBefore = utils::SehChainHead();
        EXPECT_FALSE(utils::Guarded(body, &utils::AcceptAnyException, &code));
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(code, row.expectedCode);
        EXPECT_EQ(utils::SehChainHead(), chainBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SehGuardFault, ::testing::ValuesIn(FAULT_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SehGuard, BodyThatReturnsLeavesChainAsItWas) {
    const void* chainBefore = utils::SehChainHead();
    int calls = 0;
    auto body = [&] { ++calls; };
    DWORD code = 7;
    EXPECT_TRUE(utils::Guarded(body, &utils::AcceptAnyException, &code));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(utils::SehChainHead(), chainBefore);
}

TEST(SehGuard, DeclinedCodeGoesToOuterGuard) {
    bool innerReturned = false;
    auto inner = [&] {
        DWORD innerCode = 0;
        auto fault = [] { WriteThroughNull(); };
        // The in-page filter declines an access violation, so the outer guard gets it.
        utils::Guarded(fault, &utils::AcceptInPageError, &innerCode);
        innerReturned = true;
    };
    DWORD outerCode = 0;
    EXPECT_FALSE(utils::Guarded(inner, &utils::AcceptAnyException, &outerCode));
    EXPECT_FALSE(innerReturned);
    EXPECT_EQ(outerCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

    auto inPage = [] { RaiseNoncontinuable(); };
    DWORD code = 0;
    EXPECT_FALSE(utils::Guarded(inPage, &utils::AcceptInPageError, &code));
    EXPECT_EQ(code, 0xC0000006u);
}

}  // namespace
