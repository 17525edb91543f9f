// lookup.exe: a host program that resolves names from several threads, the way an application
// of the suite does, optionally with dnsgate.dll loaded into it. It knows nothing of the gate's
// insides: it loads the DLL by path (or finds it loaded by another, the launcher) and calls
// gethostbyname through its ordinary import.

#include "lookup_options.h"
#include "lookup_report.h"
#include "options/tool_options.h"
#include "utils/Handle.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Not declared by the headers for the Windows version the build targets.
extern "C" __declspec(dllimport) INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped);

namespace lookup_host {
namespace {

// Set by the build: this program's file name (lookup64.exe in the 64-bit build), and the name
// of the DLL of its width.
constexpr char OWN_NAME[] = LOOKUP_FILE_NAME;
constexpr wchar_t GATE_DLL_NAME[] = DNSGATE_DLL_NAME;

// Set as the thread's last error before each lookup. The real function overwrites it when it
// fails; the gate never touches it when it refuses. 0x20000000 marks an application-defined
// code, so no system component reports it.
constexpr DWORD REFUSAL_SENTINEL = 0x20000D15;

#ifdef _WIN64
constexpr WORD OWN_MACHINE = IMAGE_FILE_MACHINE_AMD64;
constexpr char OWN_BITS[] = "64-bit";
#else
constexpr WORD OWN_MACHINE = IMAGE_FILE_MACHINE_I386;
constexpr char OWN_BITS[] = "32-bit";
#endif

// The system's text for an error code, without its line end.
std::string system_message(DWORD code) {
    char text[512] = "";
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", static_cast<unsigned long>(code));
    return message.empty() ? std::string(number) : message + " (" + number + ")";
}

std::string narrow(const std::wstring& text) {
    const int needed =
        ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string bytes(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, bytes.data(), needed, nullptr, nullptr);
    bytes.resize(static_cast<size_t>(needed - 1));
    return bytes;
}

bool read_at(HANDLE file, LONG offset, void* buffer, DWORD size) {
    DWORD got = 0;
    return ::SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           ::ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

// Empty when the file looks like a DLL that this program can load, else why not. The loader
// would say only "bad image" or "not a valid application", or worse, run a program's entry.
std::string check_gate_file(const std::wstring& path) {
    const std::string shown = narrow(path);
    const utils::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    if (!file) {
        return "cannot load " + shown + ": " + system_message(::GetLastError());
    }
    IMAGE_DOS_HEADER dos{};
    DWORD signature = 0;
    IMAGE_FILE_HEADER image{};
    if (!read_at(file.get(), 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew <= 0 || !read_at(file.get(), dos.e_lfanew, &signature, sizeof signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !read_at(file.get(), dos.e_lfanew + static_cast<LONG>(sizeof signature), &image,
                 sizeof image)) {
        return "cannot load " + shown + ": it is not a Windows DLL";
    }
    if ((image.Characteristics & IMAGE_FILE_DLL) == 0) {
        return "cannot load " + shown + ": it is a program, not a DLL";
    }
    if (image.Machine != OWN_MACHINE) {
        char machine[120];
        std::snprintf(machine, sizeof machine,
                      ": it is a DLL for another processor (machine 0x%04x) and this lookup.exe is "
                      "%s",
                      image.Machine, OWN_BITS);
        return "cannot load " + shown + machine;
    }
    return {};
}

// The full path of the gate in this process: the module loaded from --gate, or else the DLL of
// this program's width, whoever loaded it (the launcher does, before the program runs). Empty
// when neither is loaded.
std::wstring loaded_gate_path(HMODULE given) {
    const HMODULE gate = given != nullptr ? given : ::GetModuleHandleW(GATE_DLL_NAME);
    if (gate == nullptr) {
        return {};
    }
    std::wstring path(1024, L'\0');
    const DWORD length = ::GetModuleFileNameW(gate, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path.empty() ? std::wstring(GATE_DLL_NAME) : path;
}

// FreeLibrary on the way out, so a run also exercises the DLL's unload.
struct loaded_module_traits {
    using Type = HMODULE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type module) noexcept { ::FreeLibrary(module); }
};
using loaded_module = utils::CUniqueResource<loaded_module_traits>;

class sockets_session {
public:
    sockets_session() noexcept {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~sockets_session() {
        if (m_started) {
            ::WSACleanup();
        }
    }
    sockets_session(const sockets_session&) = delete;
    sockets_session& operator=(const sockets_session&) = delete;
    bool started() const noexcept { return m_started; }

private:
    bool m_started = false;
};

// Elapsed time from one process-wide origin, precise enough for a 100 ms refusal.
class stopwatch {
public:
    stopwatch() noexcept {
        ::QueryPerformanceFrequency(&m_frequency);
        ::QueryPerformanceCounter(&m_origin);
        ::GetLocalTime(&m_origin_local);
    }
    // The local date and time of the origin, to set the run beside other programs' clocks.
    std::string origin_local() const {
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", m_origin_local.wYear,
                      m_origin_local.wMonth, m_origin_local.wDay, m_origin_local.wHour,
                      m_origin_local.wMinute, m_origin_local.wSecond, m_origin_local.wMilliseconds);
        return text;
    }
    double seconds() const noexcept {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart - m_origin.QuadPart) /
               static_cast<double>(m_frequency.QuadPart);
    }

private:
    LARGE_INTEGER m_frequency{};
    LARGE_INTEGER m_origin{};
    SYSTEMTIME m_origin_local{};
};

std::string dotted(const unsigned char* bytes) {
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return address;
}

// The first IPv4 address of a getaddrinfo-family result.
template <class Info>
std::string first_ipv4(const Info* info) {
    for (; info != nullptr; info = reinterpret_cast<const Info*>(info->ai_next)) {
        if (info->ai_family == AF_INET && info->ai_addr != nullptr) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
            return dotted(reinterpret_cast<const unsigned char*>(&in->sin_addr));
        }
    }
    return {};
}

// Calls one of the hostent entries (gethostbyname, gethostbyaddr) and fills in its outcome:
// answered when it returns an entry; refused when it returns none and the last error is
// still the sentinel, which the real function would have overwritten; else failed, with the
// error. The entry, or null.
template <class Call>
const hostent* call_hostent_entry(Call call, lookup_record* record) {
    ::WSASetLastError(static_cast<int>(REFUSAL_SENTINEL));
    const hostent* entry = call();
    const DWORD error = static_cast<DWORD>(::WSAGetLastError());
    if (entry != nullptr) {
        record->result = outcome::answered;
    } else if (error == REFUSAL_SENTINEL) {
        record->result = outcome::refused;
    } else {
        record->result = outcome::failed;
        record->error = error;
    }
    return entry;
}

std::wstring widen_ascii(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The name of an address, through one of the reverse entries. The outcome reads as a
// forward lookup's, with the name (or the numeric form getnameinfo gives without a name) in
// place of the address.
void resolve_reverse(lookup_api api, const std::string& text, lookup_record* record) {
    sockaddr_storage address{};
    INT length = sizeof address;
    std::string writable = text;
    if (::WSAStringToAddressA(writable.data(), AF_INET, nullptr,
                              reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        length = sizeof address;
        if (::WSAStringToAddressA(writable.data(), AF_INET6, nullptr,
                                  reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            record->result = outcome::failed;
            record->error = static_cast<DWORD>(::WSAGetLastError());
            return;
        }
    }
    const auto* socket_address = reinterpret_cast<const sockaddr*>(&address);
    if (api == lookup_api::gethostbyaddr) {
        const bool v4 = address.ss_family == AF_INET;
        const char* bytes =
            v4 ? reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
               : reinterpret_cast<const char*>(
                     &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
        const hostent* entry = call_hostent_entry(
            [&] { return ::gethostbyaddr(bytes, v4 ? 4 : 16, address.ss_family); }, record);
        if (entry != nullptr && entry->h_name != nullptr) {
            record->address = entry->h_name;
        }
        return;
    }
    const bool required =
        api == lookup_api::getnameinfo_namereqd || api == lookup_api::GetNameInfoW_namereqd;
    const INT flags = required ? NI_NAMEREQD : 0;
    INT code = 0;
    if (api == lookup_api::getnameinfo || api == lookup_api::getnameinfo_namereqd) {
        char host[NI_MAXHOST] = {};
        code = ::getnameinfo(socket_address, length, host, sizeof host, nullptr, 0, flags);
        record->address = host;
    } else {
        wchar_t host[NI_MAXHOST] = {};
        code = ::GetNameInfoW(socket_address, length, host, NI_MAXHOST, nullptr, 0, flags);
        for (const wchar_t* c = host; *c != L'\0'; ++c) {
            record->address += *c < 0x80 ? static_cast<char>(*c) : '?';
        }
    }
    if (code == 0) {
        record->result = outcome::answered;
    } else {
        record->address.clear();
        record->result = outcome::failed;
        record->error = static_cast<DWORD>(code);
    }
}

// Fills in the outcome of one lookup through the chosen entry.
void resolve_once(lookup_api api, const std::string& name, lookup_record* record) {
    if (is_reverse(api)) {
        resolve_reverse(api, name, record);
        return;
    }
    if (api == lookup_api::gethostbyname) {
        const hostent* entry =
            call_hostent_entry([&] { return ::gethostbyname(name.c_str()); }, record);
        if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
            entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
            record->address = dotted(reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]));
        }
        return;
    }
    INT code = 0;
    std::string address;
    if (api == lookup_api::getaddrinfo) {
        ADDRINFOA hints{};
        hints.ai_family = AF_INET;
        PADDRINFOA result = nullptr;
        code = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
        address = first_ipv4(result);
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
    } else if (api == lookup_api::GetAddrInfoW) {
        ADDRINFOW hints{};
        hints.ai_family = AF_INET;
        PADDRINFOW result = nullptr;
        code = ::GetAddrInfoW(widen_ascii(name).c_str(), nullptr, &hints, &result);
        address = first_ipv4(result);
        if (result != nullptr) {
            ::FreeAddrInfoW(result);
        }
    } else {
        ADDRINFOEXW hints{};
        hints.ai_family = AF_INET;
        PADDRINFOEXW result = nullptr;
        const std::wstring wide = widen_ascii(name);
        if (api == lookup_api::GetAddrInfoExW) {
            code = ::GetAddrInfoExW(wide.c_str(), nullptr, NS_ALL, nullptr, &hints, &result,
                                    nullptr, nullptr, nullptr, nullptr);
        } else {
            const utils::CHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            OVERLAPPED overlapped{};
            overlapped.hEvent = event.get();
            HANDLE cancel = nullptr;
            code = ::GetAddrInfoExW(wide.c_str(), nullptr, NS_ALL, nullptr, &hints, &result,
                                    nullptr, &overlapped, nullptr, &cancel);
            if (code == WSA_IO_PENDING) {
                ::WaitForSingleObject(overlapped.hEvent, INFINITE);
                code = ::GetAddrInfoExOverlappedResult(&overlapped);
            }
        }
        address = first_ipv4(result);
        if (result != nullptr) {
            ::FreeAddrInfoExW(result);
        }
    }
    if (code == 0) {
        record->result = outcome::answered;
        record->address = address;
    } else {
        record->result = outcome::failed;
        record->error = static_cast<DWORD>(code);
    }
}

// The lookup entries --check looks at, and their first bytes, from the entry on: what the
// kit writes there (a jmp rel32, or a hot-patch entry's two bytes) is among them, and the
// padding before a hot-patch entry, which keeps its jump after a removal, is not.
constexpr const char* CHECKED_ENTRIES[] = {"gethostbyname",  "getaddrinfo",   "GetAddrInfoW",
                                           "GetAddrInfoExW", "gethostbyaddr", "getnameinfo",
                                           "GetNameInfoW"};
constexpr size_t CHECKED_BYTES = 16;

struct entry_bytes {
    const unsigned char* entry = nullptr;
    unsigned char bytes[CHECKED_BYTES] = {};
};

std::vector<entry_bytes> read_entries() {
    std::vector<entry_bytes> entries;
    const HMODULE winsock = ::GetModuleHandleW(L"ws2_32.dll");
    for (const char* name : CHECKED_ENTRIES) {
        entry_bytes read;
        read.entry = winsock == nullptr
                         ? nullptr
                         : reinterpret_cast<const unsigned char*>(
                               reinterpret_cast<void*>(::GetProcAddress(winsock, name)));
        if (read.entry != nullptr) {
            std::memcpy(read.bytes, read.entry, CHECKED_BYTES);
        }
        entries.push_back(read);
    }
    return entries;
}

void print_check(const std::vector<entry_bytes>& before, std::FILE* out) {
    const std::vector<entry_bytes> after = read_entries();
    for (size_t i = 0; i < before.size(); ++i) {
        const char* state = "not found";
        if (before[i].entry != nullptr) {
            state = std::memcmp(before[i].bytes, after[i].bytes, CHECKED_BYTES) == 0
                        ? "unchanged (not gated)"
                        : "patched (gated when the setting allows)";
        }
        std::fprintf(out, "lookup.exe: check: %s %s\n", CHECKED_ENTRIES[i], state);
    }
    std::fflush(out);
}

std::string expand_name(const std::string& pattern, int thread, long sequence) {
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "{t}") == 0) {
            name += std::to_string(thread);
            i += 2;
        } else if (pattern.compare(i, 3, "{k}") == 0) {
            name += std::to_string(sequence);
            i += 2;
        } else {
            name += pattern[i];
        }
    }
    return name;
}

class lookup_run {
public:
    explicit lookup_run(const options& settings)
        : m_settings(settings),
          m_records_out(stdout),
          m_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_remaining(settings.threads) {
        const long long planned = planned_records(settings);
        m_records.reserve(static_cast<size_t>(planned < 0 ? 1024 : planned));
    }
    lookup_run(const lookup_run&) = delete;
    lookup_run& operator=(const lookup_run&) = delete;

    // Returns true when every thread finished, false when Ctrl+C came first; the threads are
    // then left inside their lookups, for the process to end.
    bool run() {
        if (!m_settings.quiet) {
            std::fputs(records_header(m_settings.format).c_str(), m_records_out);
        }
        for (int t = 0; t < m_settings.threads; ++t) {
            m_threads.emplace_back([this, t] {
                resolve_loop(t);
                if (::InterlockedDecrement(&m_remaining) == 0) {
                    ::SetEvent(m_done.get());
                }
            });
        }
        // Ctrl+C or Ctrl+Break sets the interrupt beside the run's end.
        const HANDLE waits[] = {m_done.get(), tool_options::interrupt_event()};
        const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) {
            return false;
        }
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        return true;
    }

    // After run(): what was done. An interrupted run stops recording here, and a lookup
    // still inside gethostbyname counts as unfinished.
    run_summary finish(bool interrupted) {
        std::lock_guard<std::mutex> hold(m_output_lock);
        m_stopped = true;
        run_summary summary = summarize(m_records, m_in_flight, interrupted);
        summary.origin_local = m_clock.origin_local();
        return summary;
    }

    bool store_was_full() const noexcept { return m_store_full; }

private:
    // With a duration, a lookup is started only if its start time falls inside it.
    bool more_to_do(long done, double next_start_s) const {
        if (m_settings.duration_ms >= 0) {
            const double start_s = std::max(next_start_s, m_clock.seconds());
            return start_s * 1000.0 < static_cast<double>(m_settings.duration_ms);
        }
        return done < m_settings.count;
    }

    static void sleep_until(const stopwatch& clock, double target_s) {
        for (;;) {
            const double left_ms = (target_s - clock.seconds()) * 1000.0;
            if (left_ms <= 0.0) {
                return;
            }
            ::Sleep(static_cast<DWORD>(left_ms) + 1);
        }
    }

    // Counts the lookup in; false when the run is over (stopped, or no room for its record).
    bool begin_lookup() {
        std::lock_guard<std::mutex> hold(m_output_lock);
        if (m_stopped) {
            return false;
        }
        if (m_records.size() + static_cast<size_t>(m_in_flight) >=
            static_cast<size_t>(MAX_RECORDS)) {
            m_store_full = true;
            return false;
        }
        ++m_in_flight;
        return true;
    }

    void end_lookup(const lookup_record& record, const std::string& name) {
        std::lock_guard<std::mutex> hold(m_output_lock);
        if (m_stopped) {
            return;
        }
        --m_in_flight;
        m_records.push_back(record);
        if (!m_settings.quiet) {
            std::fputs(format_record(m_settings.format, record, name).c_str(), m_records_out);
            std::fflush(m_records_out);
        }
    }

    void resolve_loop(int thread) {
        const size_t name_count = m_settings.names.size();
        double next_start = static_cast<double>(m_settings.stagger_ms) * thread / 1000.0;
        for (long k = 0; more_to_do(k, next_start); ++k) {
            sleep_until(m_clock, next_start);
            const std::string name = expand_name(
                m_settings
                    .names[(static_cast<size_t>(thread) + static_cast<size_t>(k)) % name_count],
                thread, k);
            if (!begin_lookup()) {
                return;
            }
            const double started = m_clock.seconds();
            lookup_record record;
            resolve_once(m_settings.apis[static_cast<size_t>(k) % m_settings.apis.size()], name,
                         &record);
            const double ended = m_clock.seconds();

            record.start_s = started;
            record.thread = thread;
            record.sequence = k;
            record.elapsed_us = static_cast<std::uint64_t>((ended - started) * 1e6 + 0.5);
            end_lookup(record, name);

            const double scheduled =
                m_settings.every_ms > 0
                    ? started + static_cast<double>(m_settings.every_ms) / 1000.0
                    : ended;
            next_start = std::max(scheduled, ended);
        }
    }

    const options& m_settings;
    std::FILE* m_records_out;
    stopwatch m_clock;
    // Set by the last thread to finish; closed with the run.
    utils::CHandle m_done;
    volatile LONG m_remaining;
    std::vector<std::thread> m_threads;
    std::mutex m_output_lock;
    std::vector<lookup_record> m_records;
    long m_in_flight = 0;
    bool m_stopped = false;
    bool m_store_full = false;
};

int run_lookups(const options& settings) {
    sockets_session sockets;
    if (!sockets.started()) {
        std::fprintf(stderr, "lookup.exe: Windows Sockets unavailable: %s\n",
                     system_message(static_cast<DWORD>(::WSAGetLastError())).c_str());
        return EXIT_SOCKETS_UNAVAILABLE;
    }

    if (!settings.gate_path.empty()) {
        const std::string complaint = check_gate_file(settings.gate_path);
        if (!complaint.empty()) {
            std::fprintf(stderr, "lookup.exe: %s\n", complaint.c_str());
            return EXIT_GATE_NOT_LOADED;
        }
    }
    const std::vector<entry_bytes> entries_before = read_entries();
    loaded_module gate(settings.gate_path.empty() ? nullptr
                                                  : ::LoadLibraryW(settings.gate_path.c_str()));
    if (!settings.gate_path.empty() && !gate) {
        const DWORD error = ::GetLastError();
        std::fprintf(stderr, "lookup.exe: cannot load %s: %s\n", narrow(settings.gate_path).c_str(),
                     system_message(error).c_str());
        return EXIT_GATE_NOT_LOADED;
    }

    // With a machine-readable format, standard output holds the records only.
    std::FILE* human_out = settings.format == output_format::text ? stdout : stderr;
    if (settings.check) {
        print_check(entries_before, human_out);
        if (settings.names.empty()) {
            return EXIT_ALL_ANSWERED;
        }
    }
    char pace[48] = "back to back";
    if (settings.every_ms > 0) {
        std::snprintf(pace, sizeof pace, "every %ld ms", settings.every_ms);
    }
    char extent[48];
    if (settings.duration_ms >= 0) {
        std::snprintf(extent, sizeof extent, "for %ld s", settings.duration_ms / 1000);
    } else {
        std::snprintf(extent, sizeof extent, "%ld per thread", settings.count);
    }
    std::string apis;
    for (lookup_api api : settings.apis) {
        apis += (apis.empty() ? "" : ",") + std::string(api_name(api));
    }
    const std::wstring gate_in_process = loaded_gate_path(gate.get());
    const std::string gate_state =
        gate_in_process.empty() ? "not loaded" : "loaded (" + narrow(gate_in_process) + ")";
    std::fprintf(human_out, "%s: %d thread(s), %s, %s, %s, gate %s\n", OWN_NAME, settings.threads,
                 pace, extent, apis.c_str(), gate_state.c_str());
    std::fflush(human_out);

    lookup_run run(settings);
    const bool completed = run.run();
    run_summary summary = run.finish(!completed);
    summary.entries = entries_named(settings.apis);
    if (run.store_was_full()) {
        std::fprintf(stderr,
                     "lookup.exe: stopped starting lookups after %lld records, the most "
                     "a run keeps\n",
                     MAX_RECORDS);
    }
    print_summary(settings.format, summary, human_out, stdout);
    if (!completed) {
        // The threads still inside gethostbyname cannot be waited for. End at once, without
        // running the destructors of what they use or detaching DLLs (the gate among them)
        // from under them; everything printed is flushed already. (Under Wine, a process
        // that is slow to end after ExitProcess is killed by a signal and loses its status.)
        ::TerminateProcess(::GetCurrentProcess(), EXIT_INTERRUPTED);
    }
    return summary.answered == static_cast<long>(summary.lookups) ? EXIT_ALL_ANSWERED
                                                                  : EXIT_SOME_NOT_ANSWERED;
}

}  // namespace
}  // namespace lookup_host

int main(int argc, char** argv) {
    using namespace lookup_host;
    constexpr const char* TOOL_NAME = OWN_NAME;
    options settings;
    std::string complaint;
    const parse_outcome outcome = parse_options(argc, argv, &settings, &complaint);
    if (const auto early = tool_options::finish_early(
            outcome, tool_options::own_file_name(TOOL_NAME), USAGE, EXIT_ALL_ANSWERED, complaint)) {
        return *early;
    }
    tool_options::interrupt_event();
    try {
        return run_lookups(settings);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "lookup.exe: out of memory for this run's records\n");
        return EXIT_BAD_USAGE;
    }
}
