// logview.exe: the log viewer. By default it creates the shared-memory log ring and prints every
// line that writer processes leave there, decrypted; with --window it creates the viewer window
// instead and prints every line that arrives by WM_COPYDATA. Lines go to stdout as they come,
// one per line, with control bytes shown as '?'; the viewer's own remarks start with
// "logview: ". Keys (or lines on standard input) pause, filter, clear and quit.

#include "core_log/wire/log_view_window.h"
#include "log_viewer/log_ring_reader.h"
#include "log_viewer/ring_filter_check.h"
#include "options/tool_options.h"
#include "viewer_commands.h"
#include "viewer_output.h"
#include "viewer_selection.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using log_viewer::command_kind;
using log_viewer::viewer_command;

constexpr const wchar_t* VIEWER_WINDOW_CLASS = core_log::LOG_VIEW_WINDOW_CLASS_W.data();
// The module name of the component's own lines and the source file of its fail level: the
// lines worth watching by default.
constexpr char DEFAULT_FILTER[] = "DnsGate_FailLevel";
// Between two reads of the write offset; a wrap signal cuts the wait short.
constexpr DWORD POLL_MS = 50;

constexpr char TOOL_NAME[] = LOGVIEW_FILE_NAME;
constexpr int EXIT_ALREADY_RUNNING = 3;
constexpr int EXIT_CANNOT_CREATE = 4;

const char USAGE[] =
    "usage: @TOOL@ [options]\n"
    "Shows the diagnostic lines of every process that has loaded the component.\n"
    "\n"
    "  --window          create the viewer window (class \"LogView_ardentia\") and print each\n"
    "                    line received by WM_COPYDATA, instead of reading the ring\n"
    "  --capacity BYTES  size of the ring's data area (default 65536)\n"
    "  --start-offset N  where the first record goes (default 0; a multiple of 16)\n"
    "  --filter TEXT     which lines writers store: ';'-separated module_file entries, '*'\n"
    "                    for any name (default \"DnsGate_FailLevel\"; \"*_*\" for all)\n"
    "  --paused          create the ring paused: writers store nothing\n"
    "  --exclude TEXT    do not show lines that hold TEXT (any letter case); may be given\n"
    "                    more than once\n"
    "  --highlight TEXT  show lines that hold TEXT (any letter case) in colour, or after\n"
    "                    \">> \" where there is no colour; may be given more than once\n"
    "  --pid N           show only the lines of process N, found from each line's thread\n"
    "                    when it arrives (a thread that has ended by then counts as pid ?)\n"
    "  --seconds S       stop after S seconds (default: run until quit or Ctrl+C)\n"
    "  --output FILE     also append every line received to FILE, after the viewer's own\n"
    "                    date and time\n"
    "  --no-color        no colour for the fail level lines (there is none anyway when\n"
    "                    standard output is not a console)\n"
    "  --help, /?, -?    this text (only as the one argument)\n"
    "  --version         print the version and exit (only as the one argument)\n"
    "\n"
    "A filter entry that can never match (an empty filter, an entry without '_' or with an\n"
    "empty part, the entry after a leading ';' or after ';;') is refused, with the entry.\n"
    "--exclude, --highlight and --pid choose among the lines that arrive; what the writers\n"
    "store is the filter's choice, and --output gets every line received.\n"
    "\n"
    "While it runs: p or space pauses and resumes (the ring's pause word, so writers store\n"
    "nothing meanwhile; with --window, printing stops), f asks for a new filter (one that\n"
    "cannot match is refused and the old one stays), x for a text to exclude, h for a text\n"
    "to highlight (empty ends the excluding or highlighting), c clears the screen, s shows\n"
    "the status, ? the keys, q, Esc or Ctrl+C quits. The last line of the console is the\n"
    "status: lines received, dropped as unreadable, paused or not, the filter, the lines\n"
    "hidden. When standard input is not a console, the same commands come as lines: pause,\n"
    "resume, filter TEXT, exclude [TEXT], highlight [TEXT], clear, status, help, quit.\n"
    "\n"
    "Start the viewer before the processes that log: a process looks for the window once, and\n"
    "polls the ring on its first log check and then on every tenth.\n"
    "\n"
    "Exit status:\n"
    "  0    ended by quit, --seconds or Ctrl+C\n"
    "  2    bad usage\n"
    "  3    another viewer holds the ring or the window\n"
    "  4    the ring, the window or the output file could not be made\n";

const char KEYS_HELP[] =
    "keys: p pause/resume, f filter, x exclude, h highlight, c clear, s status, ? keys, q quit";
const char LINES_HELP[] =
    "commands: pause, resume, filter TEXT, exclude [TEXT], highlight [TEXT], clear, status, "
    "help, quit";

volatile LONG g_stop_requested = 0;

BOOL WINAPI on_console_event(DWORD) noexcept {
    ::InterlockedExchange(&g_stop_requested, 1);
    return TRUE;
}

struct options {
    bool window = false;
    log_viewer::ring_settings ring;
    long seconds = -1;
    std::string output;
    bool color = true;
    log_viewer::line_selection selection;
};

std::wstring widen(const std::string& text) {
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), needed);
    wide.resize(static_cast<size_t>(needed - 1));
    return wide;
}

// The system's text for an error code, with the code.
std::string system_message(DWORD code) {
    char text[512] = "";
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", static_cast<unsigned long>(code));
    return length == 0 ? std::string(number) : std::string(text, length) + " (" + number + ")";
}

using tool_options::parse_outcome;

// On bad_usage, complaint holds the line that names the offending argument.
parse_outcome parse_options(int argc, char** argv, options* parsed, std::string* complaint) {
    parsed->ring.filter = DEFAULT_FILTER;
    tool_options::argument_reader args(argc, argv);
    auto bad = [&](const std::string& text) {
        *complaint = text;
        return parse_outcome::bad_usage;
    };
    while (args.more()) {
        const std::string arg(args.take());
        if (args.at_first()) {
            const tool_options::first_request first = tool_options::read_first(arg);
            if (first != tool_options::first_request::run && args.more()) {
                return bad(tool_options::alone_complaint(arg));
            }
            if (first == tool_options::first_request::help) {
                return parse_outcome::help;
            }
            if (first == tool_options::first_request::version) {
                return parse_outcome::version;
            }
        }
        std::uint64_t number = 0;
        if (arg == "--window") {
            parsed->window = true;
        } else if (arg == "--paused") {
            parsed->ring.paused = true;
        } else if (arg == "--no-color") {
            parsed->color = false;
        } else if (arg == "--capacity") {
            const char* value = args.take_value();
            if (!tool_options::read_number(value, std::uint64_t{1}, std::uint64_t{0xFFFFFFFF},
                                           &number)) {
                return bad(tool_options::needs(arg, "a size in bytes above 0", value));
            }
            parsed->ring.capacity = static_cast<std::uint32_t>(number);
        } else if (arg == "--start-offset") {
            const char* value = args.take_value();
            if (!tool_options::read_number(value, std::uint64_t{0}, std::uint64_t{0xFFFFFFFF},
                                           &number)) {
                return bad(tool_options::needs(arg, "an offset in bytes", value));
            }
            parsed->ring.start_offset = static_cast<std::uint32_t>(number);
        } else if (arg == "--filter") {
            const char* value = args.take_value();
            if (value == nullptr) {
                return bad("--filter needs the filter text");
            }
            const std::string problem = log_viewer::filter_problem(value);
            if (!problem.empty()) {
                return bad(problem);
            }
            parsed->ring.filter = value;
        } else if (arg == "--exclude" || arg == "--highlight") {
            const char* value = args.take_value();
            if (value == nullptr || *value == '\0') {
                return bad(arg + " needs the text to look for in a line");
            }
            if (arg == "--exclude") {
                parsed->selection.exclude(value);
            } else {
                parsed->selection.highlight(value);
            }
        } else if (arg == "--pid") {
            const char* value = args.take_value();
            if (!tool_options::read_number(value, std::uint64_t{1}, std::uint64_t{0xFFFFFFFF},
                                           &number)) {
                return bad(tool_options::needs(arg, "a process id above 0", value));
            }
            parsed->selection.set_pid(static_cast<DWORD>(number));
        } else if (arg == "--output") {
            const char* value = args.take_value();
            if (value == nullptr || *value == '\0') {
                return bad("--output needs the path of a file");
            }
            parsed->output = value;
        } else if (arg == "--seconds") {
            const char* value = args.take_value();
            if (!tool_options::read_number(value, std::uint64_t{1}, std::uint64_t{86400},
                                           &number)) {
                return bad(tool_options::needs(arg, "a number of seconds from 1 to 86400", value));
            }
            parsed->seconds = static_cast<long>(number);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return bad(tool_options::unknown_option(arg));
        } else {
            return bad("unexpected argument " + arg + ": the viewer takes options only");
        }
    }
    return parse_outcome::run;
}

class run_timer {
public:
    explicit run_timer(long seconds) noexcept
        : m_limit_ms(seconds > 0 ? static_cast<ULONGLONG>(seconds) * 1000 : 0),
          m_start(::GetTickCount64()) {}
    bool expired() const noexcept {
        return m_limit_ms != 0 && ::GetTickCount64() - m_start >= m_limit_ms;
    }

private:
    ULONGLONG m_limit_ms;
    ULONGLONG m_start;
};

// What the two routes share: the output, the counts for the status, the commands.
class viewer_session {
public:
    viewer_session(const options& settings, log_viewer::line_output& out)
        : m_out(out),
          m_timer(settings.seconds),
          m_window(settings.window),
          m_selection(settings.selection) {
        m_commands.set_output(&m_out);
        m_commands.start();
    }

    // What a wait for work includes besides the viewer's own source, or null.
    HANDLE command_handle() const noexcept { return m_commands.wait_handle(); }

    // Before a batch of lines: the threads as they run now, for --pid.
    void lines_arrive() { m_selection.lines_arrived(); }

    bool should_stop() const noexcept {
        return m_quit || g_stop_requested != 0 || m_timer.expired() || m_out.closed();
    }

    void received(const char* data, std::size_t length) {
        ++m_received;
        const std::string line(data, length);
        const log_viewer::line_verdict verdict = m_selection.judge(line);
        m_selection.count(verdict);
        m_out.line(data, length,
                   verdict == log_viewer::line_verdict::shown && !(m_window && m_paused),
                   m_selection.is_highlighted(line));
    }
    void dropped() { ++m_dropped; }

    // Applies the waiting commands; the ring's changes go through the callbacks.
    template <typename Pause, typename Filter>
    void handle_commands(Pause&& set_paused, Filter&& set_filter) {
        viewer_command command;
        while (m_commands.next(&command)) {
            switch (command.kind) {
                case command_kind::toggle_pause:
                case command_kind::pause:
                case command_kind::resume: {
                    const bool pause = command.kind == command_kind::toggle_pause
                                           ? !m_paused
                                           : command.kind == command_kind::pause;
                    m_paused = pause;
                    set_paused(pause);
                    m_out.remark(pause ? (m_window ? "paused: lines are not printed"
                                                   : "paused: writers store nothing")
                                       : "resumed");
                    break;
                }
                case command_kind::filter: {
                    const std::string problem = log_viewer::filter_problem(command.text);
                    if (!m_window && !problem.empty()) {
                        m_out.remark(problem + "; the filter stays \"" + m_filter + "\"");
                    } else if (set_filter(command.text)) {
                        m_filter = command.text;
                        m_out.remark("filter \"" + m_filter + "\"");
                    }
                    break;
                }
                case command_kind::exclude:
                    m_selection.exclude(command.text);
                    m_out.remark(command.text.empty()
                                     ? "excluding nothing"
                                     : "excluding lines with \"" + command.text + "\"");
                    break;
                case command_kind::highlight:
                    m_selection.highlight(command.text);
                    m_out.remark(command.text.empty()
                                     ? "highlighting nothing"
                                     : "highlighting lines with \"" + command.text + "\"");
                    break;
                case command_kind::clear:
                    m_out.clear_screen();
                    break;
                case command_kind::status:
                    update_status();
                    m_out.show_status();
                    break;
                case command_kind::quit:
                    m_quit = true;
                    break;
                case command_kind::help:
                    m_out.remark(m_commands.console() ? KEYS_HELP : LINES_HELP);
                    break;
                case command_kind::unknown:
                    m_out.remark("unknown command \"" + command.text + "\"; " + LINES_HELP);
                    break;
            }
        }
        update_status();
    }

    void set_initial(bool paused, const std::string& filter) {
        m_paused = paused;
        m_filter = filter;
        update_status();
        if (m_commands.console()) {
            m_out.remark(KEYS_HELP);
        }
    }

    unsigned long received_count() const noexcept { return m_received; }
    unsigned long dropped_count() const noexcept { return m_dropped; }

private:
    void update_status() {
        char counts[96];
        std::snprintf(counts, sizeof counts, "%lu line(s) received, %lu dropped as unreadable, ",
                      m_received, m_dropped);
        std::string status = counts;
        status += m_paused ? "paused" : (m_window ? "printing" : "accepting");
        if (!m_window) {
            status += ", filter \"" + m_filter + "\"";
        }
        const std::string selection = m_selection.describe();
        if (!selection.empty()) {
            status += ", " + selection;
        }
        m_out.set_status(status);
    }

    log_viewer::line_output& m_out;
    log_viewer::command_source m_commands;
    run_timer m_timer;
    bool m_window;
    bool m_paused = false;
    bool m_quit = false;
    std::string m_filter;
    log_viewer::line_selection m_selection;
    unsigned long m_received = 0;
    unsigned long m_dropped = 0;
};

// A line from the ring that does not start like a log line ("(<digits>) ") is what is left of
// a record that was overwritten or torn: not shown, counted.
bool looks_like_a_line(const std::string& line) {
    std::size_t i = 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        ++i;
    }
    return line.size() > 2 && line[0] == '(' && i > 1 && i + 1 < line.size() && line[i] == ')' &&
           line[i + 1] == ' ';
}

void show_ring_lines(viewer_session& session, std::vector<std::string>& lines) {
    if (!lines.empty()) {
        session.lines_arrive();
    }
    for (const std::string& line : lines) {
        if (looks_like_a_line(line)) {
            session.received(line.data(), line.size());
        } else {
            session.dropped();
        }
    }
    lines.clear();
}

std::string creation_hint(DWORD error) {
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD) {
        return "; creating Global\\ objects needs the right to create global objects "
               "(SeCreateGlobalPrivilege): run the viewer from an elevated prompt";
    }
    return {};
}

int view_ring(const options& settings, log_viewer::line_output& out) {
    log_viewer::log_ring_reader reader;
    const log_viewer::ring_create_result created = reader.create(settings.ring);
    if (created != log_viewer::ring_create_result::created) {
        std::string why = log_viewer::describe(created);
        const DWORD error = reader.last_error();
        if (created == log_viewer::ring_create_result::create_failed ||
            created == log_viewer::ring_create_result::map_failed) {
            why += ": " + system_message(error) + creation_hint(error);
        }
        std::fprintf(stderr, "logview.exe: cannot create the log ring: %s\n", why.c_str());
        return created == log_viewer::ring_create_result::already_exists ? EXIT_ALREADY_RUNNING
                                                                         : EXIT_CANNOT_CREATE;
    }
    char intro[160];
    std::snprintf(intro, sizeof intro,
                  "reading the log ring (data area %lu bytes, filter \"%s\", %s)",
                  static_cast<unsigned long>(settings.ring.capacity), settings.ring.filter.c_str(),
                  settings.ring.paused ? "paused" : "accepting");
    out.remark(intro);

    viewer_session session(settings, out);
    session.set_initial(settings.ring.paused, settings.ring.filter);
    auto set_paused = [&](bool paused) { reader.set_paused(paused); };
    auto set_filter = [&](const std::string& filter) {
        if (!reader.set_filter(filter)) {
            out.remark("that filter does not fit the ring's 528-byte field; it stays as it was");
            return false;
        }
        return true;
    };
    std::vector<std::string> lines;
    while (!session.should_stop()) {
        // A reader far behind (a writer moved the offset a long way) reads piece by piece
        // without waiting, and still answers the keys between pieces.
        if (!reader.behind()) {
            // A key or a command line ends the wait as a wrap does, so that they take effect
            // at once.
            reader.wait_for_wrap(POLL_MS, session.command_handle());
        }
        reader.poll(lines);
        show_ring_lines(session, lines);
        session.handle_commands(set_paused, set_filter);
    }
    // What the writers claimed before the end, in pieces as well.
    for (int round = 0; round < 2; ++round) {
        do {
            reader.poll(lines);
            show_ring_lines(session, lines);
        } while (reader.behind() && g_stop_requested == 0);
    }
    char summary[96];
    std::snprintf(summary, sizeof summary, "%lu line(s) received, %lu dropped as unreadable",
                  session.received_count(), session.dropped_count());
    out.remark(summary);
    return 0;
}

viewer_session* g_window_session = nullptr;

LRESULT CALLBACK viewer_window_proc(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
    if (message == WM_COPYDATA) {
        const auto* copied = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (g_window_session != nullptr) {
            if (copied != nullptr && (copied->lpData != nullptr || copied->cbData == 0)) {
                g_window_session->lines_arrive();
                g_window_session->received(static_cast<const char*>(copied->lpData),
                                           copied->cbData);
            } else {
                g_window_session->dropped();
            }
        }
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

class viewer_window {
public:
    viewer_window(HINSTANCE instance) noexcept : m_instance(instance) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = viewer_window_proc;
        window_class.hInstance = instance;
        window_class.lpszClassName = VIEWER_WINDOW_CLASS;
        m_class = ::RegisterClassW(&window_class);
        if (m_class != 0) {
            m_window = ::CreateWindowExW(0, VIEWER_WINDOW_CLASS, L"Log viewer", WS_OVERLAPPEDWINDOW,
                                         CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr, nullptr,
                                         instance, nullptr);
        }
        m_error = m_window == nullptr ? ::GetLastError() : 0;
    }
    ~viewer_window() {
        if (m_window != nullptr) {
            ::DestroyWindow(m_window);
        }
        if (m_class != 0) {
            ::UnregisterClassW(VIEWER_WINDOW_CLASS, m_instance);
        }
    }
    viewer_window(const viewer_window&) = delete;
    viewer_window& operator=(const viewer_window&) = delete;
    bool created() const noexcept { return m_window != nullptr; }
    DWORD error() const noexcept { return m_error; }

private:
    HINSTANCE m_instance;
    ATOM m_class = 0;
    HWND m_window = nullptr;
    DWORD m_error = 0;
};

int view_window(const options& settings, log_viewer::line_output& out) {
    // Writers take the first window of the class that they find; a second one would only
    // confuse which viewer sees what.
    if (::FindWindowW(VIEWER_WINDOW_CLASS, nullptr) != nullptr) {
        std::fprintf(stderr,
                     "logview.exe: a window of class \"%s\" already exists (is another viewer "
                     "running?)\n",
                     core_log::LOG_VIEW_WINDOW_CLASS);
        return EXIT_ALREADY_RUNNING;
    }
    viewer_window window(::GetModuleHandleW(nullptr));
    if (!window.created()) {
        std::fprintf(stderr, "logview.exe: cannot create the viewer window: %s\n",
                     system_message(window.error()).c_str());
        return EXIT_CANNOT_CREATE;
    }
    viewer_session session(settings, out);
    g_window_session = &session;
    session.set_initial(false, "");
    // Told only now, so that a writer that takes "ready" at its word has its first line counted.
    out.remark(std::string("window \"") + core_log::LOG_VIEW_WINDOW_CLASS +
               "\" ready for WM_COPYDATA");
    // The window route has no filter: writers send every line.
    auto set_paused = [](bool) {};
    auto set_filter = [&](const std::string&) {
        out.remark("the window route has no filter: writers send every line");
        return false;
    };
    while (!session.should_stop()) {
        HANDLE command = session.command_handle();
        ::MsgWaitForMultipleObjects(command != nullptr ? 1 : 0, &command, FALSE, POLL_MS,
                                    QS_ALLINPUT);
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        session.handle_commands(set_paused, set_filter);
    }
    g_window_session = nullptr;
    char summary[96];
    std::snprintf(summary, sizeof summary, "%lu line(s) received, %lu dropped as unreadable",
                  session.received_count(), session.dropped_count());
    out.remark(summary);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options settings;
    std::string complaint;
    const parse_outcome outcome = parse_options(argc, argv, &settings, &complaint);
    if (const auto early = tool_options::finish_early(
            outcome, tool_options::own_file_name(TOOL_NAME), USAGE, 0, complaint)) {
        return *early;
    }
    log_viewer::line_output out(settings.color);
    if (!settings.output.empty()) {
        const DWORD error = out.open_file(widen(settings.output));
        if (error != 0) {
            std::fprintf(stderr, "logview.exe: cannot open %s for appending: %s\n",
                         settings.output.c_str(), system_message(error).c_str());
            return EXIT_CANNOT_CREATE;
        }
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    return settings.window ? view_window(settings, out) : view_ring(settings, out);
}
