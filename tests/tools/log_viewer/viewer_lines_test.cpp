#include "support/RowName.h"
#include "viewer_commands.h"
#include "viewer_output.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct LevelRow {
    const char* name;
    const char* line;
    int level;
};

void PrintTo(const LevelRow& row, std::ostream* os) {
    *os << row.name;
}

// The colour follows the level in the gate's own two forms of the line; any other line,
// even one that mentions a level, stays plain.
const LevelRow LEVEL_ROWS[] = {
    {"Recomputed",
     "(292) 23:02:36.905 DnsGate_FailLevel: GetFailLevel:: Deta=44494, DetaSpeed=7, Faillevel=3",
     3},
    {"LessInfo", "(7) 01:02:03.004 DnsGate_FailLevel: GetFailLevel:: less fail info, Fail level=1",
     1},
    {"Six", "(7) 01:02:03.004 DnsGate_FailLevel: GetFailLevel:: Deta=1, DetaSpeed=0, Faillevel=6",
     6},
    {"OtherModule", "(7) 01:02:03.004 Other_File: Faillevel=5", -1},
    {"NoDigit", "(7) 01:02:03.004 DnsGate_FailLevel: Faillevel=", -1},
};

class FailLevelOfLine : public ::testing::TestWithParam<LevelRow> {};

TEST_P(FailLevelOfLine, IsFound) {
    EXPECT_EQ(log_viewer::fail_level_of(GetParam().line), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Lines, FailLevelOfLine, ::testing::ValuesIn(LEVEL_ROWS),
                         test_support::ROW_NAME);

TEST(PrintableText, ControlBytesOfBothRangesBecomeQuestionMarks) {
    const std::string raw = std::string(
        "a\x00"
        "b\x1b\x7f\x80\x9b\x9f\xa0z",
        10);
    EXPECT_EQ(log_viewer::printable_text(raw.data(), raw.size()), "a?b?????\xa0z");
}

TEST(CommandLine, WordsAndTheFilterText) {
    using log_viewer::command_kind;
    EXPECT_EQ(log_viewer::parse_command_line("pause\r").kind, command_kind::pause);
    const auto filter = log_viewer::parse_command_line("filter DnsGate_*;A_B");
    EXPECT_EQ(filter.kind, command_kind::filter);
    EXPECT_EQ(filter.text, "DnsGate_*;A_B");
    // A filter needs its text; anything unknown is reported with what was typed.
    EXPECT_EQ(log_viewer::parse_command_line("filter").kind, command_kind::unknown);
    const auto unknown = log_viewer::parse_command_line("stop now");
    EXPECT_EQ(unknown.kind, command_kind::unknown);
    EXPECT_EQ(unknown.text, "stop now");
}

}  // namespace
