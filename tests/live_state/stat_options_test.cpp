// dnsgate-stat's command line, as the live state's tool reads it: a table of arguments and what
// each runs.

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

// dnsgate-stat's command line: what it runs, or the one line it complains with.
struct OptionsRow {
    const char* name;
    std::vector<const char*> args;
    live_stat::parse_outcome outcome;
    const char* complaint;  // a part of it, for bad usage
    DWORD pid;
    DWORD watch;
};

void PrintTo(const OptionsRow& row, std::ostream* out) {
    *out << row.name;
}

const OptionsRow kOptionsRows[] = {
    {"Nothing", {}, live_stat::parse_outcome::run, "", 0, 0},
    {"Help", {"/?"}, live_stat::parse_outcome::help, "", 0, 0},
    {"Version", {"--version"}, live_stat::parse_outcome::version, "", 0, 0},
    {"HelpLater", {"--pid", "5", "--help"}, live_stat::parse_outcome::bad_usage, "--help", 5, 0},
    {"Pid", {"--pid", "1234"}, live_stat::parse_outcome::run, "", 1234, 0},
    {"PidMissing",
     {"--pid"},
     live_stat::parse_outcome::bad_usage,
     "--pid needs a process id",
     0,
     0},
    {"PidZero", {"--pid", "0"}, live_stat::parse_outcome::bad_usage, "not '0'", 0, 0},
    {"WatchDefault", {"--watch"}, live_stat::parse_outcome::run, "", 0, 2},
    {"WatchSeconds", {"--watch", "30", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 30},
    {"WatchThenOption", {"--watch", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 2},
    {"WatchTooLong", {"--watch", "3601"}, live_stat::parse_outcome::bad_usage, "1 to 3600", 0, 2},
    {"FormatUnknown", {"--format", "xml"}, live_stat::parse_outcome::bad_usage, "not 'xml'", 0, 0},
    {"UnknownOption", {"--all"}, live_stat::parse_outcome::bad_usage, "unknown option --all", 0, 0},
};

class StatOptions : public testing::TestWithParam<OptionsRow> {};

TEST_P(StatOptions, ReadAsTheRowSays) {
    const OptionsRow& row = GetParam();
    std::vector<char*> argv{const_cast<char*>("dnsgate-stat.exe")};
    for (const char* arg : row.args) {
        argv.push_back(const_cast<char*>(arg));
    }
    live_stat::options parsed;
    std::string complaint;
    EXPECT_EQ(
        live_stat::parse_options(static_cast<int>(argv.size()), argv.data(), &parsed, &complaint),
        row.outcome);
    EXPECT_NE(complaint.find(row.complaint), std::string::npos) << complaint;
    if (row.outcome == live_stat::parse_outcome::run) {
        EXPECT_EQ(parsed.pid, row.pid);
        EXPECT_EQ(parsed.watch_seconds, row.watch);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StatOptions, testing::ValuesIn(kOptionsRows),
                         test_support::ROW_NAME);

TEST(StatOptions, FormatsAreNamed) {
    const char* names[] = {"text", "csv", "jsonl", "prometheus"};
    const live_stat::output_format formats[] = {
        live_stat::output_format::text, live_stat::output_format::csv,
        live_stat::output_format::jsonl, live_stat::output_format::prometheus};
    for (int i = 0; i < 4; ++i) {
        char* argv[] = {const_cast<char*>("dnsgate-stat.exe"), const_cast<char*>("--format"),
                        const_cast<char*>(names[i])};
        live_stat::options parsed;
        std::string complaint;
        ASSERT_EQ(live_stat::parse_options(3, argv, &parsed, &complaint),
                  live_stat::parse_outcome::run);
        EXPECT_EQ(parsed.format, formats[i]) << names[i];
    }
}

}  // namespace
