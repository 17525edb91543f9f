// logview.exe: the log viewer. By default it creates the shared-memory log ring and prints every
// line that writer processes leave there, decrypted; with --window it creates the viewer window
// instead and prints every line that arrives by WM_COPYDATA. Lines go to stdout as they come,
// one per line and unchanged; the viewer's own remarks start with "logview: ".

#include "dnsgate_version.h"
#include "log_ring_reader.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr wchar_t VIEWER_WINDOW_CLASS[] = L"LogView_ardentia";
// The module name of the component's own lines and the source file of its fail level: the
// lines worth watching by default.
constexpr char DEFAULT_FILTER[] = "DnsGate_FailLevel";
// Between two reads of the write offset; a wrap signal cuts the wait short.
constexpr DWORD POLL_MS = 50;

constexpr int EXIT_BAD_OPTIONS = 2;
constexpr int EXIT_ALREADY_RUNNING = 3;
constexpr int EXIT_CANNOT_CREATE = 4;

const char USAGE[] =
    "usage: logview.exe [options]\n"
    "Shows the diagnostic lines of every process that has loaded the component.\n"
    "\n"
    "  --window          create the viewer window (class \"LogView_ardentia\") and print each\n"
    "                    line received by WM_COPYDATA, instead of reading the ring\n"
    "  --capacity BYTES  size of the ring's data area (default 65536)\n"
    "  --start-offset N  where the first record goes (default 0; a multiple of 16)\n"
    "  --filter TEXT     which lines writers store: ';'-separated module_file entries, '*'\n"
    "                    for any name (default \"DnsGate_FailLevel\"; \"*_*\" for all)\n"
    "  --paused          create the ring paused: writers store nothing\n"
    "  --seconds S       stop after S seconds (default: run until Ctrl+C)\n"
    "  --version         print the version and exit\n"
    "\n"
    "  --help, /?        this text\n"
    "\n"
    "Start the viewer before the processes that log: a process looks for the window once, and\n"
    "polls the ring on its first log check and then on every tenth.\n"
    "\n"
    "Exit status:\n"
    "  0    ended by --seconds or Ctrl+C\n"
    "  2    bad usage\n"
    "  3    another viewer holds the ring or the window\n"
    "  4    the ring or the window could not be made\n";

volatile LONG g_stop_requested = 0;

BOOL WINAPI on_console_event(DWORD) noexcept {
    ::InterlockedExchange(&g_stop_requested, 1);
    return TRUE;
}

struct options {
    bool window = false;
    log_viewer::ring_settings ring;
    long seconds = -1;
};

bool parse_number(const char* text, unsigned long long high, unsigned long long* value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Empty when the options are usable, "help" for --help, "version" for --version, else the
// complaint.
std::string parse_options(int argc, char** argv, options* parsed) {
    parsed->ring.filter = DEFAULT_FILTER;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long number = 0;
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            return "help";
        } else if (arg == "--version") {
            return "version";
        } else if (arg == "--window") {
            parsed->window = true;
        } else if (arg == "--paused") {
            parsed->ring.paused = true;
        } else if (arg == "--capacity") {
            if (!parse_number(value, 0xFFFFFFFFull, &number) || number == 0) {
                return "--capacity needs a size in bytes above 0";
            }
            parsed->ring.capacity = static_cast<std::uint32_t>(number);
            ++i;
        } else if (arg == "--start-offset") {
            if (!parse_number(value, 0xFFFFFFFFull, &number)) {
                return "--start-offset needs an offset in bytes";
            }
            parsed->ring.start_offset = static_cast<std::uint32_t>(number);
            ++i;
        } else if (arg == "--filter") {
            if (value == nullptr) {
                return "--filter needs the filter text";
            }
            parsed->ring.filter = value;
            ++i;
        } else if (arg == "--seconds") {
            if (!parse_number(value, 86400, &number) || number == 0) {
                return "--seconds needs a number of seconds from 1 to 86400";
            }
            parsed->seconds = static_cast<long>(number);
            ++i;
        } else {
            return "unknown option " + arg;
        }
    }
    return {};
}

// Bytes from another process: anything unprintable is shown as '?', so one broken record
// cannot garble the terminal or split a line.
void print_line(const char* data, size_t length) {
    std::string shown(data, length);
    for (char& c : shown) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    std::printf("%s\n", shown.c_str());
    std::fflush(stdout);
}

class run_timer {
public:
    explicit run_timer(long seconds) noexcept
        : m_limit_ms(seconds > 0 ? static_cast<ULONGLONG>(seconds) * 1000 : 0),
          m_start(::GetTickCount64()) {}
    bool should_stop() const noexcept {
        if (g_stop_requested != 0) {
            return true;
        }
        return m_limit_ms != 0 && ::GetTickCount64() - m_start >= m_limit_ms;
    }

private:
    ULONGLONG m_limit_ms;
    ULONGLONG m_start;
};

int view_ring(const options& settings) {
    log_viewer::log_ring_reader reader;
    const log_viewer::ring_create_result created = reader.create(settings.ring);
    if (created != log_viewer::ring_create_result::created) {
        std::fprintf(stderr, "logview.exe: cannot create the log ring: %s\n",
                     log_viewer::describe(created));
        return created == log_viewer::ring_create_result::already_exists ? EXIT_ALREADY_RUNNING
                                                                         : EXIT_CANNOT_CREATE;
    }
    std::printf("logview: reading the log ring (data area %lu bytes, filter \"%s\", %s)\n",
                static_cast<unsigned long>(settings.ring.capacity), settings.ring.filter.c_str(),
                settings.ring.paused ? "paused" : "accepting");
    std::fflush(stdout);

    const run_timer timer(settings.seconds);
    unsigned long received = 0;
    std::vector<std::string> lines;
    while (!timer.should_stop()) {
        reader.wait_for_wrap(POLL_MS);
        lines.clear();
        reader.poll(lines);
        for (const std::string& line : lines) {
            print_line(line.data(), line.size());
        }
        received += static_cast<unsigned long>(lines.size());
    }
    lines.clear();
    reader.drain(lines);
    for (const std::string& line : lines) {
        print_line(line.data(), line.size());
    }
    received += static_cast<unsigned long>(lines.size());
    std::printf("logview: %lu line(s) received\n", received);
    std::fflush(stdout);
    return 0;
}

unsigned long g_window_lines = 0;

LRESULT CALLBACK viewer_window_proc(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
    if (message == WM_COPYDATA) {
        const auto* copied = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (copied != nullptr && (copied->lpData != nullptr || copied->cbData == 0)) {
            print_line(static_cast<const char*>(copied->lpData), copied->cbData);
            ++g_window_lines;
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

private:
    HINSTANCE m_instance;
    ATOM m_class = 0;
    HWND m_window = nullptr;
};

int view_window(const options& settings) {
    // Writers take the first window of the class that they find; a second one would only
    // confuse which viewer sees what.
    if (::FindWindowW(VIEWER_WINDOW_CLASS, nullptr) != nullptr) {
        std::fprintf(stderr,
                     "logview.exe: a window of class \"LogView_ardentia\" already exists (is "
                     "another viewer running?)\n");
        return EXIT_ALREADY_RUNNING;
    }
    viewer_window window(::GetModuleHandleW(nullptr));
    if (!window.created()) {
        std::fprintf(stderr, "logview.exe: cannot create the viewer window (error %lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return EXIT_CANNOT_CREATE;
    }
    std::printf("logview: window \"LogView_ardentia\" ready for WM_COPYDATA\n");
    std::fflush(stdout);

    const run_timer timer(settings.seconds);
    while (!timer.should_stop()) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, POLL_MS, QS_ALLINPUT);
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    std::printf("logview: %lu line(s) received\n", g_window_lines);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options settings;
    const std::string complaint = parse_options(argc, argv, &settings);
    if (complaint == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (complaint == "version") {
        std::printf("logview.exe (dnsgate) %s\n", DNSGATE_VERSION);
        return 0;
    }
    if (!complaint.empty()) {
        std::fprintf(stderr, "logview.exe: %s; try --help\n", complaint.c_str());
        return EXIT_BAD_OPTIONS;
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    return settings.window ? view_window(settings) : view_ring(settings);
}
