#include "utils/Handle.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A resource whose close is counted per value and, while `s_stopInClose` is set, stops its
// thread right after the close, where a test kills it.
struct CCountedTraits {
    using Type = int;
    static Type Invalid() noexcept { return 0; }
    static void Close(Type value) noexcept {
        s_closes[value].fetch_add(1);
        if (s_stopInClose.load()) {
            ::SetEvent(s_closed);
            ::Sleep(INFINITE);
        }
    }
    static inline std::atomic<int> s_closes[4]{};
    static inline std::atomic<bool> s_stopInClose{false};
    static inline HANDLE s_closed = nullptr;
};
using CCounted = utils::CUniqueResource<CCountedTraits>;

DWORD WINAPI ResetOwner(void* owner) {
    static_cast<CCounted*>(owner)->reset();
    return 0;
}

// A holder killed just after its close (the log ring's writer, inside the lock that the next
// writer takes over and then resets the ring): the value is let go of already, so the
// taker's reset closes nothing again, which by then could be another view or handle.
TEST(Handle, HolderKilledAfterItsCloseLeavesNothingToCloseAgain) {
    CCountedTraits::s_closed = NewEvent();
    ASSERT_NE(CCountedTraits::s_closed, nullptr);
    CCounted owner(1);
    CCountedTraits::s_stopInClose = true;
    HANDLE thread = ::CreateThread(nullptr, 0, &ResetOwner, &owner, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(::WaitForSingleObject(CCountedTraits::s_closed, 10000), WAIT_OBJECT_0);
    ::TerminateThread(thread, 1);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    CCountedTraits::s_stopInClose = false;

    owner.reset(2);
    owner.reset();
    EXPECT_EQ(CCountedTraits::s_closes[1].load(), 1);
    EXPECT_EQ(CCountedTraits::s_closes[2].load(), 1);
    EXPECT_FALSE(owner);
    ::CloseHandle(CCountedTraits::s_closed);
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
