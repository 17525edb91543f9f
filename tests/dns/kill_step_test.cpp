// Lookups killed at each step at which they hold something that the next lookup needs: a
// lock, a half-written slot, a construction, a first read. The hold-point seam stops the
// victim there (in a wait, so the kill lands in no system code); after the kill the next
// lookup must return, and what the victim held must work again.

#include "core_log/log_api.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "dns/gate/InFlightPlaces.h"
#include "dns/stale/StaleCache.h"
#include "dns/stale/StaleHostBuffer.h"
#include "live_state/LiveState.h"
#include "log_device_manager.h"
#include "stale_rig.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/UniqueName.h"
#include "utils/HoldPoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

using test_dns::Address;
using test_dns::CFakeResolver;
using test_dns::CHostEntry;
using test_dns::CScriptedClock;
using test_dns::CStaleSettingSource;
using test_dns::SlowNotFound;
using test_support::CThread;
using utils::EHoldPoint;

constexpr DWORD START = 5000000;
constexpr const char* KNOWN = "known.example.test";
constexpr const char* FAILING = "failing.example.test";
// However the next lookup gets past what the victim left, it does within this.
constexpr DWORD NEXT_BOUND_MS = 2000;

constexpr int POINTS = static_cast<int>(EHoldPoint::LIVE_PUBLISH) + 1;
std::atomic<int> g_armed{-1};
std::atomic<int> g_passes[POINTS];
HANDLE g_arrived = nullptr;

// The first thread to reach the armed point stays there until it is killed.
void HoldHook(EHoldPoint point) {
    const int index = static_cast<int>(point);
    ++g_passes[index];
    int armed = index;
    if (g_armed.compare_exchange_strong(armed, -1)) {
        ::SetEvent(g_arrived);
        ::Sleep(INFINITE);
    }
}

// A gate with stale answers on, over the scripted clock and the fake real function.
struct CRig : test_dns::CStaleGateRig {
    CRig() : CStaleGateRig(START, L"120") {}

    // KNOWN answered, then a slow failure: the next lookups fall in the refusal window.
    void AnswerThenSlowFailure() {
        resolver.Push({known.Get(), 0, 0});
        ASSERT_EQ(Lookup(KNOWN), known.Get());
        resolver.Push(SlowNotFound(6000));
        ASSERT_EQ(Lookup(FAILING), nullptr);
        ASSERT_EQ(gate.SlowFailCount(), 1);
    }
    bool ServesKnown(const hostent* served) {
        return served != nullptr && served != known.Get() && served->h_addr_list != nullptr &&
               served->h_addr_list[0] != nullptr && served->h_addr_list[1] != nullptr &&
               served->h_addr_list[2] == nullptr &&
               reinterpret_cast<IN_ADDR*>(served->h_addr_list[1])->S_un.S_addr ==
                   Address(192, 0, 2, 11).S_un.S_addr;
    }
};

struct CKillStepRow {
    const char* name;
    EHoldPoint point;
    // Before the victim starts, on the test's thread.
    std::function<void(CRig&)> prepare;
    // The victim's lookup, stopped at the point.
    std::function<void(CRig&)> victim;
    // The next lookup, on a thread of its own; it returns within the bound and checks that
    // the step works again.
    std::function<void(CRig&)> next;
};

void PrintTo(const CKillStepRow& row, std::ostream* out) {
    *out << row.name;
}

core_log::log_device_manager* g_manager = nullptr;
CStaleCache* g_stale = nullptr;

// A gate with the session streak on, through a section and a file of the test's own, and a
// view of that section the test keeps.
struct CStreakOpenRig {
    explicit CStreakOpenRig(CRig& rig) : gate(rig.clock, &settings) {
        wchar_t folder[MAX_PATH + 1];
        file = std::wstring(folder, ::GetTempPathW(MAX_PATH + 1, folder)) +
               test_support::UniqueName(L"dnsgate-kill-streak");
        gate.ShareStreakThrough(name.c_str(), file.c_str());
    }
    ~CStreakOpenRig() {
        view.reset();
        section.reset();
        ::DeleteFileW(file.c_str());
    }
    // The section as the gate made it, mapped here too, marked in a slot no streak of one
    // failure reads.
    CSharedStreakLayout* Own() {
        if (!view) {
            section.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
            view.reset(::MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                       sizeof(CSharedStreakLayout)));
            if (view) {
                static_cast<CSharedStreakLayout*>(view.get())->failTicks[5] = MARK;
            }
        }
        return static_cast<CSharedStreakLayout*>(view.get());
    }
    // How many views of the section this process has mapped, the test's own among them.
    static int MappedViews() {
        int views = 0;
        MEMORY_BASIC_INFORMATION region{};
        for (auto* at = static_cast<unsigned char*>(nullptr);
             ::VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
             at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
            if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED &&
                region.Protect == PAGE_READWRITE &&
                region.RegionSize >= sizeof(CSharedStreakLayout) &&
                static_cast<CSharedStreakLayout*>(region.BaseAddress)->failTicks[5] == MARK) {
                ++views;
            }
        }
        return views;
    }

    static constexpr LONG64 MARK = 0x5EED0F5EED0F5EEDll;
    test_dns::CShareStreakOn settings;
    std::wstring name = test_support::UniqueName(L"Local\\dnsgate-kill-streak");
    std::wstring file;
    CDnsCenter gate;
    utils::CHandle section;
    utils::CMappedView view;
};
std::unique_ptr<CStreakOpenRig> g_streakOpen;
// The healer's row: a table of places, and the handle of a thread that took its home place
// there and ended without its thread detach.
volatile LONG g_lookups = 0;
CInFlightPlaces* g_places = nullptr;
HANDLE g_endedOwner = nullptr;

bool IsOpen(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

const CKillStepRow KILL_STEP_ROWS[] = {
    // First: the process's log manager must not exist yet.
    {"LogManagerConstruction", EHoldPoint::LOG_BUILD,
     [](CRig&) { ASSERT_EQ(core_log::log_device_manager::existing(), nullptr); },
     [](CRig&) { core_log::is_log_enabled(); },
     [](CRig&) {
         core_log::is_log_enabled();
         EXPECT_NE(core_log::log_device_manager::existing(), nullptr) << "built over";
     }},
    {"SettingsFirstRead", EHoldPoint::SETTINGS_READ,
     [](CRig& rig) {
         rig.resolver.Push({rig.known.Get(), 0, 0});
     },
     [](CRig& rig) { rig.Lookup(KNOWN); },
     [](CRig& rig) {
         rig.resolver.Push({rig.known.Get(), 0, 0});
         EXPECT_EQ(rig.Lookup(KNOWN), rig.known.Get());
         EXPECT_EQ(rig.gate.Settings().serveStaleSeconds, 120u) << "read again";
     }},
    {"HistoryRecord", EHoldPoint::HISTORY_RECORD,
     [](CRig& rig) {
         rig.resolver.Push({rig.known.Get(), 0, 0});
         ASSERT_EQ(rig.Lookup(KNOWN), rig.known.Get());
         rig.resolver.Push(SlowNotFound(6000));
     },
     [](CRig& rig) { rig.Lookup(FAILING); },
     [](CRig& rig) {
         // The streak stands: refused with the remembered answer.
         EXPECT_TRUE(rig.ServesKnown(rig.Lookup(KNOWN)));
         // The victim's record was lost; the history goes on with the next one.
         rig.clock.Advance(20000);
         rig.resolver.Push(SlowNotFound(6000));
         EXPECT_EQ(rig.Lookup(FAILING), nullptr);
         EXPECT_EQ(rig.gate.FailLevel(), 1);
     }},
    {"StaleSlotHalfWritten", EHoldPoint::STALE_WRITE,
     [](CRig& rig) {
         rig.resolver.Push({rig.known.Get(), 0, 0});
     },
     [](CRig& rig) { rig.Lookup(KNOWN); },
     [](CRig& rig) {
         rig.resolver.Push({rig.known.Get(), 0, 0});
         EXPECT_EQ(rig.Lookup(KNOWN), rig.known.Get());
         rig.resolver.Push(SlowNotFound(6000));
         EXPECT_EQ(rig.Lookup(FAILING), nullptr);
         EXPECT_TRUE(rig.ServesKnown(rig.Lookup(KNOWN))) << "remembered whole by the next";
     }},
    {"StaleServe", EHoldPoint::STALE_SERVE, [](CRig& rig) { rig.AnswerThenSlowFailure(); },
     [](CRig& rig) { rig.Lookup(KNOWN); },
     [](CRig& rig) { EXPECT_TRUE(rig.ServesKnown(rig.Lookup(KNOWN))); }},
    // A remember killed while it rewrites a name's slot: the next serve of that name, which
    // reads without the lock, takes the lock over and serves nothing half-written; the name
    // remembered again is served whole.
    {"StaleServeAfterAHalfWrite", EHoldPoint::STALE_WRITE,
     [](CRig& rig) {
         static CStaleCache cache(rig.clock);
         g_stale = &cache;
         g_stale->Remember(KNOWN, rig.known.Get(), rig.clock.Ticks64());
     },
     [](CRig& rig) {
         rig.clock.Advance(1);
         g_stale->Remember(KNOWN, rig.known.Get(), rig.clock.Ticks64());
     },
     [](CRig& rig) {
         EXPECT_EQ(g_stale->Serve(KNOWN, 60000), nullptr) << "the half-written slot was served";
         rig.clock.Advance(10);
         g_stale->Remember(KNOWN, rig.known.Get(), rig.clock.Ticks64());
         EXPECT_TRUE(rig.ServesKnown(g_stale->Serve(KNOWN, 60000))) << "remembered whole";
     }},
    {"SharedStreakOpen", EHoldPoint::STREAK_OPEN,
     [](CRig& rig) { g_streakOpen = std::make_unique<CStreakOpenRig>(rig); },
     [](CRig& rig) { GateGetHostByName(g_streakOpen->gate, rig.resolver.Real(), KNOWN); },
     [](CRig& rig) {
         // Opened again, the victim's view let go: a slow failure is the session's.
         rig.resolver.Push(SlowNotFound(6000));
         EXPECT_EQ(GateGetHostByName(g_streakOpen->gate, rig.resolver.Real(), FAILING), nullptr);
         EXPECT_EQ(g_streakOpen->gate.SlowFailCount(), 0) << "not kept in the gate";
         CSharedStreakLayout* own = g_streakOpen->Own();
         ASSERT_NE(own, nullptr);
         EXPECT_EQ(own->sequence & CSharedStreakLayout::LOW_MASK, 1);
         EXPECT_EQ(CStreakOpenRig::MappedViews(), 2) << "the gate's one and the test's";
         g_streakOpen.reset();
     }},
    {"LogManagerLock", EHoldPoint::LOG_LOCK,
     [](CRig& rig) {
         static core_log::log_device_manager manager(rig.clock);
         g_manager = &manager;
     },
     [](CRig&) {
         g_manager->write_line(core_log::LOG_MODULE_SELF, "C:\\src\\victim.cpp", "victim");
     },
     [](CRig&) {
         const int before = g_passes[static_cast<int>(EHoldPoint::LOG_LOCK)];
         g_manager->write_line(core_log::LOG_MODULE_SELF, "C:\\src\\next.cpp", "next");
         EXPECT_EQ(g_passes[static_cast<int>(EHoldPoint::LOG_LOCK)], before + 1)
             << "the next write had the lock";
     }},
    // The process's live state, whose first count makes its section: a builder killed just
    // after its claim is built over by the next.
    {"LiveStateBuild", EHoldPoint::LIVE_BUILD, [](CRig&) {},
     [](CRig&) { CLiveState::Process().Section(); },
     [](CRig&) {
         live_state::CStateSection* section = CLiveState::Process().Section();
         ASSERT_NE(section, nullptr) << "built over";
         EXPECT_EQ(section->identity.processId, ::GetCurrentProcessId());
     }},
    // A healer killed inside Heal: the next one heals, and its inspection is the only one, so
    // the ended thread's handle is closed rather than left open for good.
    {"Healer", EHoldPoint::HEAL,
     [](CRig&) {
         static CInFlightPlaces places(g_lookups);
         g_places = &places;
         CThread ended([] {
             const CInFlightPlaces::CPlace* place = g_places->Take();
             g_endedOwner = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(place->owner));
         });
         ASSERT_TRUE(ended.Join(10000));
         ASSERT_TRUE(IsOpen(g_endedOwner));
     },
     [](CRig&) { g_places->Heal(); },
     [](CRig&) {
         g_places->Heal();
         EXPECT_FALSE(IsOpen(g_endedOwner)) << "the ended thread's handle was left open";
         EXPECT_NE(g_places->Take(), nullptr);
     }},
};

class KillStep : public testing::TestWithParam<CKillStepRow> {
protected:
    static void SetUpTestSuite() {
        g_arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        utils::g_holdHook.store(&HoldHook);
    }
    static void TearDownTestSuite() {
        utils::g_holdHook.store(nullptr);
        ::CloseHandle(g_arrived);
    }
};

TEST_P(KillStep, TheNextLookupReturnsAndTheStepWorksAgain) {
    const CKillStepRow& row = GetParam();
    CRig rig;
    row.prepare(rig);
    ASSERT_FALSE(HasFatalFailure());
    g_armed = static_cast<int>(row.point);
    {
        CThread victim([&] { row.victim(rig); });
        ASSERT_EQ(::WaitForSingleObject(g_arrived, 10000), WAIT_OBJECT_0) << "never reached";
        ASSERT_TRUE(::TerminateThread(victim.Handle(), 9));
        ASSERT_TRUE(victim.Join(10000));
    }
    const DWORD begun = ::GetTickCount();
    {
        CThread next([&] {
            row.next(rig);
            CStaleHostBuffer::ReleaseForThisThread();
        });
        ASSERT_TRUE(next.Join(10000)) << "the next lookup did not return";
    }
    EXPECT_LT(::GetTickCount() - begun, NEXT_BOUND_MS);
}

INSTANTIATE_TEST_SUITE_P(Rows, KillStep, testing::ValuesIn(KILL_STEP_ROWS), test_support::ROW_NAME);

}  // namespace
