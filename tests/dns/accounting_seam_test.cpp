// The gate's accounting under kills: a lookup stopped at each step by which it is counted in
// and out, and killed there (TerminateThread runs no thread-detach code), leaves the count
// and the completion counter as if it had either never begun or completed, in a home place
// and in a per-lookup place alike; and a thread that ends inside the real call completes its
// lookup at thread detach.

#include "dns/gate/AccountingSeam.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "dns/gate/ThreadHandles.h"

#include "support/GateFakes.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using test_dns::CGateRig;
using test_dns::g_host;
using test_dns::Held;
using test_dns::Success;
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD START = 7000000;

// The step the stopped lookup is held at, and the thread that is stopped there.
volatile LONG g_stopStep = -1;
volatile DWORD g_stopThread = 0;
HANDLE g_arrived = nullptr;

void StopAtStep(EAccountingStep step) noexcept {
    if (static_cast<LONG>(step) != g_stopStep || ::GetCurrentThreadId() != g_stopThread) {
        return;
    }
    ::SetEvent(g_arrived);
    // Until it is killed.
    ::Sleep(INFINITE);
}

struct CStepRow {
    EAccountingStep step;
    const char* name;
    // Whether the count had risen (and perhaps fallen again) when the thread was killed.
    bool raised;
};

const CStepRow STEP_ROWS[] = {
    {EAccountingStep::PLACE_TAKEN, "PlaceTaken", false},
    {EAccountingStep::RAISING_MARKED, "RaisingMarked", false},
    {EAccountingStep::COUNT_RAISED, "CountRaised", true},
    {EAccountingStep::IN_FLIGHT_MARKED, "InFlightMarked", true},
    {EAccountingStep::COMPLETING_MARKED, "CompletingMarked", true},
    {EAccountingStep::COUNT_LOWERED, "CountLowered", true},
    {EAccountingStep::IDLE_MARKED, "IdleMarked", true},
};

struct CSeamRow {
    CStepRow step;
    bool homePlace;
};

void PrintTo(const CSeamRow& row, std::ostream* out) {
    *out << row.step.name << (row.homePlace ? "Home" : "PerLookup");
}

class AccountingSeam : public ::testing::TestWithParam<CSeamRow> {
protected:
    void SetUp() override {
        g_arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(g_arrived, nullptr);
    }
    void TearDown() override {
        g_accountingSeam = nullptr;
        ::CloseHandle(g_arrived);
    }
};

TEST_P(AccountingSeam, KilledAtTheStepLeavesTheCountExact) {
    const CSeamRow& row = GetParam();
    CGateRig rig(START);
    CInFlightPlaces& places = rig.gate.Places();

    // Another lookup stays in flight throughout, so the healer must tell the live lookup from
    // the ended one.
    const int live = rig.resolver.Push(Held(Success()));
    CThread other([&] { rig.Lookup(); });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 1; }));
    ASSERT_EQ(rig.gate.ActiveLookups(), 1);

    // Without a free home place the lookup takes a per-lookup one. The owner is this thread,
    // alive throughout, so no healer frees them.
    HANDLE self = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                                  ::GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0));
    utils::CHandle selfHandle(self);
    const LONG occupier = static_cast<LONG>(reinterpret_cast<INT_PTR>(self));
    if (!row.homePlace) {
        ASSERT_GT(test_dns::CPlaceTable::OccupyFreeHomes(places, occupier), 0);
    }
    const int heldBefore = test_dns::CPlaceTable::Held(places);

    const LONG count = rig.gate.ActiveLookups();
    const LONG completions = rig.gate.CompletionCounter();
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(Success());
    g_stopStep = static_cast<LONG>(row.step.step);
    g_accountingSeam = &StopAtStep;
    CThread killed([&] { rig.Lookup(); }, CThread::EStart::Suspended);
    ASSERT_TRUE(killed.Started());
    g_stopThread = killed.Id();
    ASSERT_TRUE(killed.Resume());
    ASSERT_EQ(::WaitForSingleObject(g_arrived, 10000), WAIT_OBJECT_0);
    // The killed lookup's own place is held until it is freed.
    EXPECT_EQ(test_dns::CPlaceTable::Held(places), heldBefore + 1);
    ASSERT_TRUE(::TerminateThread(killed.Handle(), 0));
    ASSERT_TRUE(killed.Join(10000));
    g_accountingSeam = nullptr;

    places.Heal();
    EXPECT_EQ(rig.gate.ActiveLookups(), count);
    EXPECT_EQ(rig.gate.CompletionCounter(), completions - (row.step.raised ? 1 : 0))
        << "the completion counter moves once if and only if the count had risen";
    EXPECT_EQ(test_dns::CPlaceTable::Held(places), heldBefore)
        << "the ended thread's place is free again";
    // A second healer finds nothing more to count.
    EXPECT_EQ(places.Heal(), 0);
    EXPECT_EQ(rig.gate.ActiveLookups(), count);

    // The live lookup completes as usual; then two pass together and a third waits.
    rig.resolver.Release(live);
    ASSERT_TRUE(other.Join(10000));
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    const LONG sleeps = rig.clock.Sleeps();
    EXPECT_EQ(rig.Lookup(), &g_host);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps);
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    test_dns::CPlaceTable::VacateHomes(places, occupier);
}

std::vector<CSeamRow> SeamRows() {
    std::vector<CSeamRow> rows;
    for (const CStepRow& step : STEP_ROWS) {
        rows.push_back({step, true});
        rows.push_back({step, false});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Steps, AccountingSeam, ::testing::ValuesIn(SeamRows()),
                         [](const auto& info) {
                             return std::string(info.param.step.name) +
                                    (info.param.homePlace ? "Home" : "PerLookup");
                         });

// Every step is covered by a row.
static_assert(sizeof(STEP_ROWS) / sizeof(STEP_ROWS[0]) == ACCOUNTING_STEPS);

// The real function ends its own thread (as a host's callback might): the thread detach
// counts the completion and frees the place.
CDnsCenter* g_exitingGate = nullptr;

hostent* WSAAPI EndThisThread(const char*) {
    g_exitingGate->OnThreadDetach();
    ::ExitThread(0);
}
GetHostByNameFn g_endThisThread = &EndThisThread;

TEST(AccountingAtThreadDetach, ThreadEndedInsideTheRealCallCompletes) {
    test_dns::CScriptedClock clock(START);
    CDnsCenter gate(clock);
    g_exitingGate = &gate;
    CInFlightPlaces& places = gate.Places();
    const int held = test_dns::CPlaceTable::Held(places);
    int home = -2;
    CThread ending([&] {
        home = gate.HomePlaceIndex();
        GateGetHostByName(gate, g_endThisThread, "host.example");
    });
    ASSERT_TRUE(ending.Started());
    ASSERT_TRUE(ending.Join(10000));
    EXPECT_EQ(home, -1) << "no home place before the thread's first lookup";
    EXPECT_EQ(gate.ActiveLookups(), 0);
    EXPECT_EQ(gate.CompletionCounter(), -1);
    EXPECT_EQ(test_dns::CPlaceTable::Held(places), held);
    EXPECT_EQ(places.Heal(), 0);
    EXPECT_EQ(gate.CompletionCounter(), -1);
}

// A thread keeps one home place for its life, and another thread gets another.
TEST(AccountingAtThreadDetach, HomePlaceIsTheThreadsForItsLife) {
    CGateRig rig(START);
    int first = -1;
    int again = -1;
    int other = -1;
    CThread a([&] {
        rig.Lookup();
        first = rig.gate.HomePlaceIndex();
        rig.Lookup();
        again = rig.gate.HomePlaceIndex();
        CThread b([&] {
            rig.Lookup();
            other = rig.gate.HomePlaceIndex();
        });
        b.Join(10000);
    });
    ASSERT_TRUE(a.Join(10000));
    EXPECT_GE(first, 0);
    EXPECT_LT(first, CInFlightPlaces::HOME_PLACES);
    EXPECT_EQ(again, first);
    EXPECT_GE(other, 0);
    EXPECT_NE(other, first);
}

}  // namespace

namespace {

// The thread's word is read from its environment block for the first 64 slots and through
// TlsGetValue beyond: both read what TlsSetValue wrote, and neither changes the last-error
// value.
TEST(ThreadWord, ReadsWhatWasSetInEverySlotWithoutTouchingTheLastError) {
    std::vector<DWORD> slots;
    bool beyondTeb = false;
    for (int i = 0; i < 80 && !beyondTeb; ++i) {
        const DWORD slot = CThreadHandles::AllocateSlot();
        ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
        slots.push_back(slot);
        beyondTeb = slot >= 64;
    }
    for (DWORD slot : slots) {
        const std::uintptr_t word = 0x1000 + 4 * static_cast<std::uintptr_t>(slot) + 1;
        ASSERT_TRUE(CThreadHandles::SetWord(slot, word));
        ::SetLastError(0xBEEF);
        EXPECT_EQ(CThreadHandles::Word(slot), word) << "slot " << slot;
        EXPECT_EQ(::GetLastError(), 0xBEEFu) << "slot " << slot;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(::TlsGetValue(slot)), word);
    }
    EXPECT_TRUE(beyondTeb) << "no slot beyond the environment block's 64 was reached";
    for (DWORD slot : slots) {
        CThreadHandles::FreeSlot(slot);
    }
}

}  // namespace
