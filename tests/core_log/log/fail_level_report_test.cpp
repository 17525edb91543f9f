// The fail level's reports, through the process's own manager and the ring, read back and
// decrypted as the viewer does.
//
// The ring exists before anything in this program logs and stays for every test, so the
// manager's cached poll answer is always yes and each report is written.

#include "core_log/log_api.h"
#include "HostByNameCall.h"
#include "dns/fail_level/FailLevel.h"
#include "dns/gate/DnsCenter.h"
#include "dns/shared_streak/SharedStreak.h"
#include "log_device_manager.h"
#include "log_test_support.h"
#include "log_viewer/log_ring_reader.h"
#include "ring_route_environment.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// The process's own manager, which the reports use, must be on the ring route.
::testing::Environment* const RING_ROUTE =
    ::testing::AddGlobalTestEnvironment(new log_test::CRingRouteEnvironment);

std::string OwnModule() {
    return core_log::find_module_name(core_log::LOG_MODULE_SELF);
}

class FailLevelReport : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_reader = new log_viewer::log_ring_reader;
        log_viewer::ring_settings settings;
        settings.filter = "*_*";
        s_created = s_reader->create(settings) == log_viewer::ring_create_result::created;
    }
    static void TearDownTestSuite() {
        delete s_reader;
        s_reader = nullptr;
    }

    void SetUp() override {
        if (!s_reader->is_open()) {
            log_viewer::ring_settings settings;
            s_created = s_reader->create(settings) == log_viewer::ring_create_result::created;
        }
        ASSERT_TRUE(s_created) << "the ring could not be created";
        ASSERT_TRUE(s_reader->set_filter("*_*"));
        Lines();  // whatever an earlier test left
        PollNow();
    }

    // Runs the process's manager round to its next poll, which sees the ring: the nine
    // checks after it answer yes from the cache.
    static void PollNow() {
        core_log::log_device_manager* manager = core_log::log_device_manager::instance();
        for (int check = 0; check < 10 && manager->write_count() != 0; ++check) {
            core_log::is_log_enabled();
        }
        ASSERT_EQ(manager->write_count(), 0);
        ASSERT_TRUE(core_log::is_log_enabled());
        ASSERT_EQ(manager->write_count(), 1);
    }

    static std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        s_reader->drain(lines);
        return lines;
    }

    // The message of a report line, after checking the line's frame: thread, time, and
    // this component's module and file names.
    static std::string Message(const std::string& line) {
        static const std::regex frame(R"(^\((\d+)\) \d\d:\d\d:\d\d\.\d\d\d ([^ ]+): (.*)$)");
        std::smatch match;
        if (!std::regex_match(line, match, frame)) {
            ADD_FAILURE() << "not a log line: " << line;
            return {};
        }
        EXPECT_EQ(std::stoul(match[1].str()), ::GetCurrentThreadId());
        EXPECT_EQ(match[2].str(), OwnModule() + "_FailLevel");
        return match[3].str();
    }

    static log_viewer::log_ring_reader* s_reader;
    static bool s_created;

    test_support::CFakeClock m_clock;
    CFailLevel m_history{m_clock};
};
log_viewer::log_ring_reader* FailLevelReport::s_reader = nullptr;
bool FailLevelReport::s_created = false;

TEST_F(FailLevelReport, OneEntryGivesTheShortHistoryReport) {
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 1);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: less fail info, Fail level=1");
}

TEST_F(FailLevelReport, TwoEntriesTwentySecondsApartFromLevelOne) {
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 1);
    m_clock.Advance(20000);
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 4);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: less fail info, Fail level=1");
    EXPECT_EQ(Message(lines[1]), "GetFailLevel:: Deta=25000, DetaSpeed=4, Faillevel=4");
}

TEST_F(FailLevelReport, DetaSpeedIsReportedBeforeItIsLimited) {
    // Two failures 1 s apart: DetaSpeed 7, the level moves by 3 only.
    m_history.AddFailRecord();
    m_clock.Advance(1000);
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 3);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: Deta=44000, DetaSpeed=7, Faillevel=3");
}

TEST_F(FailLevelReport, UpToDateLevelWritesNothing) {
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 1);
    ASSERT_EQ(Lines().size(), 1u);

    EXPECT_EQ(m_history.GetFailLevel(), 1);
    m_history.ClearFailRecords();
    EXPECT_EQ(m_history.GetFailLevel(), 0);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(FailLevelReport, FilterOnModuleAndFileSelectsExactlyTheseLines) {
    ASSERT_TRUE(s_reader->set_filter(OwnModule() + "_FailLevel"));
    core_log::write_log("C:\\src\\dns\\DnsCenter.cpp", core_log::LOG_MODULE_SELF, "other file");
    core_log::write_log("C:\\src\\dns\\FailLevel.cpp", 3, "other module");
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 1);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: less fail info, Fail level=1");

    // A filter on another file lets none of them through.
    ASSERT_TRUE(s_reader->set_filter(OwnModule() + "_DnsCenter"));
    m_clock.Advance(20000);
    m_history.AddFailRecord();
    ASSERT_EQ(m_history.GetFailLevel(), 4);
    EXPECT_TRUE(Lines().empty());
}

// The session's streak reports its recomputations in the same lines, under the same file
// name, so that the viewer's filter on the fail level shows them too.
class COneProcess final : public CProbeOwners {
public:
    LONG64 OwnToken() noexcept override { return 1; }
    bool HasEnded(LONG64) noexcept override { return false; }
    LONG64 BootTime() noexcept override { return 1800000000000; }
};

TEST_F(FailLevelReport, TheSessionsStreakReportsInTheFailLevelsLines) {
    ASSERT_TRUE(s_reader->set_filter(OwnModule() + "_FailLevel"));
    CSharedStreakLayout state{};
    COneProcess owners;
    CSharedStreak::Prepare(state, owners.BootTime());
    CSharedStreak shared(state, owners);
    int level = -1;
    ASSERT_TRUE(shared.RecordSlowFailure(5000000));
    ASSERT_TRUE(shared.FailLevel(5000000, &level));
    EXPECT_EQ(level, 1);
    ASSERT_TRUE(shared.RecordSlowFailure(5020000));
    ASSERT_TRUE(shared.FailLevel(5020000, &level));
    EXPECT_EQ(level, 4);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: less fail info, Fail level=1");
    EXPECT_EQ(Message(lines[1]), "GetFailLevel:: Deta=25000, DetaSpeed=4, Faillevel=4");
}

// --- A refused lookup whose way went through a report ----------------------------------------

test_support::CFakeClock* g_lookup_clock = nullptr;

// Fails slowly: "no such host" after six seconds of the test's clock.
hostent* WSAAPI SlowlyNotFound(const char*) {
    g_lookup_clock->Advance(6000);
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}

class RefusedLookup : public FailLevelReport {
protected:
    void SetUp() override {
        FailLevelReport::SetUp();
        g_lookup_clock = &m_clock;
    }
    void TearDown() override { g_lookup_clock = nullptr; }

    GetHostByNameFn m_real = &SlowlyNotFound;
};

TEST_F(RefusedLookup, KeepsTheCallersLastErrorWhenTheReportIsWritten) {
    CDnsCenter gate(m_clock);
    ASSERT_EQ(GateGetHostByName(gate, m_real, "first.example"), nullptr);
    m_clock.Advance(2000);

    ::SetLastError(0x2000ABCD);
    EXPECT_EQ(GateGetHostByName(gate, m_real, "second.example"), nullptr);
    EXPECT_EQ(::GetLastError(), 0x2000ABCDu);

    // The refusal's way went through the report.
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "GetFailLevel:: less fail info, Fail level=1");
}

TEST_F(RefusedLookup, KeepsTheCallersLastErrorWhenTheRingHasGone) {
    // SetUp left the manager just after a poll that saw the ring: the next checks answer
    // yes from the cache, so the report is attempted and its ring write fails inside.
    s_reader->close();

    CDnsCenter gate(m_clock);
    ASSERT_EQ(GateGetHostByName(gate, m_real, "first.example"), nullptr);
    m_clock.Advance(2000);
    ::SetLastError(0x2000BEEF);
    EXPECT_EQ(GateGetHostByName(gate, m_real, "second.example"), nullptr);
    EXPECT_EQ(::GetLastError(), 0x2000BEEFu);

    // The log call alone, on the same failing way.
    ::SetLastError(0x2000CAFE);
    core_log::write_log("C:\\src\\dns\\FailLevel.cpp", core_log::LOG_MODULE_SELF, "lost");
    EXPECT_EQ(::GetLastError(), 0x2000CAFEu);
}

}  // namespace
