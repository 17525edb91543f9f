#include "launcher/command_line.h"

#include "options/tool_options.h"

namespace launcher {

namespace {

bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

size_t skip_blanks(std::wstring_view line, size_t pos) {
    while (pos < line.size() && is_blank(line[pos])) {
        ++pos;
    }
    return pos;
}

// Reads one program-name token from pos; returns where it ends.
size_t read_program_token(std::wstring_view line, size_t pos, std::wstring* value) {
    bool quoted = false;
    for (; pos < line.size(); ++pos) {
        const wchar_t c = line[pos];
        if (c == L'"') {
            quoted = !quoted;
        } else if (!quoted && is_blank(c)) {
            break;
        } else {
            value->push_back(c);
        }
    }
    return pos;
}

// Reads one argument token from pos; returns where it ends.
size_t read_argument_token(std::wstring_view line, size_t pos, std::wstring* value) {
    bool quoted = false;
    while (pos < line.size()) {
        const wchar_t c = line[pos];
        if (!quoted && is_blank(c)) {
            break;
        }
        if (c == L'\\') {
            size_t run = 0;
            while (pos < line.size() && line[pos] == L'\\') {
                ++run;
                ++pos;
            }
            if (pos < line.size() && line[pos] == L'"') {
                value->append(run / 2, L'\\');
                if (run % 2 == 1) {
                    value->push_back(L'"');
                    ++pos;
                }
                // An even run leaves the quote to the next round, where it groups.
            } else {
                value->append(run, L'\\');
            }
            continue;
        }
        if (c == L'"') {
            if (quoted && pos + 1 < line.size() && line[pos + 1] == L'"') {
                value->push_back(L'"');
                pos += 2;
                continue;
            }
            quoted = !quoted;
            ++pos;
            continue;
        }
        value->push_back(c);
        ++pos;
    }
    return pos;
}

bool is_decimal_seconds(std::wstring_view text) {
    if (text.empty()) {
        return false;
    }
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
    }
    return true;
}

// Decimal digits of any length, as the DLL reads DNSGATE_SERVE_STALE: more than one day is one
// day.
bool beyond_one_day(std::wstring_view digits) {
    unsigned long long value = 0;
    for (wchar_t c : digits) {
        value = value * 10 + static_cast<unsigned long long>(c - L'0');
        if (value > SERVE_STALE_MAX_SECONDS) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<command_token> split_command_line(std::wstring_view line) {
    std::vector<command_token> tokens;
    size_t pos = skip_blanks(line, 0);
    bool first = true;
    while (pos < line.size()) {
        command_token token;
        token.begin = pos;
        pos = first ? read_program_token(line, pos, &token.value)
                    : read_argument_token(line, pos, &token.value);
        token.end = pos;
        tokens.push_back(std::move(token));
        first = false;
        pos = skip_blanks(line, pos);
    }
    return tokens;
}

std::wstring read_as_program_name(std::wstring_view text) {
    std::wstring value;
    read_program_token(text, 0, &value);
    return value;
}

std::string parse_launch_request(std::wstring_view line, launch_request* request) {
    const std::vector<command_token> tokens = split_command_line(line);
    // Token 0 is the launcher itself; only the first argument can ask for help or the version,
    // so that "/?" later on is a program's name as it always was.
    if (tokens.size() > 1) {
        const tool_options::first_request first = tool_options::read_first(tokens[1].value);
        request->help = first == tool_options::first_request::help;
        request->version = first == tool_options::first_request::version;
        if (request->help || request->version) {
            if (tokens.size() > 2) {
                request->help = request->version = false;
                return tool_options::alone_complaint(std::wstring_view(tokens[1].value));
            }
            return {};
        }
    }
    size_t i = 1;
    for (; i < tokens.size(); ++i) {
        const std::wstring& arg = tokens[i].value;
        const bool has_value = i + 1 < tokens.size();
        if (arg == L"--") {
            ++i;
            break;
        } else if (arg == L"--quiet") {
            request->quiet = true;
        } else if (arg == L"--gate-all") {
            request->gate_all = true;
        } else if (arg == L"--gate-reverse") {
            request->gate_reverse = true;
        } else if (arg == L"--no-live-state") {
            request->no_live_state = true;
        } else if (arg == L"--share-streak") {
            request->share_streak = true;
        } else if (arg == L"--dll") {
            if (!has_value || tokens[i + 1].value.empty()) {
                return "--dll needs the path of the DLL";
            }
            request->dll = tokens[++i].value;
        } else if (arg == L"--serve-stale") {
            if (!has_value || !is_decimal_seconds(tokens[i + 1].value)) {
                return "--serve-stale needs a number of seconds (decimal digits)";
            }
            request->serve_stale = tokens[++i].value;
            if (beyond_one_day(request->serve_stale)) {
                request->serve_stale = std::to_wstring(SERVE_STALE_MAX_SECONDS);
                request->serve_stale_cut = true;
            }
        } else if (arg.size() > 1 && arg[0] == L'-') {
            const std::string complaint = tool_options::unknown_option(std::wstring_view(arg));
            if (tool_options::read_first(arg) != tool_options::first_request::run) {
                return complaint;
            }
            return complaint + " (put -- before a program whose name starts with -)";
        } else {
            break;
        }
    }
    if (i >= tokens.size()) {
        return "no program to start";
    }
    const command_token& program = tokens[i];
    if (program.value.empty()) {
        return "the program's name is empty";
    }
    request->program = program.value;

    // The program reads its own name by the program-name rule, which knows no backslash
    // escapes. Where that reading of the text as typed would differ, it gets its name quoted
    // plainly instead (a file name holds no quote, so that reading is exact).
    const std::wstring_view typed = line.substr(program.begin, program.end - program.begin);
    if (read_as_program_name(typed) == program.value) {
        request->program_command_line.assign(typed);
    } else {
        request->program_command_line = L"\"" + program.value + L"\"";
    }
    request->program_command_line.append(line.substr(program.end));
    return {};
}

}  // namespace launcher
