// dnsgate-run.exe: starts a program with dnsgate.dll already loaded into it, for a program
// that cannot be changed to load the DLL itself. The program is created suspended, the DLL is
// loaded into it by a thread of its own, and only then does its main thread start; the
// launcher then waits for it and exits with its exit code. The 64-bit build of this file is
// the launcher for 64-bit programs.

#include "launcher/command_line.h"
#include "launcher/pe_image.h"
#include "program_file.h"
#include "remote_load.h"
#include "start_job.h"

#include "options/tool_options.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

#if defined(_WIN64)
constexpr launcher::image_bits OWN_BITS = launcher::image_bits::x64;
constexpr wchar_t OWN_WIDTH[] = L"64-bit";
constexpr wchar_t OTHER_WIDTH[] = L"32-bit";
#else
constexpr launcher::image_bits OWN_BITS = launcher::image_bits::x86;
constexpr wchar_t OWN_WIDTH[] = L"32-bit";
constexpr wchar_t OTHER_WIDTH[] = L"64-bit";
#endif
// Set by the build: this launcher's file name, the other width's, and the DLL's.
constexpr wchar_t OWN_NAME[] = DNSGATE_RUN_NAME;
constexpr wchar_t OTHER_NAME[] = DNSGATE_RUN_OTHER_NAME;
constexpr wchar_t DLL_NAME[] = DNSGATE_DLL_NAME;

constexpr int EXIT_PROGRAM_UNUSABLE = 3;
constexpr int EXIT_OTHER_WIDTH = 4;
constexpr int EXIT_DLL_UNUSABLE = 5;
constexpr int EXIT_DLL_NOT_LOADED = 6;
constexpr int EXIT_CANNOT_CONTROL = 7;

// Loading runs the process's start-up and the DLL's attach; both take milliseconds, so a
// thread still busy after this long is stuck, and the program is ended rather than left.
constexpr DWORD LOAD_WAIT_MS = 30000;

const char USAGE_FORMAT[] =
    "usage: %ls [options] [--] PROGRAM [ARGS...]\n"
    "Starts PROGRAM (a %ls program) with %ls already loaded into it, waits for it and\n"
    "exits with its exit code.\n"
    "\n"
    "  --dll PATH             load this DLL (default: %ls next to the launcher)\n"
    "  --gate-all             gate every forward name lookup of the program, not only\n"
    "                         gethostbyname (sets DNSGATE_GATE_ALL=1 for it)\n"
    "  --gate-reverse         gate the program's reverse lookups too, behind a gate of\n"
    "                         their own (sets DNSGATE_GATE_REVERSE=1 for it)\n"
    "  --serve-stale SECONDS  answer refused lookups with remembered answers up to SECONDS\n"
    "                         old, at most 86400: more is 86400, and said (sets\n"
    "                         DNSGATE_SERVE_STALE for it)\n"
    "  --no-live-state        publish no live state for dnsgate-stat (sets\n"
    "                         DNSGATE_LIVE_STATE=0 for it)\n"
    "  --share-streak         one slow-failure streak with every process of the session\n"
    "                         that shares it (sets DNSGATE_SHARE_STREAK=1 for it)\n"
    "  --quiet                print nothing of the launcher's own unless something fails\n"
    "  --help, /?, -?         this text (only as the one argument)\n"
    "  --version              print the version and exit (only as the one argument)\n"
    "  --                     end of the options: the next argument is PROGRAM\n"
    "\n"
    "PROGRAM is found as CreateProcess finds it (\".exe\" added when it has no extension).\n"
    "Everything after PROGRAM reaches it exactly as written on the launcher's command line.\n"
    "The program shares the launcher's console, standard handles, working folder and\n"
    "environment; Ctrl+C goes to the program, and the launcher waits for it to end.\n"
    "A %ls program is refused: start it with %ls.\n"
    "\n"
    "Exit code: the program's; or 2 bad options (one line says which), 3 program not found\n"
    "or not runnable, 4 program of the other width, 5 DLL missing or unusable, 6 DLL failed\n"
    "to load inside the program (which is then ended), 7 the program could not be\n"
    "controlled (ended).\n";

// The program gets every Ctrl+C and Ctrl+Break from the console it shares, and reacts as it
// would without the launcher; the launcher only outlives it to report its exit code. (Ignoring
// Ctrl+C with a null handler instead would be inherited by the program.)
BOOL WINAPI leave_to_program(DWORD event) noexcept {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// Wide text to the standard error stream: as text to a console, as UTF-8 to a file or pipe.
void say(const std::wstring& text) {
    const HANDLE error_stream = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error_stream == nullptr || error_stream == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(error_stream, &mode)) {
        ::WriteConsoleW(error_stream, text.c_str(), static_cast<DWORD>(text.size()), &written,
                        nullptr);
        return;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    ::WriteFile(error_stream, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int fail(int code, const std::wstring& message) {
    say(std::wstring(OWN_NAME) + L": " + message + L"\n");
    return code;
}

// The launcher's own names are ASCII, set by the build.
std::string narrow_name(const wchar_t* name) {
    std::string narrow;
    for (; *name != L'\0'; ++name) {
        narrow.push_back(static_cast<char>(*name));
    }
    return narrow;
}

void print_usage(FILE* stream) {
    std::fprintf(stream, USAGE_FORMAT, OWN_NAME, OWN_WIDTH, DLL_NAME, DLL_NAME, OTHER_WIDTH,
                 OTHER_NAME);
    std::fflush(stream);
}

bool system_is_64_bit() {
#if defined(_WIN64)
    return true;
#else
    BOOL wow = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow) && wow;
#endif
}

// The program's process, ended on the way out unless it was let run: a program is never left
// suspended, and never left running without the DLL.
class suspended_program {
public:
    explicit suspended_program(const PROCESS_INFORMATION& started) noexcept
        : m_process(started.hProcess), m_thread(started.hThread), m_id(started.dwProcessId) {}
    ~suspended_program() {
        if (!m_running && m_process) {
            ::TerminateProcess(m_process.get(), ERROR_DLL_INIT_FAILED);
            // Gone before the launcher reports and exits, so nothing is left behind.
            ::WaitForSingleObject(m_process.get(), 10000);
        }
    }
    suspended_program(const suspended_program&) = delete;
    suspended_program& operator=(const suspended_program&) = delete;

    HANDLE process() const noexcept { return m_process.get(); }
    DWORD id() const noexcept { return m_id; }

    bool let_run() noexcept {
        if (::ResumeThread(m_thread.get()) == static_cast<DWORD>(-1)) {
            return false;
        }
        m_running = true;
        m_thread.reset();
        return true;
    }

private:
    utils::CHandle m_process;
    utils::CHandle m_thread;
    DWORD m_id;
    bool m_running = false;
};

struct dll_choice {
    std::wstring path;
    int exit_code = 0;  // non-zero: unusable, and the message has been printed
};

dll_choice choose_dll(const launcher::launch_request& request) {
    dll_choice choice;
    const std::wstring given =
        request.dll.empty() ? launcher::own_folder() + DLL_NAME : request.dll;
    DWORD error = 0;
    if (!launcher::full_path(given, &choice.path, &error)) {
        choice.exit_code = fail(EXIT_DLL_UNUSABLE, L"cannot use the DLL path " + given + L": " +
                                                       launcher::system_message(error, given));
        return choice;
    }
    const DWORD attributes = ::GetFileAttributesW(choice.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        choice.exit_code =
            fail(EXIT_DLL_UNUSABLE, L"cannot find the DLL " + choice.path + L": " +
                                        launcher::system_message(::GetLastError(), choice.path));
        return choice;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        choice.exit_code = fail(EXIT_DLL_UNUSABLE, choice.path + L" is a folder, not the DLL");
        return choice;
    }
    launcher::image_facts facts;
    if (!launcher::read_file_facts(choice.path, &facts, &error)) {
        choice.exit_code =
            fail(EXIT_DLL_UNUSABLE, L"cannot read the DLL " + choice.path + L": " +
                                        launcher::system_message(error, choice.path));
        return choice;
    }
    if (!facts.is_pe || !facts.is_dll || launcher::process_bits(facts, true) != OWN_BITS) {
        choice.exit_code = fail(EXIT_DLL_UNUSABLE, choice.path + L" is not a " + OWN_WIDTH +
                                                       L" DLL; this launcher loads the " +
                                                       OWN_WIDTH + L" " + DLL_NAME);
    }
    return choice;
}

std::wstring hex(unsigned value) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%04X", value);
    return text;
}

struct program_choice {
    std::wstring path;
    int exit_code = 0;  // non-zero: not one this launcher starts, and the message has been printed
};

// The program as CreateProcess would find it, if it is a Windows program of this launcher's
// width.
program_choice choose_program(const launcher::launch_request& request) {
    program_choice choice;
    const std::wstring& program = choice.path;
    DWORD error = 0;
    if (!launcher::search_program(request.program, &choice.path, &error)) {
        choice.exit_code =
            fail(EXIT_PROGRAM_UNUSABLE, L"cannot find the program " + request.program + L": " +
                                            launcher::system_message(error, request.program));
        return choice;
    }
    launcher::image_facts facts;
    if (!launcher::read_file_facts(program, &facts, &error)) {
        choice.exit_code =
            fail(EXIT_PROGRAM_UNUSABLE, L"cannot read the program " + program + L": " +
                                            launcher::system_message(error, program));
        return choice;
    }
    if (!facts.is_pe) {
        choice.exit_code = fail(EXIT_PROGRAM_UNUSABLE,
                                program + L" is not a Windows program: " +
                                    launcher::system_message(ERROR_BAD_EXE_FORMAT, program));
        return choice;
    }
    const bool wide_system = system_is_64_bit();
    const launcher::image_bits bits = launcher::process_bits(facts, wide_system);
    if (bits == launcher::image_bits::other) {
        choice.exit_code = fail(
            EXIT_OTHER_WIDTH, program + L" is built for another processor (machine " +
                                  hex(facts.machine) + L"); no launcher of this project starts it");
        return choice;
    }
    if (bits != OWN_BITS) {
        choice.exit_code = fail(
            EXIT_OTHER_WIDTH,
            program + L" is a " + OTHER_WIDTH +
                (facts.il_any_width ? L" program here (IL-only code runs at the system's width)"
                                    : L" program") +
                L": start it with " + OTHER_NAME);
    }
    return choice;
}

// The settings reach the program through the environment it inherits. Returns 0, or the exit
// code once the message has been printed.
int pass_settings(const launcher::launch_request& request) {
    const struct {
        bool wanted;
        const wchar_t* name;
        const wchar_t* value;
    } settings[] = {
        {request.gate_all, L"DNSGATE_GATE_ALL", L"1"},
        {request.gate_reverse, L"DNSGATE_GATE_REVERSE", L"1"},
        {request.no_live_state, L"DNSGATE_LIVE_STATE", L"0"},
        {!request.serve_stale.empty(), L"DNSGATE_SERVE_STALE", request.serve_stale.c_str()},
        {request.share_streak, L"DNSGATE_SHARE_STREAK", L"1"},
    };
    for (const auto& setting : settings) {
        if (setting.wanted && !::SetEnvironmentVariableW(setting.name, setting.value)) {
            const DWORD error = ::GetLastError();
            return fail(EXIT_CANNOT_CONTROL, std::wstring(L"cannot set ") + setting.name + L": " +
                                                 launcher::system_message(error));
        }
    }
    return 0;
}

// Starts the program suspended, loads the DLL into it, lets it run and waits for it: its exit
// code, or the launcher's own once the message has been printed (the program then ended).
int start_with_dll(const launcher::launch_request& request, const std::wstring& program,
                   const std::wstring& dll) {
    ::SetConsoleCtrlHandler(leave_to_program, TRUE);

    std::vector<wchar_t> command_line(request.program_command_line.begin(),
                                      request.program_command_line.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
        return fail(EXIT_PROGRAM_UNUSABLE, L"cannot start " + program + L": " +
                                               launcher::system_message(::GetLastError(), program));
    }
    suspended_program child(started);
    // Should the launcher end before it lets the program run (killed, say), the job ends the
    // suspended program with it. A launcher inside a job that takes no other (before Windows
    // 8) goes on without.
    launcher::start_job job;
    DWORD job_error = 0;
    job.hold(child.process(), &job_error);

    // The header can mislead (the loader decides IL-only code's width): the process decides.
    BOOL own_wow = FALSE;
    BOOL child_wow = FALSE;
    if (!::IsWow64Process(::GetCurrentProcess(), &own_wow) ||
        !::IsWow64Process(child.process(), &child_wow)) {
        return fail(EXIT_CANNOT_CONTROL, L"cannot tell the width of " + program + L"'s process: " +
                                             launcher::system_message(::GetLastError()) +
                                             L"; the program was ended");
    }
    if (own_wow != child_wow) {
        return fail(EXIT_OTHER_WIDTH, program + L" runs as a " + OTHER_WIDTH +
                                          L" process: start it with " + OTHER_NAME +
                                          L"; the program was ended");
    }

    const launcher::remote_load_result loaded =
        launcher::load_into(child.process(), dll, LOAD_WAIT_MS);
    switch (loaded.status) {
        case launcher::remote_load_status::loaded:
            break;
        case launcher::remote_load_status::failed:
            return fail(EXIT_DLL_NOT_LOADED,
                        dll + L" failed to load inside " + program +
                            L" (its start-up refused, or a DLL it needs is missing); the program "
                            L"was ended");
        case launcher::remote_load_status::timed_out:
            return fail(EXIT_DLL_NOT_LOADED,
                        dll + L" did not finish loading inside " + program + L" within " +
                            std::to_wstring(LOAD_WAIT_MS / 1000) + L" s; the program was ended");
        case launcher::remote_load_status::cannot_reach:
            return fail(EXIT_CANNOT_CONTROL, L"cannot load " + dll + L" into " + program + L": " +
                                                 launcher::system_message(loaded.error) +
                                                 L"; the program was ended");
    }

    if (!request.quiet && request.serve_stale_cut) {
        say(std::wstring(OWN_NAME) + L": --serve-stale is more than 86400 seconds (one day): " +
            L"the program gets 86400\n");
    }
    if (!request.quiet) {
        say(std::wstring(OWN_NAME) + L": started " + program + L" (process " +
            std::to_wstring(child.id()) + L") with " + dll + L" loaded\n");
    }
    if (!child.let_run()) {
        return fail(EXIT_CANNOT_CONTROL, L"cannot let " + program + L" run: " +
                                             launcher::system_message(::GetLastError()) +
                                             L"; the program was ended");
    }
    if (!job.release(&job_error)) {
        say(std::wstring(OWN_NAME) + L": " + program +
            L" ends if the launcher is ended before it: " + launcher::system_message(job_error) +
            L"\n");
    }
    ::WaitForSingleObject(child.process(), INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(child.process(), &exit_code)) {
        return fail(EXIT_CANNOT_CONTROL, L"cannot read the exit code of " + program + L": " +
                                             launcher::system_message(::GetLastError()));
    }
    return static_cast<int>(exit_code);
}

int run(const launcher::launch_request& request) {
    const dll_choice dll = choose_dll(request);
    if (dll.exit_code != 0) {
        return dll.exit_code;
    }
    const program_choice program = choose_program(request);
    if (program.exit_code != 0) {
        return program.exit_code;
    }
    if (const int refused = pass_settings(request); refused != 0) {
        return refused;
    }
    return start_with_dll(request, program.path, dll.path);
}

}  // namespace

int main() {
    launcher::launch_request request;
    const std::string complaint = launcher::parse_launch_request(::GetCommandLineW(), &request);
    if (request.help) {
        print_usage(stdout);
        return 0;
    }
    if (request.version) {
        return tool_options::print_version(narrow_name(OWN_NAME));
    }
    if (!complaint.empty()) {
        return tool_options::complain(narrow_name(OWN_NAME), complaint);
    }
    return run(request);
}
