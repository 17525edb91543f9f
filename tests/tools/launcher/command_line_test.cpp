#include "launcher/command_line.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using launcher::launch_request;
using launcher::parse_launch_request;
using launcher::split_command_line;

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// ---- Splitting: the argument rules, and spans that point at the text as written ----

struct SplitRow {
    const char* name;
    const wchar_t* line;
    std::vector<std::wstring> values;
};

void PrintTo(const SplitRow& row, std::ostream* out) {
    *out << narrow(row.line);
}

const SplitRow kSplitRows[] = {
    {"Plain", L"run a b", {L"run", L"a", L"b"}},
    {"RunsOfBlanks", L"  run \t a   b  ", {L"run", L"a", L"b"}},
    {"QuotedSpaces", L"run \"a b\" c", {L"run", L"a b", L"c"}},
    {"QuoteInsideWord", L"run a\"b c\"d", {L"run", L"ab cd"}},
    {"EscapedQuote", L"run a\\\"b", {L"run", L"a\"b"}},
    {"EvenBackslashesThenQuote", L"run a\\\\\"b c\"", {L"run", L"a\\b c"}},
    {"OddBackslashesThenQuote", L"run a\\\\\\\"b", {L"run", L"a\\\"b"}},
    {"BackslashesAlone", L"run C:\\dir\\ x\\\\y", {L"run", L"C:\\dir\\", L"x\\\\y"}},
    {"DoubledQuoteInsideQuotes", L"run \"a\"\"b\" c", {L"run", L"a\"b", L"c"}},
    {"EmptyQuoted", L"run \"\" x", {L"run", L"", L"x"}},
    {"UnclosedQuote", L"run \"a b", {L"run", L"a b"}},
    // The first token knows no escapes: its backslash before a quote is a plain character.
    {"ProgramNameRule", L"\"C:\\my dir\\\"run x", {L"C:\\my dir\\run", L"x"}},
};

class SplitCommandLine : public testing::TestWithParam<SplitRow> {};

TEST_P(SplitCommandLine, GivesTheArgumentsAndWhereEachStands) {
    const SplitRow& row = GetParam();
    const std::wstring line = row.line;
    const auto tokens = split_command_line(line);
    ASSERT_EQ(tokens.size(), row.values.size());
    size_t previous_end = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tokens[i].value, row.values[i]);
        // Each span begins past the previous one, after blanks only, and ends at a blank or
        // at the end of the line.
        ASSERT_LE(previous_end, tokens[i].begin);
        for (size_t p = previous_end; p < tokens[i].begin; ++p) {
            EXPECT_TRUE(line[p] == L' ' || line[p] == L'\t');
        }
        ASSERT_LE(tokens[i].begin, tokens[i].end);
        EXPECT_TRUE(tokens[i].end == line.size() || line[tokens[i].end] == L' ' ||
                    line[tokens[i].end] == L'\t');
        previous_end = tokens[i].end;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SplitCommandLine, testing::ValuesIn(kSplitRows),
                         test_support::ROW_NAME);

// ---- The request: options, PROGRAM, and the program's own command line ----

struct RequestRow {
    const char* name;
    const wchar_t* line;
    const wchar_t* program;
    const wchar_t* program_command_line;
    const wchar_t* dll;
    bool gate_all;
    const wchar_t* serve_stale;
    bool quiet;
    bool no_live_state = false;
    bool serve_stale_cut = false;
};

void PrintTo(const RequestRow& row, std::ostream* out) {
    *out << narrow(row.line);
}

const RequestRow kRequestRows[] = {
    {"ProgramOnly", L"dnsgate-run.exe app", L"app", L"app", L"", false, L"", false},
    {"RestKeptAsWritten", L"dnsgate-run.exe app  a   \"b  c\"\t d\\\\\"e f\" ", L"app",
     L"app  a   \"b  c\"\t d\\\\\"e f\" ", L"", false, L"", false},
    {"AllOptions",
     L"\"C:\\x y\\dnsgate-run.exe\" --quiet --gate-all --serve-stale 600 --dll \"C:\\a b\\g.dll\" "
     L"app -v",
     L"app", L"app -v", L"C:\\a b\\g.dll", true, L"600", true},
    {"OptionsAfterProgramBelongToIt", L"dnsgate-run.exe app --dll x --gate-all", L"app",
     L"app --dll x --gate-all", L"", false, L"", false},
    {"DoubleDashEndsOptions", L"dnsgate-run.exe --quiet -- --odd-name x", L"--odd-name",
     L"--odd-name x", L"", false, L"", true},
    {"QuotedProgramKept", L"dnsgate-run.exe \"C:\\Program Files\\app.exe\" \"x\"",
     L"C:\\Program Files\\app.exe", L"\"C:\\Program Files\\app.exe\" \"x\"", L"", false, L"",
     false},
    // Read by the program-name rule, "C:\dir\"x would be a different name: it is quoted
    // plainly instead, and the rest is still as written.
    {"ProgramNameRequoted", L"dnsgate-run.exe C:\\d\\\\\"ir x\" \"y\"", L"C:\\d\\ir x",
     L"\"C:\\d\\ir x\" \"y\"", L"", false, L"", false},
    {"NoArguments", L"dnsgate-run.exe app", L"app", L"app", L"", false, L"", false},
    {"ZeroSeconds", L"dnsgate-run.exe --serve-stale 0 app", L"app", L"app", L"", false, L"0",
     false},
    {"NoLiveState", L"dnsgate-run.exe --no-live-state app --no-live-state", L"app",
     L"app --no-live-state", L"", false, L"", false, true},
    // More than one day is one day, as the DLL reads the variable and the registry values.
    {"OneDay", L"dnsgate-run.exe --serve-stale 86400 app", L"app", L"app", L"", false, L"86400",
     false},
    {"PastOneDay", L"dnsgate-run.exe --serve-stale 86401 app", L"app", L"app", L"", false, L"86400",
     false, false, true},
    {"TwentyDigits", L"dnsgate-run.exe --serve-stale 99999999999999999999 app", L"app", L"app", L"",
     false, L"86400", false, false, true},
};

class LaunchRequest : public testing::TestWithParam<RequestRow> {};

TEST_P(LaunchRequest, ReadsOptionsAndKeepsTheRest) {
    const RequestRow& row = GetParam();
    launch_request request;
    ASSERT_EQ(parse_launch_request(row.line, &request), "");
    EXPECT_FALSE(request.help);
    EXPECT_EQ(request.program, row.program);
    EXPECT_EQ(request.program_command_line, row.program_command_line);
    EXPECT_EQ(request.dll, row.dll);
    EXPECT_EQ(request.gate_all, row.gate_all);
    EXPECT_EQ(request.serve_stale, row.serve_stale);
    EXPECT_EQ(request.quiet, row.quiet);
    EXPECT_EQ(request.no_live_state, row.no_live_state);
    EXPECT_EQ(request.serve_stale_cut, row.serve_stale_cut);
}

INSTANTIATE_TEST_SUITE_P(Rows, LaunchRequest, testing::ValuesIn(kRequestRows),
                         test_support::ROW_NAME);

TEST(LaunchRequest, GateReverseIsASwitchOfItsOwn) {
    launch_request request;
    ASSERT_EQ(parse_launch_request(L"dnsgate-run.exe --gate-reverse app --gate-reverse", &request),
              "");
    EXPECT_TRUE(request.gate_reverse);
    EXPECT_FALSE(request.gate_all);
    EXPECT_EQ(request.program_command_line, L"app --gate-reverse");
    launch_request plain;
    ASSERT_EQ(parse_launch_request(L"dnsgate-run.exe --gate-all app", &plain), "");
    EXPECT_FALSE(plain.gate_reverse);
}

TEST(LaunchRequest, ShareStreakIsAnOptionBeforeTheProgramOnly) {
    launch_request request;
    ASSERT_EQ(parse_launch_request(L"dnsgate-run.exe --share-streak --quiet app -x", &request), "");
    EXPECT_TRUE(request.share_streak);
    EXPECT_TRUE(request.quiet);
    EXPECT_EQ(request.program_command_line, L"app -x");
    launch_request after;
    ASSERT_EQ(parse_launch_request(L"dnsgate-run.exe app --share-streak", &after), "");
    EXPECT_FALSE(after.share_streak);
    EXPECT_EQ(after.program_command_line, L"app --share-streak");
}

// The program's command line, split by the program, gives what the launcher saw as PROGRAM
// and the arguments after it, whatever the quoting.
TEST(LaunchRequest, ProgramSplitsItsLineIntoTheLaunchersArguments) {
    const wchar_t* lines[] = {
        L"dnsgate-run.exe --dll g.dll app \"a b\" c\\\"d \"e\\\\\" f\\\\g \"\"",
        L"dnsgate-run.exe \"C:\\my dir\\app\" \"a\\\\\" b",
        L"dnsgate-run.exe C:\\d\\\\\"ir x\" \"y z\"",
    };
    for (const wchar_t* line : lines) {
        SCOPED_TRACE(narrow(line));
        launch_request request;
        ASSERT_EQ(parse_launch_request(line, &request), "");
        const auto outer = split_command_line(line);
        const auto inner = split_command_line(request.program_command_line);
        ASSERT_FALSE(inner.empty());
        EXPECT_EQ(inner[0].value, request.program);
        size_t first = 0;
        while (outer[first].value != request.program || outer[first].begin == 0) {
            ++first;
        }
        ASSERT_EQ(inner.size(), outer.size() - first);
        for (size_t i = 1; i < inner.size(); ++i) {
            EXPECT_EQ(inner[i].value, outer[first + i].value);
        }
    }
}

struct ComplaintRow {
    const char* name;
    const wchar_t* line;
    const char* complaint;
};

void PrintTo(const ComplaintRow& row, std::ostream* out) {
    *out << narrow(row.line);
}

const ComplaintRow kComplaintRows[] = {
    {"DllWithoutValue", L"dnsgate-run.exe --dll", "--dll needs the path"},
    {"DllWithEmptyValue", L"dnsgate-run.exe --dll \"\" app", "--dll needs the path"},
    {"SecondsWithoutValue", L"dnsgate-run.exe --serve-stale", "--serve-stale needs"},
    {"SecondsNotANumber", L"dnsgate-run.exe --serve-stale ten app", "--serve-stale needs"},
    {"SecondsNegative", L"dnsgate-run.exe --serve-stale -5 app", "--serve-stale needs"},
    {"SecondsWithASign", L"dnsgate-run.exe --serve-stale +5 app", "--serve-stale needs"},
    {"UnknownOption", L"dnsgate-run.exe --gateall app", "unknown option --gateall"},
    {"NoProgram", L"dnsgate-run.exe --quiet", "no program"},
    {"NothingAfterDoubleDash", L"dnsgate-run.exe --", "no program"},
    {"EmptyProgram", L"dnsgate-run.exe \"\" x", "name is empty"},
    {"HelpAfterAnOption", L"dnsgate-run.exe --quiet --help", "--help comes alone, as the first"},
    {"VersionAfterAnOption", L"dnsgate-run.exe --quiet --version app",
     "--version comes alone, as the first"},
    // A help or version word is the only argument, or refused.
    {"VersionFollowed", L"dnsgate-run.exe --version --serve-stale", "--version takes no other"},
    {"HelpFollowed", L"dnsgate-run.exe --help --dll", "--help takes no other"},
    {"WindowsHelpFollowed", L"dnsgate-run.exe /? app", "/? takes no other"},
    {"DashQuestionFollowed", L"dnsgate-run.exe -? app", "-? takes no other"},
};

class LaunchComplaint : public testing::TestWithParam<ComplaintRow> {};

TEST_P(LaunchComplaint, SaysWhatIsWrong) {
    launch_request request;
    const std::string complaint = parse_launch_request(GetParam().line, &request);
    EXPECT_NE(complaint.find(GetParam().complaint), std::string::npos) << complaint;
}

INSTANTIATE_TEST_SUITE_P(Rows, LaunchComplaint, testing::ValuesIn(kComplaintRows),
                         test_support::ROW_NAME);

TEST(LaunchRequest, OnlyTheFirstArgumentAsksForHelpOrTheVersion) {
    for (const wchar_t* line : {L"dnsgate-run.exe --help", L"dnsgate-run.exe /?",
                                L"dnsgate-run.exe -?", L"dnsgate-run.exe -h"}) {
        launch_request help;
        EXPECT_EQ(parse_launch_request(line, &help), "") << narrow(line);
        EXPECT_TRUE(help.help) << narrow(line);
    }
    launch_request version;
    EXPECT_EQ(parse_launch_request(L"dnsgate-run.exe --version", &version), "");
    EXPECT_TRUE(version.version);
    // After the first argument, "/?" is the program to start and anything after the program
    // is the program's own.
    launch_request slash;
    EXPECT_EQ(parse_launch_request(L"dnsgate-run.exe --quiet /? x", &slash), "");
    EXPECT_FALSE(slash.help);
    EXPECT_EQ(slash.program, L"/?");
    EXPECT_EQ(slash.program_command_line, L"/? x");
    launch_request program;
    EXPECT_EQ(parse_launch_request(L"dnsgate-run.exe app --version /?", &program), "");
    EXPECT_FALSE(program.version);
    EXPECT_FALSE(program.help);
    EXPECT_EQ(program.program, L"app");
}

}  // namespace
