// The version word between a writer and the reader: the reader never takes fields from inside
// a write, and a writer killed or finding the lock held leaves the next change published.

#include "live_state_rig.h"

namespace {

using live_state::CStateSection;
using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_live_state::CLiveRig;
using test_live_state::Has;
using test_live_state::Lacks;
using test_support::CThread;

// The version word: the reader never takes fields from inside a write.
live_state::CStateBlock* g_block = nullptr;
int g_pausesBeforeDone = 0;
int g_pauses = 0;

void FinishWriteAfterSomePauses() {
    if (++g_pauses == g_pausesBeforeDone) {
        __atomic_store_n(&g_block->state, live_state::STATE_STREAK, __ATOMIC_RELAXED);
        live_state::StoreWord(g_block->version, g_block->version + 1);
    }
}

void SleepAMillisecond() {
    ::Sleep(1);
}

TEST(LiveStateVersionWord, AWriteInProgressIsWaitedOutThenRead) {
    live_state::CStateBlock block{};
    block.version = 7;
    block.state = live_state::STATE_REFUSING;
    g_block = &block;
    g_pauses = 0;
    g_pausesBeforeDone = 5;
    live_stat::state_fields fields;
    int tries = 0;
    ASSERT_TRUE(live_stat::read_state_fields(block, &fields, &FinishWriteAfterSomePauses, &tries));
    EXPECT_EQ(tries, 6);
    EXPECT_EQ(fields.state, live_state::STATE_STREAK);
}

TEST(LiveStateVersionWord, AWordLeftOddIsBusyAfterAHundredTries) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    EXPECT_FALSE(live_stat::read_state_fields(
        block, &fields, [] {}, &tries));
    EXPECT_EQ(tries, live_stat::STATE_READ_TRIES);
}

TEST(LiveStateVersionWord, TheRetriesStopAfterTenMilliseconds) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_FALSE(live_stat::read_state_fields(block, &fields, &SleepAMillisecond, &tries));
    EXPECT_LT(tries, live_stat::STATE_READ_TRIES);
    // Generous: the bound is on the tries' count and time, not on the scheduler.
    EXPECT_LT(::GetTickCount64() - start, 1000u);
}

TEST(LiveStateVersionWord, AWriterKilledMidWriteLeavesItOddOnlyUntilTheNextWrite) {
    CLiveRig rig;
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    const std::uint32_t written = rig.block->state.version;
    EXPECT_EQ(written % 2, 0u);
    // What a writer killed between its two increments leaves.
    rig.block->state.version = written + 1;
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::busy);
    rig.clock.Advance(1000);
    rig.Lookup();
    EXPECT_EQ(rig.block->state.version % 2, 0u);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::refusing);
}

TEST(LiveStateVersionWord, AWriterThatFindsTheLockHeldSkipsAndTheNextChangePublishes) {
    CLiveRig rig;
    live_state::CStateBlock& block = rig.block->state;
    const std::uint32_t version = block.version;
    // A live thread of this process holds the lock, as one inside its publication would, and
    // then ends without letting it go, as one killed there would.
    utils::CHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    utils::CHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CThread holder([&] {
        const utils::COwnedLockGuard guard = rig.live.WritersLock().TryLock();
        ::SetEvent(taken.get());
        ::WaitForSingleObject(stop.get(), 10000);
        ::ExitThread(0);
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_REFUSING, 1, 5, 1);
    EXPECT_EQ(block.version, version);
    EXPECT_EQ(block.state, live_state::STATE_NORMAL);
    ::SetEvent(stop.get());
    ASSERT_TRUE(holder.Join(5000));
    // Its owner has ended: the next change takes the lock over and publishes.
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_STREAK, 2, 0, 1);
    EXPECT_EQ(block.version, version + 2);
    EXPECT_EQ(block.state, live_state::STATE_STREAK);
    EXPECT_EQ(block.failLevel, 2u);
}

// A writer killed after its write and before it keeps what it published: the next state is
// written whatever the killed one had published before.
HANDLE g_heldAtPublish = nullptr;

void HoldAtPublish(utils::EHoldPoint point) {
    if (point == utils::EHoldPoint::LIVE_PUBLISH) {
        ::SetEvent(g_heldAtPublish);
        ::Sleep(INFINITE);
    }
}

TEST(LiveStateVersionWord, AWriterKilledBeforeItKeepsWhatItPublishedLeavesNoRepeat) {
    CLiveRig rig;
    utils::CHandle held(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_heldAtPublish = held.get();
    utils::g_holdHook.store(&HoldAtPublish);
    const ULONGLONG now = rig.clock.Now64();
    const DWORD tick = static_cast<DWORD>(now);
    {
        CThread writer(
            [&] { rig.live.PublishState(now, live_state::STATE_REFUSING, 1, tick + 5000, tick); });
        ASSERT_EQ(::WaitForSingleObject(held.get(), 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(::TerminateThread(writer.Handle(), 9));
        ASSERT_TRUE(writer.Join(10000));
    }
    utils::g_holdHook.store(nullptr);
    ASSERT_EQ(rig.Read().state, live_stat::shown_state::refusing) << "the killed one's write";
    EXPECT_FALSE(rig.live.ShowsNormal());
    // The state that was published before the killed write is no repeat now.
    rig.live.PublishState(now + 10, live_state::STATE_NORMAL, 0, 0, 0);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(state.since_tick, now + 10);
    EXPECT_EQ(rig.block->state.version % 2, 0u);
}

// The streak's end is a change that comes once: published at the next lookup when its one
// try found the lock held, though that lookup changes nothing.
TEST(LiveStateVersionWord, AStreakEndWhoseTryFoundTheLockHeldIsPublishedAtTheNextLookup) {
    CLiveRig rig;
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    ASSERT_EQ(rig.Read().state, live_stat::shown_state::streak);
    utils::CHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    utils::CHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CThread holder([&] {
        const utils::COwnedLockGuard guard = rig.live.WritersLock().TryLock();
        ::SetEvent(taken.get());
        ::WaitForSingleObject(stop.get(), 10000);
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    // Past the window: the probe succeeds and ends the streak, while the lock is held.
    rig.clock.Advance(20000);
    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    ASSERT_EQ(rig.gate.SlowFailCount(), 0);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::streak) << "the try found it held";
    ::SetEvent(stop.get());
    ASSERT_TRUE(holder.Join(5000));
    rig.clock.Advance(10);
    ASSERT_NE(rig.Lookup(), nullptr);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(static_cast<DWORD>(state.since_tick), rig.clock.Now());
}

}  // namespace
