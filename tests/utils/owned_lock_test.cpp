#include "utils/OwnedLock.h"
#include "utils/ThreadIdentity.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/FakeClock.h"
#include "support/Thread.h"
#include "utils/Handle.h"

namespace {

using test_support::CFakeClock;
using test_support::CThread;
using utils::COwnedLock;
using utils::COwnedLockGuard;
using utils::CThreadIdentity;

// A thread that takes the lock and then stays inside it until the test lets it go or kills
// it; it never leaves without being told.
class CHolder {
public:
    explicit CHolder(COwnedLock& lock)
        : m_taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_leave(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_thread([this, &lock] {
              const COwnedLockGuard guard = lock.TryLock();
              m_took = guard.Owns() && !guard.TookOver();
              ::SetEvent(m_taken.get());
              ::WaitForSingleObject(m_leave.get(), INFINITE);
              if (!m_release) {
                  // The thread ends here, its guard never destroyed.
                  ::ExitThread(0);
              }
          }) {
        EXPECT_EQ(::WaitForSingleObject(m_taken.get(), 10000), WAIT_OBJECT_0);
    }
    ~CHolder() { ::SetEvent(m_leave.get()); }

    // Took the lock free.
    bool Took() const { return m_took; }
    void Kill() {
        ASSERT_TRUE(::TerminateThread(m_thread.Handle(), 9));
        ASSERT_TRUE(m_thread.Join(10000));
    }
    // Ends normally without releasing the lock.
    void EndHolding() {
        m_release = false;
        ::SetEvent(m_leave.get());
        ASSERT_TRUE(m_thread.Join(10000));
    }
    void Leave() {
        ::SetEvent(m_leave.get());
        ASSERT_TRUE(m_thread.Join(10000));
    }
    DWORD Id() const { return m_thread.Id(); }

private:
    utils::CHandle m_taken;
    utils::CHandle m_leave;
    bool m_took = false;
    bool m_release = true;
    CThread m_thread;
};

TEST(ThreadIdentity, NamesTheCallerAndTellsEndedThreadsFromLiveOnes) {
    const ULONGLONG self = CThreadIdentity::Current();
    EXPECT_EQ(self, CThreadIdentity::Current());
    EXPECT_EQ(CThreadIdentity::ThreadId(self), ::GetCurrentThreadId());
    EXPECT_FALSE(CThreadIdentity::HasEnded(self));

    ULONGLONG other = 0;
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        CThread thread([&] {
            other = CThreadIdentity::Current();
            ::WaitForSingleObject(go, INFINITE);
        });
        while (other == 0) {
            ::Sleep(1);
        }
        EXPECT_NE(other, self);
        EXPECT_FALSE(CThreadIdentity::HasEnded(other));
        ::SetEvent(go);
        ASSERT_TRUE(thread.Join(10000));
        // The thread's object still exists (the handle is open) and is signalled.
        EXPECT_TRUE(CThreadIdentity::HasEnded(other));
    }
    // Now the object is gone too.
    EXPECT_TRUE(CThreadIdentity::HasEnded(other));
    ::CloseHandle(go);

    // The id of a live thread with another birth is not that thread.
    const ULONGLONG sameIdOtherBirth = self ^ (ULONGLONG{0x10} << 32);
    EXPECT_TRUE(CThreadIdentity::HasEnded(sameIdOtherBirth));
}

TEST(OwnedLock, TakenOnceAndRefusedWhileItsHolderLives) {
    COwnedLock lock;
    {
        COwnedLockGuard guard = lock.TryLock();
        ASSERT_TRUE(guard.Owns());
        EXPECT_FALSE(guard.TookOver());
        EXPECT_EQ(lock.Owner(), CThreadIdentity::Current());
        // Not recursive.
        COwnedLockGuard nested = lock.TryLock();
        EXPECT_FALSE(nested.Owns());
    }
    EXPECT_EQ(lock.Owner(), 0u);

    CHolder holder(lock);
    ASSERT_TRUE(holder.Took());
    EXPECT_FALSE(lock.TryLock().Owns());
    CFakeClock clock;
    const DWORD before = clock.Ticks();
    EXPECT_FALSE(lock.LockWithin(50, clock).Owns());
    EXPECT_GE(clock.Ticks() - before, 50u);
    EXPECT_FALSE(lock.LockWithin(5, clock).Owns());
    holder.Leave();
    const COwnedLockGuard free = lock.TryLock();
    EXPECT_TRUE(free.Owns());
    EXPECT_FALSE(free.TookOver());
}

// However the holder ends without releasing, the next taker gets the lock and is told.
TEST(OwnedLock, TakenOverFromAHolderThatEnded) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended normally");
        COwnedLock lock;
        CHolder holder(lock);
        ASSERT_TRUE(holder.Took());
        if (killed) {
            holder.Kill();
        } else {
            holder.EndHolding();
        }
        {
            const COwnedLockGuard over = lock.TryLock();
            EXPECT_TRUE(over.TookOver());
            EXPECT_EQ(lock.Owner(), CThreadIdentity::Current());
        }
        const COwnedLockGuard again = lock.TryLock();
        EXPECT_TRUE(again.Owns());
        EXPECT_FALSE(again.TookOver());
    }
}

// The guard form: told of a take-over, released once however often it is moved.
TEST(OwnedLock, AGuardTellsOfATakeOverAndReleasesOnce) {
    COwnedLock lock;
    CHolder holder(lock);
    ASSERT_TRUE(holder.Took());
    holder.Kill();
    {
        COwnedLockGuard taken = lock.TryLock();
        ASSERT_TRUE(taken.Owns());
        EXPECT_TRUE(taken.TookOver());
        COwnedLockGuard moved(std::move(taken));
        EXPECT_FALSE(taken.Owns());
        EXPECT_TRUE(moved.Owns());
        EXPECT_EQ(lock.Owner(), CThreadIdentity::Current());
    }
    EXPECT_EQ(lock.Owner(), 0u);
    COwnedLockGuard again = lock.TryLock();
    EXPECT_TRUE(again.Owns());
    EXPECT_FALSE(again.TookOver());
}

// A bounded take that starts while the holder lives gets the lock once the holder is killed,
// before its bound.
TEST(OwnedLock, BoundedTakeGetsTheLockOfAHolderKilledMeanwhile) {
    COwnedLock lock;
    CHolder holder(lock);
    ASSERT_TRUE(holder.Took());
    CFakeClock clock;
    // The fake clock moves a millisecond per poll; the holder dies at the tenth.
    struct CKillingClock final : utils::CClock {
        CFakeClock& inner;
        CHolder& victim;
        int polls = 0;
        CKillingClock(CFakeClock& c, CHolder& h) : inner(c), victim(h) {}
        ULONGLONG Ticks64() noexcept override { return inner.Ticks64(); }
        void Sleep(DWORD ms) noexcept override {
            if (++polls == 10) {
                victim.Kill();
            }
            inner.Sleep(ms);
        }
        void LocalTime(SYSTEMTIME* time) noexcept override { inner.LocalTime(time); }
    } killing(clock, holder);
    const DWORD before = clock.Ticks();
    const COwnedLockGuard over = lock.LockWithin(1000, killing);
    EXPECT_TRUE(over.TookOver());
    EXPECT_LT(clock.Ticks() - before, 100u);
}

}  // namespace
