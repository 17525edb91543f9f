// The option reading that every tool shares: which first arguments ask for help or the
// version, and how a misplaced or unknown option is named.

#include "options/scope_exit.h"
#include "options/tool_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tool_options::first_request;

struct FirstRow {
    const char* arg;
    first_request request;
};

TEST(ToolOptions, FirstArgumentAsksForHelpOrVersionOnlyInItsOwnSpellings) {
    const FirstRow rows[] = {
        {"--help", first_request::help},    {"-h", first_request::help},
        {"/?", first_request::help},        {"--version", first_request::version},
        {"-?", first_request::help},        {"/help", first_request::run},
        {"/?x", first_request::run},        {"--HELP", first_request::run},
        {"--versions", first_request::run}, {"", first_request::run},
        {"/h", first_request::run},         {"name.example", first_request::run},
    };
    for (const FirstRow& row : rows) {
        EXPECT_EQ(tool_options::read_first(std::string(row.arg)), row.request) << row.arg;
        const std::string narrow = row.arg;
        EXPECT_EQ(tool_options::read_first(std::wstring(narrow.begin(), narrow.end())), row.request)
            << row.arg;
    }
}

TEST(ToolOptions, AMisplacedHelpOrVersionIsNamedAsSuch) {
    EXPECT_EQ(tool_options::unknown_option(std::string("--bogus")), "unknown option --bogus");
    EXPECT_EQ(tool_options::unknown_option(std::string("--help")),
              "--help comes alone, as the first argument");
    EXPECT_EQ(tool_options::unknown_option(std::wstring(L"--version")),
              "--version comes alone, as the first argument");
    // A wide option is shown in ASCII, whatever it holds.
    EXPECT_EQ(tool_options::unknown_option(std::wstring(L"--gr\u00fcn\n")),
              "unknown option --gr?n?");
}

// A help or version word is the only argument, or the command line is refused naming it.
struct OutcomeRow {
    std::vector<const char*> args;
    tool_options::parse_outcome outcome;
    const char* complaint;
};

TEST(ToolOptions, HelpOrVersionTakesNoOtherArgument) {
    using tool_options::parse_outcome;
    const OutcomeRow rows[] = {
        {{}, parse_outcome::run, ""},
        {{"--help"}, parse_outcome::help, ""},
        {{"-?"}, parse_outcome::help, ""},
        {{"--version"}, parse_outcome::version, ""},
        {{"--version", "x"}, parse_outcome::bad_usage, "--version takes no other argument"},
        {{"--help", "--pid"}, parse_outcome::bad_usage, "--help takes no other argument"},
        {{"/?", "name"}, parse_outcome::bad_usage, "/? takes no other argument"},
        {{"name", "--version"}, parse_outcome::run, ""},
    };
    for (const OutcomeRow& row : rows) {
        std::vector<char*> argv = {const_cast<char*>("tool.exe")};
        for (const char* arg : row.args) {
            argv.push_back(const_cast<char*>(arg));
        }
        std::string complaint;
        EXPECT_EQ(
            tool_options::first_outcome(static_cast<int>(argv.size()), argv.data(), &complaint),
            row.outcome)
            << row.complaint;
        EXPECT_EQ(complaint, row.complaint);
    }
}

TEST(ToolOptions, UsageNamesTheProgramAsItRuns) {
    // This test program's own file name, not a name built in.
    const std::string own = tool_options::own_file_name("fallback.exe");
    EXPECT_NE(own, "fallback.exe");
    EXPECT_NE(own.find(".exe"), std::string::npos) << own;
    EXPECT_EQ(own.find('\\'), std::string::npos) << own;
    testing::internal::CaptureStdout();
    tool_options::print_usage("usage: @TOOL@ [options]\n  @TOOL@ --help\n", "lookup64.exe");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: lookup64.exe [options]\n  lookup64.exe --help\n");
}

TEST(ToolOptions, NeedsQuotesTheValueOrSaysNothingCame) {
    EXPECT_EQ(tool_options::needs("--seconds", "a number", "ten"),
              "--seconds needs a number, not 'ten'");
    EXPECT_EQ(tool_options::needs("--seconds", "a number", nullptr),
              "--seconds needs a number, not nothing");
}

// The one reading of --format: a whole name among the formats up to the tool's last, or a
// complaint that lists them in order.
struct FormatRow {
    const char* value;
    tool_options::output_format last;
    bool read;
    tool_options::output_format format;
    const char* listed;
};

TEST(ToolOptions, FormatsAreWholeNamesUpToTheToolsLast) {
    using tool_options::output_format;
    const FormatRow rows[] = {
        {"text", output_format::jsonl, true, output_format::text, ""},
        {"csv", output_format::jsonl, true, output_format::csv, ""},
        {"jsonl", output_format::jsonl, true, output_format::jsonl, ""},
        {"prometheus", output_format::jsonl, false, output_format::text, "text, csv or jsonl"},
        {"prometheus", output_format::prometheus, true, output_format::prometheus, ""},
        {"TEXT", output_format::prometheus, false, output_format::text,
         "text, csv, jsonl or prometheus"},
        {"json", output_format::jsonl, false, output_format::text, "text, csv or jsonl"},
        {"", output_format::jsonl, false, output_format::text, "text, csv or jsonl"},
        {nullptr, output_format::jsonl, false, output_format::text, "text, csv or jsonl"},
        {"csv", output_format::text, false, output_format::text, "text"},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(null)");
        // No format of the tools: what stays when nothing is read.
        constexpr auto untouched = static_cast<output_format>(99);
        output_format format = untouched;
        std::string complaint;
        EXPECT_EQ(tool_options::read_format("--format", row.value, row.last, &format, &complaint),
                  row.read);
        EXPECT_EQ(format, row.read ? row.format : untouched);
        EXPECT_EQ(complaint, row.read ? std::string()
                                      : tool_options::needs("--format", row.listed, row.value));
    }
}

// The one number reader of every tool's options: digits only, inside the bounds, never wrapped.
struct NumberRow {
    const char* text;
    std::uint64_t low;
    std::uint64_t high;
    bool read;
    std::uint64_t value;
};

TEST(ToolOptions, NumbersAreDigitsOnlyWithinTheirBounds) {
    const NumberRow rows[] = {
        {"0", 0, 10, true, 0},
        {"10", 1, 10, true, 10},
        {"007", 1, 10, true, 7},
        {"11", 1, 10, false, 0},
        {"0", 1, 10, false, 0},
        {"", 0, 10, false, 0},
        {nullptr, 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"+1", 0, 10, false, 0},
        {" 1", 0, 10, false, 0},
        {"1 ", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
        {"4294967295", 1, 0xFFFFFFFFull, true, 0xFFFFFFFFull},
        {"4294967296", 1, 0xFFFFFFFFull, false, 0},
        {"18446744073709551615", 0, ~0ull, true, ~0ull},
        // One more than the widest value, and far more: neither wraps into the bounds.
        {"18446744073709551616", 0, ~0ull, false, 0},
        {"184467440737095516150", 0, ~0ull, false, 0},
        {"5", 0, 0, false, 0},
    };
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(null)");
        std::uint64_t value = 12345;
        EXPECT_EQ(tool_options::read_number(row.text, row.low, row.high, &value), row.read);
        EXPECT_EQ(value, row.read ? row.value : 12345u);
    }
    // Into a narrower variable, as the tools keep their numbers.
    long narrow = -1;
    EXPECT_TRUE(tool_options::read_number("64", 1L, 64L, &narrow));
    EXPECT_EQ(narrow, 64);
    EXPECT_FALSE(tool_options::read_number("65", 1L, 64L, &narrow));
    EXPECT_EQ(narrow, 64);
}

TEST(ToolOptions, ArgumentReaderKnowsTheFirstAndHandsOutValues) {
    char program[] = "tool.exe";
    char first[] = "--pid";
    char value[] = "12";
    char last[] = "--seconds";
    char* argv[] = {program, first, value, last};
    tool_options::argument_reader args(4, argv);
    ASSERT_TRUE(args.more());
    EXPECT_EQ(args.take(), "--pid");
    EXPECT_TRUE(args.at_first());
    EXPECT_STREQ(args.take_value(), "12");
    EXPECT_EQ(args.take(), "--seconds");
    EXPECT_FALSE(args.at_first());
    EXPECT_EQ(args.take_value(), nullptr);
    EXPECT_FALSE(args.more());
}

struct ScopeExitRow {
    const char* steps;
    bool release;
    int resets;
    int runs_in_scope;
    int runs_after_scope;
};

// The clean-up runs once, at the first reset or at the scope's end, and never once released.
TEST(ScopeExit, RunsOnceAtItsResetOrItsScopesEndUnlessReleased) {
    const ScopeExitRow rows[] = {
        {"scope end", false, 0, 0, 1},          {"reset", false, 1, 1, 1},
        {"reset twice", false, 2, 1, 1},        {"release", true, 0, 0, 0},
        {"release, then reset", true, 1, 0, 0},
    };
    for (const ScopeExitRow& row : rows) {
        int runs = 0;
        {
            tool_options::scope_exit clean_up([&runs] { ++runs; });
            if (row.release) {
                clean_up.release();
            }
            for (int reset = 0; reset < row.resets; ++reset) {
                clean_up.reset();
            }
            EXPECT_EQ(runs, row.runs_in_scope) << row.steps;
        }
        EXPECT_EQ(runs, row.runs_after_scope) << row.steps;
    }
}

}  // namespace
