// The fail level's report on the window route, to a viewer window in a second process that
// has stopped answering: only the lookup that reports may wait on it.
//
// The gate runs over a clock whose ticks the test sets and whose sleeps are real, so the
// refusals' pauses are measured as they happen; the report goes through the real log call.

#include "core_log/log_api.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "live_state/LiveState.h"
#include "log_device_logview.h"
#include "log_device_manager.h"
#include "support/ProgramFolder.h"
#include "support/RowName.h"
#include "support/StartProcess.h"
#include "support/Thread.h"
#include "support/UniqueName.h"
#include "support/WaitUntil.h"
#include "utils/Handle.h"
#include "utils/HoldPoint.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <ostream>
#include <string>

namespace {

using test_support::CThread;

constexpr DWORD START = 20000000;
// After this long without taking a message a window counts as hung (measured under Wine 8:
// 6 s does it).
constexpr DWORD HUNG_AFTER_MS = 6500;

// Ticks set by the test; a sleep really sleeps and moves the ticks on by as much.
class CSetTicksClock final : public utils::CClock {
public:
    ULONGLONG Ticks64() noexcept override { return static_cast<DWORD>(m_ticks); }
    void Sleep(DWORD milliseconds) noexcept override {
        ::Sleep(milliseconds);
        ::InterlockedExchangeAdd(&m_ticks, static_cast<LONG>(milliseconds));
    }
    void LocalTime(SYSTEMTIME* time) noexcept override { ::GetLocalTime(time); }
    void Set(DWORD ticks) noexcept { ::InterlockedExchange(&m_ticks, static_cast<LONG>(ticks)); }

private:
    volatile LONG m_ticks = 0;
};

CSetTicksClock g_clock;

// A real function that fails slowly on the test's clock.
hostent* WSAAPI SlowlyNotFound(const char*) {
    g_clock.Set(g_clock.Ticks() + 6000);
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}
GetHostByNameFn g_real = &SlowlyNotFound;

// One that fails at once, 10 ms on the test's clock.
hostent* WSAAPI QuicklyNotFound(const char*) {
    g_clock.Set(g_clock.Ticks() + 10);
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}

// The window route's switch, on for this program and put back as it was at the end.
class CWindowRouteOn {
public:
    CWindowRouteOn() {
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, core_log::LOG_VIEW_KEY, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                              m_key.put(), nullptr) != ERROR_SUCCESS) {
            return;
        }
        DWORD size = sizeof(m_old);
        DWORD type = 0;
        m_hadValue = ::RegQueryValueExW(m_key.get(), core_log::LOG_VIEW_VALUE, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&m_old), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD;
        const DWORD on = 1;
        m_set = ::RegSetValueExW(m_key.get(), core_log::LOG_VIEW_VALUE, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&on), sizeof(on)) == ERROR_SUCCESS;
    }
    ~CWindowRouteOn() {
        if (!m_set) {
            return;
        }
        if (m_hadValue) {
            ::RegSetValueExW(m_key.get(), core_log::LOG_VIEW_VALUE, 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&m_old), sizeof(m_old));
        } else {
            ::RegDeleteValueW(m_key.get(), core_log::LOG_VIEW_VALUE);
        }
    }
    bool IsSet() const { return m_set; }

private:
    utils::CRegKey m_key;
    DWORD m_old = 0;
    bool m_hadValue = false;
    bool m_set = false;
};

// The viewer window's process, answering until told to stop.
class CHungViewer {
public:
    ~CHungViewer() { m_process.End(0, 10000); }

    bool Start() {
        const std::wstring readyName = test_support::UniqueName(L"Local\\dnsgate-hung-ready");
        const std::wstring stopName = test_support::UniqueName(L"Local\\dnsgate-hung-stop");
        const std::wstring sentName = test_support::UniqueName(L"Local\\dnsgate-hung-sent");
        utils::CHandle ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
        m_stop.reset(::CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
        m_sent.reset(::CreateEventW(nullptr, TRUE, FALSE, sentName.c_str()));
        std::wstring command = L"\"" + test_support::ProgramFolder() + L"hung_viewer_child.exe\" " +
                               readyName + L" " + stopName + L" " + sentName;
        if (!ready || !m_stop || !m_sent || !m_process.Start(command)) {
            return false;
        }
        HANDLE waits[] = {ready.get(), m_process.Handle()};
        return ::WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0;
    }

    // From now on the window's thread takes no message.
    void StopAnswering() {
        ::SetEvent(m_stop.get());
        m_stoppedAt = ::GetTickCount();
        // The child sees the event within its next wait.
        ::Sleep(200);
    }
    DWORD SilentForMs() const { return ::GetTickCount() - m_stoppedAt; }

    // True once a message sent to the silent window waits in its queue.
    bool WaitForASentMessage(DWORD timeoutMs) const {
        return ::WaitForSingleObject(m_sent.get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    test_support::CChildProcess m_process;
    utils::CHandle m_stop;
    utils::CHandle m_sent;
    DWORD m_stoppedAt = 0;
};

struct CTimedLookup {
    hostent* result;
    DWORD ms;
};

CTimedLookup LookupAt(CDnsCenter& gate, DWORD ticks) {
    g_clock.Set(ticks);
    const DWORD start = ::GetTickCount();
    hostent* result = GateGetHostByName(gate, g_real, "host.example");
    return {result, ::GetTickCount() - start};
}

// The measured scenario: a slow failure at 0 s, then lookups at 7, 8 and 9 s; the one
// at 7 s makes the report and waits on the viewer, the others are refused after their pause.
// Then the reporting lookup is killed inside its report, and lookups, and the lookup that
// makes the next report, go on as before. Last,
// once the window counts as hung, a line sent to it is given up at once.
TEST(HungViewer, OnlyTheReportingLookupWaitsOnTheWindow) {
    CWindowRouteOn route;
    ASSERT_TRUE(route.IsSet());
    CHungViewer viewer;
    ASSERT_TRUE(viewer.Start());
    ASSERT_TRUE(core_log::is_log_enabled()) << "the window route is not on";
    ASSERT_NE(core_log::log_device_manager::instance()->window(), nullptr)
        << "the manager did not find the viewer's window";

    CDnsCenter gate(g_clock);
    const DWORD failEnd = START + 6000;
    ASSERT_EQ(LookupAt(gate, START).result, nullptr);
    ASSERT_EQ(gate.SlowFailCount(), 1);

    viewer.StopAnswering();
    volatile LONG reporterDone = 0;
    CThread reporter([&] {
        LookupAt(gate, failEnd + 7000);
        ::InterlockedExchange(&reporterDone, 1);
    });
    ASSERT_TRUE(reporter.Started());
    // The report is on its way to the window, which does not take it: the reporter is inside
    // its report, not still starting, when it is killed below.
    ASSERT_TRUE(viewer.WaitForASentMessage(20000)) << "no report reached the window";
    ASSERT_EQ(reporterDone, 0) << "the report did not wait on the window";

    for (DWORD at : {8000u, 9000u}) {
        SCOPED_TRACE(at);
        const CTimedLookup refused = LookupAt(gate, failEnd + at);
        EXPECT_EQ(refused.result, nullptr);
        // The refusal's pause is 100 ms of Sleep; under load Wine's tick counter has been seen
        // to count 87 ms of it, so the floor only shows that the pause happened.
        EXPECT_GE(refused.ms, 50u);
        EXPECT_LE(refused.ms, 600u);
    }
    EXPECT_EQ(reporterDone, 0);

    // Killed while it reports: the history is left free.
    ASSERT_TRUE(::TerminateThread(reporter.Handle(), 0));
    ASSERT_TRUE(reporter.Join(10000));
    const CTimedLookup after = LookupAt(gate, failEnd + 10000);
    EXPECT_EQ(after.result, nullptr);
    EXPECT_LE(after.ms, 600u);
    EXPECT_EQ(gate.SlowFailCount(), 1);
    // A later report: the probe after the window fails slowly again, and the next lookup
    // recomputes the level and reports: it takes the log's lock over from the killed
    // reporter and waits on the window no longer than the send's time-out, as the first did.
    ASSERT_EQ(LookupAt(gate, failEnd + 16000).result, nullptr);
    ASSERT_EQ(gate.SlowFailCount(), 2);
    const CTimedLookup reporting = LookupAt(gate, failEnd + 23000);
    EXPECT_EQ(reporting.result, nullptr);
    EXPECT_LE(reporting.ms, 15000u + 600u) << "the report waited on the killed reporter's lock";

    // A window that has taken no message for longer than the platform's hung limit loses a
    // line at once instead of holding the writer for the whole time-out.
    ASSERT_TRUE(test_support::WaitUntil([&] { return viewer.SilentForMs() > HUNG_AFTER_MS; },
                                        HUNG_AFTER_MS + 2000));
    core_log::log_device_logview device;
    device.find_window();
    ASSERT_NE(device.window(), nullptr);
    // Zeros to the end of its last 16-byte block, as a device's record must be.
    const char line[32] = "a line for a hung window";
    const DWORD start = ::GetTickCount();
    device.write({"DnsGate", "hung_viewer_test", line, sizeof("a line for a hung window") - 1});
    EXPECT_LE(::GetTickCount() - start, 1000u);
}

// Waits in the gate before a real call, on the test's clock: each moves the ticks on by 6 s
// at its hold point, as a viewer window that takes 6 s to accept the fail level's report, or
// a slow making of the live state's section (its error-log line on the window route), would.
// The lookup then fails in 10 ms: a fast failure, which starts no streak or ends one.
std::atomic<int> g_slowPoint{-1};

void SixSecondsAt(utils::EHoldPoint point) {
    if (static_cast<int>(point) == g_slowPoint.load()) {
        g_clock.Set(g_clock.Ticks() + 6000);
    }
}

struct CSlowRow {
    const char* name;
    utils::EHoldPoint point;
    // The lookup follows a slow failure past the window of level 1 (16 s), so that it
    // recomputes the level, reports it and probes.
    bool probe;
    // The gate counts into the process's live state, whose first count makes its section.
    bool liveState;
};

void PrintTo(const CSlowRow& row, std::ostream* out) {
    *out << row.name;
}

const CSlowRow SLOW_ROWS[] = {
    {"ViewerTakesTheReportInSixSeconds", utils::EHoldPoint::LOG_LOCK, true, false},
    {"LiveStateSectionMadeInSixSeconds", utils::EHoldPoint::LIVE_BUILD, false, true},
};

class SlowBeforeTheRealCall : public testing::TestWithParam<CSlowRow> {};

TEST_P(SlowBeforeTheRealCall, IsNoPartOfTheLookupsDuration) {
    const CSlowRow& row = GetParam();
    CWindowRouteOn route;
    ASSERT_TRUE(route.IsSet());
    ASSERT_TRUE(core_log::is_log_enabled()) << "the window route is not on";
    CDnsCenter gate(g_clock, nullptr, row.liveState ? &CLiveState::Process() : nullptr);
    DWORD at = START;
    if (row.probe) {
        g_real = &SlowlyNotFound;
        ASSERT_EQ(LookupAt(gate, START).result, nullptr);
        ASSERT_EQ(gate.SlowFailCount(), 1);
        at = START + 6000 + 17000;
    }
    g_real = &QuicklyNotFound;
    g_slowPoint = static_cast<int>(row.point);
    utils::g_holdHook.store(&SixSecondsAt);
    EXPECT_EQ(LookupAt(gate, at).result, nullptr);
    utils::g_holdHook.store(nullptr);
    g_slowPoint = -1;
    g_real = &SlowlyNotFound;
    EXPECT_GE(g_clock.Ticks() - at, 6010u) << "the lookup never passed the point";
    EXPECT_EQ(gate.SlowFailCount(), 0) << "the wait was counted as the lookup's";
    EXPECT_EQ(gate.FailLevel(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowBeforeTheRealCall, testing::ValuesIn(SLOW_ROWS),
                         test_support::ROW_NAME);

}  // namespace
