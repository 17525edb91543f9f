#include "utils/Handle.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// An event's handle is closed when GetHandleInformation no longer knows it.
bool IsOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

HANDLE NewEvent() {
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(Handle, OwnerClosesOnScopeResetAndPut) {
    HANDLE raw = NewEvent();
    {
        utils::CHandle owner(raw);
        EXPECT_TRUE(owner);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    HANDLE first = NewEvent();
    HANDLE second = NewEvent();
    utils::CHandle owner(first);
    owner.reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    HANDLE* slot = owner.put();
    EXPECT_FALSE(IsOpen(second));
    EXPECT_EQ(*slot, nullptr);
    EXPECT_FALSE(owner);
}

TEST(Handle, MoveAndReleaseHandOverWithoutClosing) {
    HANDLE raw = NewEvent();
    utils::CHandle a(raw);
    utils::CHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    HANDLE released = b.release();
    EXPECT_FALSE(b);
    EXPECT_TRUE(IsOpen(released));
    ::CloseHandle(released);
}

TEST(Handle, FileFlavourTreatsInvalidHandleValueAsEmpty) {
    utils::CFileHandle file(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(file);
    EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    utils::CHandle empty;
    EXPECT_FALSE(empty);
}

}  // namespace
