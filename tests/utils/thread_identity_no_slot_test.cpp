// A program of its own: the thread identity's slot is allocated once per process, at the first
// identity asked for, and here that first ask finds every thread-local slot taken.

#include "utils/ThreadIdentity.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

using utils::CThreadIdentity;

TEST(ThreadIdentityWithoutSlot, StillCarriesTheThreadsCreationTime) {
    std::vector<DWORD> taken;
    taken.reserve(4096);
    for (DWORD slot = ::TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = ::TlsAlloc()) {
        taken.push_back(slot);
    }
    const ULONGLONG identity = CThreadIdentity::Current();
    const ULONGLONG again = CThreadIdentity::Current();
    for (const DWORD slot : taken) {
        ::TlsFree(slot);
    }
    ASSERT_FALSE(taken.empty());
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(::GetThreadTimes(::GetCurrentThread(), &creation, &exit, &kernel, &user));
    // Not the id alone, which a later thread under the id would share with this one.
    EXPECT_EQ(static_cast<DWORD>(identity >> 32), creation.dwLowDateTime | 1);
    EXPECT_EQ(CThreadIdentity::ThreadId(identity), ::GetCurrentThreadId());
    EXPECT_EQ(again, identity);
    EXPECT_FALSE(CThreadIdentity::HasEnded(identity));
}

}  // namespace
