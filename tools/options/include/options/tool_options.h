#pragma once

// How every tool reads its command line, so that they all behave alike: the first argument
// alone may ask for the help text (--help, -h, or /? and -? as Windows programs take them) or
// for the version, and then as the only argument; any other argument keeps its tool's meaning, one
// that starts with '/' included (a name to resolve, a program to start). A bad option gets one line
// that names it and says "try --help", and the tool exits with EXIT_BAD_USAGE.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tool_options {

inline constexpr int EXIT_BAD_USAGE = 2;

enum class first_request { run, help, version };

// What the first argument asks for.
first_request read_first(std::string_view first) noexcept;
first_request read_first(std::wstring_view first) noexcept;

// What a tool's reading of its command line came to.
enum class parse_outcome { run, help, version, bad_usage };

// What the first argument of a narrow main alone decides: help, version, or run; bad_usage
// (complaint set) when a help or version word has other arguments after it.
parse_outcome first_outcome(int argc, char** argv, std::string* complaint);
// The complaint for a help or version word followed by other arguments.
std::string alone_complaint(std::string_view first);
std::string alone_complaint(std::wstring_view first);

// The usage text with every "@TOOL@" replaced by the tool's name, on standard output.
void print_usage(const char* usage, std::string_view tool);
// The file name this program runs as (lookup64.exe, a renamed copy's own), or fallback.
std::string own_file_name(const char* fallback);

// Ends a tool whose command line did not come to run: the usage on standard output (and
// help_exit), the version, or the complaint (EXIT_BAD_USAGE). Empty for run.
std::optional<int> finish_early(parse_outcome outcome, std::string_view tool, const char* usage,
                                int help_exit, std::string_view complaint);

// The complaint for an argument that starts with '-' and that the tool does not take there:
// an unknown option, or a help or version word that came after other arguments.
std::string unknown_option(std::string_view arg);
std::string unknown_option(std::wstring_view arg);

// "OPTION needs WHAT, not 'VALUE'" (or "not nothing" when the value is missing).
std::string needs(std::string_view option, std::string_view what, const char* value);

// A number as options take it: decimal digits only (no sign, no space, no base prefix), from
// `low` to `high`. False for anything else, a null or empty text included; `value` is then
// left as it was.
bool read_number(const char* text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t* value) noexcept;
// The same into a narrower variable, whose type must hold `high`.
template <typename Number>
bool read_number(const char* text, Number low, Number high, Number* value) noexcept {
    std::uint64_t read = 0;
    if (!read_number(text, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                     &read)) {
        return false;
    }
    *value = static_cast<Number>(read);
    return true;
}

// The formats the tools print in, in the order their help lists them: text for people, csv and
// jsonl for programs, and the text exposition format of metrics scrapers (dnsgate-stat's alone).
enum class output_format { text, csv, jsonl, prometheus };

// --format's value: one of the formats from text up to `last`, named whole. False for any other
// value or none, with the complaint that lists them ("--format needs text, csv or jsonl, not
// 'x'"); `format` is then left as it was.
bool read_format(std::string_view option, const char* value, output_format last,
                 output_format* format, std::string* complaint);

// The event (manual reset) that Ctrl+C or Ctrl+Break sets: the first call makes it and
// installs the console handler; a tool waits on it beside its own work. Null when no event
// could be made.
void* interrupt_event() noexcept;

// Prints "TOOL: COMPLAINT; try --help" on standard error; returns EXIT_BAD_USAGE.
int complain(std::string_view tool, std::string_view complaint);
// Prints "TOOL (dnsgate) VERSION" on standard output; returns 0.
int print_version(std::string_view tool);

// The arguments of a narrow main after the program's name, one at a time.
class argument_reader {
public:
    argument_reader(int argc, char** argv) noexcept : m_argc(argc), m_argv(argv) {}

    bool more() const noexcept { return m_next < m_argc; }
    // Moves to the next argument and returns it.
    std::string_view take() noexcept { return m_argv[m_next++]; }
    // The value of the option just taken: the next argument, or null when there is none.
    const char* take_value() noexcept { return more() ? m_argv[m_next++] : nullptr; }
    // True while the argument just taken is the first one.
    bool at_first() const noexcept { return m_next == 2; }

private:
    int m_argc;
    char** m_argv;
    int m_next = 1;
};

}  // namespace tool_options
