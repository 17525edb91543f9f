// launcher_probe.exe: a program for the launcher's tests to start. It reports what it was
// given (its command line, arguments, folder, the settings' environment variables, whether
// the DLL was already in it when its own code began) and then does what its first
// argument asks. Text that could be mangled on the way out is printed as UTF-8 in hex.
//
//   echo           report, exit 0          exit:N         report, exit N (decimal)
//   sleep:MS       report, sleep, exit 0   stdin          report, echo one line of stdin
//   ctrl-c         raise Ctrl+C on the console; the handler reports it and exits 42
//   find:NAME      count the other processes whose file is NAME
//   message:N      print the system's text for error N
//   spawn-hex:HEX  run the command line HEX (UTF-8 in hex), print its full exit code
//   console-spawn-hex:HEX   the same in a console of the probe's own, which ignores Ctrl+C

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/StartProcess.h"

namespace {

constexpr int CTRL_C_EXIT = 42;

// The DLL of the probe's own width, as the build names it.
constexpr wchar_t DLL_NAME[] = DNSGATE_DLL_NAME;

// Read by a static initialiser: the program's own code, before main.
const bool g_dll_before_main = ::GetModuleHandleW(DLL_NAME) != nullptr;

std::string utf8(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                              size, nullptr, nullptr);
    }
    return bytes;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

std::wstring from_hex(const std::wstring& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::wcstoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    std::wstring wide(bytes.size() + 1, L'\0');
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                              static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(length > 0 ? length : 0));
    return wide;
}

void line(const char* key, const std::string& value) {
    std::printf("%s=%s\n", key, value.c_str());
    std::fflush(stdout);
}

std::string environment(const wchar_t* name) {
    wchar_t value[256];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 256);
    return length == 0 || length >= 256 ? "(unset)" : utf8(std::wstring(value, length));
}

void report(int argc, wchar_t** argv) {
    line("dll-before-main", g_dll_before_main ? "1" : "0");
    line("dll-in-main", ::GetModuleHandleW(DLL_NAME) != nullptr ? "1" : "0");
    line("cmdline-hex", hex(utf8(::GetCommandLineW())));
    for (int i = 1; i < argc; ++i) {
        line("arg-hex", hex(utf8(argv[i])));
    }
    wchar_t folder[MAX_PATH * 2];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 2, folder);
    line("cwd-hex", hex(utf8(std::wstring(folder, length))));
    line("gate-all", environment(L"DNSGATE_GATE_ALL"));
    line("gate-reverse", environment(L"DNSGATE_GATE_REVERSE"));
    line("serve-stale", environment(L"DNSGATE_SERVE_STALE"));
    line("live-state", environment(L"DNSGATE_LIVE_STATE"));
    line("share-streak", environment(L"DNSGATE_SHARE_STREAK"));
}

BOOL WINAPI on_ctrl_c(DWORD event) noexcept {
    if (event != CTRL_C_EVENT) {
        return FALSE;
    }
    line("ctrl-c", "reached the program");
    // Long enough that a launcher killed by the same event would be gone first.
    ::Sleep(500);
    ::ExitProcess(CTRL_C_EXIT);
}

int raise_ctrl_c() {
    ::SetConsoleCtrlHandler(on_ctrl_c, TRUE);
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        line("ctrl-c", "cannot raise: error " + std::to_string(::GetLastError()));
        return 1;
    }
    ::Sleep(10000);
    line("ctrl-c", "never arrived");
    return 1;
}

int count_others(const std::wstring& name) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        line("found", "error");
        return 1;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int found = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != ::GetCurrentProcessId() &&
            ::lstrcmpiW(entry.szExeFile, name.c_str()) == 0) {
            ++found;
        }
    }
    ::CloseHandle(snapshot);
    line("found", std::to_string(found));
    return 0;
}

BOOL WINAPI ignore_ctrl_c(DWORD event) noexcept {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// With a console of its own, the children run attached to a console even where the tests
// start the probe without one; their standard handles stay the probe's.
int spawn(const std::wstring& command, bool own_console) {
    test_support::SChildStart how;
    how.inheritHandles = true;
    if (own_console) {
        how.standardHandles = true;
        how.input = ::GetStdHandle(STD_INPUT_HANDLE);
        how.output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        how.error = ::GetStdHandle(STD_ERROR_HANDLE);
        ::FreeConsole();
        if (!::AllocConsole()) {
            line("spawn", "no console: error " + std::to_string(::GetLastError()));
            return 1;
        }
        ::SetConsoleCtrlHandler(ignore_ctrl_c, TRUE);
    }
    test_support::CChildProcess child;
    if (!child.Start(command, how)) {
        line("spawn", "error " + std::to_string(::GetLastError()));
        return 1;
    }
    line("child-exit", std::to_string(child.Wait(INFINITE)));
    return 0;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix, std::wstring* rest) {
    const std::wstring p = prefix;
    if (text.compare(0, p.size(), p) != 0) {
        return false;
    }
    *rest = text.substr(p.size());
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"echo";
    std::wstring value;
    if (starts_with(command, L"message:", &value)) {
        wchar_t text[512] = {};
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)), 0, text, 512,
                         nullptr);
        line("message-hex", hex(utf8(text)));
        return 0;
    }
    if (starts_with(command, L"find:", &value)) {
        return count_others(value);
    }
    if (starts_with(command, L"spawn-hex:", &value)) {
        return spawn(from_hex(value), false);
    }
    if (starts_with(command, L"console-spawn-hex:", &value)) {
        return spawn(from_hex(value), true);
    }
    report(argc, argv);
    if (command == L"ctrl-c") {
        return raise_ctrl_c();
    }
    if (command == L"stdin") {
        char input[256] = {};
        if (std::fgets(input, sizeof input, stdin) == nullptr) {
            line("stdin", "(none)");
        } else {
            line("stdin-hex", hex(input));
        }
        return 0;
    }
    if (starts_with(command, L"sleep:", &value)) {
        line("sleeping", "yes");
        ::Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
        return 0;
    }
    if (starts_with(command, L"exit:", &value)) {
        return static_cast<int>(std::wcstoul(value.c_str(), nullptr, 10));
    }
    return 0;
}
