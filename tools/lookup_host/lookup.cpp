// lookup.exe: a host program that resolves names from several threads, the way an application
// of the suite does, optionally with dnsgate.dll loaded into it. It knows nothing of the gate's
// insides: it loads the DLL by path and calls gethostbyname through its ordinary import.

#include "dnsgate_version.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set as the thread's last error before each lookup. The real function overwrites it when it
// fails; the gate never touches it when it refuses. 0x20000000 marks an application-defined
// code, so no system component reports it.
constexpr DWORD REFUSAL_SENTINEL = 0x20000D15;

constexpr int EXIT_BAD_OPTIONS = 2;
constexpr int EXIT_GATE_NOT_LOADED = 3;
constexpr int EXIT_SOCKETS_UNAVAILABLE = 4;

const char USAGE[] =
    "usage: lookup.exe [options] NAME...\n"
    "Resolves each NAME with gethostbyname from several threads and reports every lookup.\n"
    "\n"
    "  --gate PATH     load this DLL (dnsgate.dll) with LoadLibraryW before the first lookup\n"
    "  --threads N     number of resolving threads (default 1, at most 64)\n"
    "  --count C       lookups per thread (default 1)\n"
    "  --duration S    instead of a count: keep starting lookups for S seconds\n"
    "  --every MS      start a thread's lookups MS ms apart, or at once when the previous\n"
    "                  one took longer; without it a thread calls again as soon as it can\n"
    "  --stagger MS    thread i starts i*MS ms after the first\n"
    "  --quiet         print the summary only\n"
    "  --version       print the version and exit\n"
    "\n"
    "Thread i resolves the names in turn, starting with NAME number i. In a name, {t} stands\n"
    "for the thread's number and {k} for the thread's lookup number (from 0), so every lookup\n"
    "can ask for a name of its own.\n"
    "\n"
    "Outcome of a lookup: the first address of the host entry; \"error N\" when gethostbyname\n"
    "returned null and set the Windows Sockets error N; \"refused\" when it returned null and\n"
    "left the thread's last error at the value set before the call (0x20000D15). The gate\n"
    "refuses that way: it never sets an error code of its own.\n"
    "\n"
    "The last line is the summary as key=value pairs: lookups, answered, failed, refused,\n"
    "median_ms, p99_ms, max_ms (latencies) and blocked_ms (thread-time spent in lookups),\n"
    "and the same four in microseconds (median_us, p99_us, max_us, blocked_us).\n";

struct options {
    std::wstring gate_path;
    int threads = 1;
    long count = 1;
    long duration_ms = -1;
    long every_ms = -1;
    long stagger_ms = 0;
    bool quiet = false;
    std::vector<std::string> names;
};

enum class outcome { answered, failed, refused };

struct lookup_record {
    int thread = 0;
    long sequence = 0;
    outcome result = outcome::failed;
    DWORD error = 0;
    std::uint64_t elapsed_us = 0;
};

// FreeLibrary on the way out, so a run also exercises the DLL's unload.
class loaded_module {
public:
    explicit loaded_module(HMODULE module) noexcept : m_module(module) {}
    ~loaded_module() {
        if (m_module != nullptr) {
            ::FreeLibrary(m_module);
        }
    }
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;
    explicit operator bool() const noexcept { return m_module != nullptr; }

private:
    HMODULE m_module;
};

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
};

bool parse_number(const char* text, long low, long high, long* value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

std::wstring widen(const char* text) {
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), needed);
    wide.resize(static_cast<size_t>(needed - 1));
    return wide;
}

// Returns an empty string when the options are usable, "help" for --help, "version" for
// --version, else the complaint.
std::string parse_options(int argc, char** argv, options* parsed) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        auto wants_value = [&](long low, long high) {
            if (!parse_number(value, low, high, &number)) {
                return false;
            }
            ++i;
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            return "help";
        } else if (arg == "--version") {
            return "version";
        } else if (arg == "--gate") {
            if (value == nullptr || *value == '\0') {
                return "--gate needs the path of the DLL";
            }
            parsed->gate_path = widen(value);
            ++i;
        } else if (arg == "--threads") {
            if (!wants_value(1, 64)) {
                return "--threads needs a number from 1 to 64";
            }
            parsed->threads = static_cast<int>(number);
        } else if (arg == "--count") {
            if (!wants_value(1, 1000000)) {
                return "--count needs a number from 1 to 1000000";
            }
            parsed->count = number;
        } else if (arg == "--duration") {
            if (!wants_value(1, 86400)) {
                return "--duration needs a number of seconds from 1 to 86400";
            }
            parsed->duration_ms = number * 1000;
        } else if (arg == "--every") {
            if (!wants_value(1, 3600000)) {
                return "--every needs a number of milliseconds from 1 to 3600000";
            }
            parsed->every_ms = number;
        } else if (arg == "--stagger") {
            if (!wants_value(0, 3600000)) {
                return "--stagger needs a number of milliseconds from 0 to 3600000";
            }
            parsed->stagger_ms = number;
        } else if (arg == "--quiet") {
            parsed->quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else {
            parsed->names.push_back(arg);
        }
    }
    if (parsed->names.empty()) {
        return "no name to resolve";
    }
    return {};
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
    explicit lookup_run(const options& settings) : m_settings(settings) {}

    void run() {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(m_settings.threads));
        for (int t = 0; t < m_settings.threads; ++t) {
            threads.emplace_back([this, t] { resolve_loop(t); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    void print_summary() const {
        long answered = 0;
        long failed = 0;
        long refused = 0;
        std::uint64_t blocked_us = 0;
        std::vector<std::uint64_t> latencies;
        latencies.reserve(m_records.size());
        for (const lookup_record& record : m_records) {
            answered += record.result == outcome::answered;
            failed += record.result == outcome::failed;
            refused += record.result == outcome::refused;
            blocked_us += record.elapsed_us;
            latencies.push_back(record.elapsed_us);
        }
        std::sort(latencies.begin(), latencies.end());
        // Nearest rank: the smallest latency that at least that share of lookups stayed within.
        auto percentile = [&](unsigned share) -> std::uint64_t {
            if (latencies.empty()) {
                return 0;
            }
            size_t rank = (latencies.size() * share + 99) / 100;
            rank = std::max<size_t>(rank, 1);
            return latencies[rank - 1];
        };
        const std::uint64_t median = percentile(50);
        const std::uint64_t p99 = percentile(99);
        const std::uint64_t maximum = latencies.empty() ? 0 : latencies.back();
        auto ms = [](std::uint64_t us) {
            return static_cast<unsigned long long>((us + 500) / 1000);
        };
        std::printf("%lu lookups: %ld answered, %ld failed, %ld refused\n",
                    static_cast<unsigned long>(m_records.size()), answered, failed, refused);
        std::printf("latency median %llu ms, 99th percentile %llu ms, max %llu ms\n", ms(median),
                    ms(p99), ms(maximum));
        std::printf("thread-time blocked in gethostbyname: %.1f s\n",
                    static_cast<double>(blocked_us) / 1e6);
        std::printf(
            "summary lookups=%lu answered=%ld failed=%ld refused=%ld median_ms=%llu p99_ms=%llu "
            "max_ms=%llu blocked_ms=%llu median_us=%llu p99_us=%llu max_us=%llu blocked_us=%llu\n",
            static_cast<unsigned long>(m_records.size()), answered, failed, refused, ms(median),
            ms(p99), ms(maximum), ms(blocked_us), static_cast<unsigned long long>(median),
            static_cast<unsigned long long>(p99), static_cast<unsigned long long>(maximum),
            static_cast<unsigned long long>(blocked_us));
        std::fflush(stdout);
    }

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

    void resolve_loop(int thread) {
        const size_t name_count = m_settings.names.size();
        double next_start = static_cast<double>(m_settings.stagger_ms) * thread / 1000.0;
        for (long k = 0; more_to_do(k, next_start); ++k) {
            sleep_until(m_clock, next_start);
            const std::string name = expand_name(
                m_settings
                    .names[(static_cast<size_t>(thread) + static_cast<size_t>(k)) % name_count],
                thread, k);
            const double started = m_clock.seconds();
            ::WSASetLastError(static_cast<int>(REFUSAL_SENTINEL));
            const hostent* entry = ::gethostbyname(name.c_str());
            const DWORD error = static_cast<DWORD>(::WSAGetLastError());
            const double ended = m_clock.seconds();

            lookup_record record;
            record.thread = thread;
            record.sequence = k;
            record.elapsed_us = static_cast<std::uint64_t>((ended - started) * 1e6 + 0.5);
            char outcome_text[64];
            if (entry != nullptr) {
                record.result = outcome::answered;
                if (entry->h_addrtype == AF_INET && entry->h_length == 4 &&
                    entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
                    const auto* bytes =
                        reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
                    std::snprintf(outcome_text, sizeof outcome_text, "%u.%u.%u.%u", bytes[0],
                                  bytes[1], bytes[2], bytes[3]);
                } else {
                    std::snprintf(outcome_text, sizeof outcome_text, "answered");
                }
            } else if (error == REFUSAL_SENTINEL) {
                record.result = outcome::refused;
                std::snprintf(outcome_text, sizeof outcome_text, "refused");
            } else {
                record.result = outcome::failed;
                record.error = error;
                std::snprintf(outcome_text, sizeof outcome_text, "error %lu",
                              static_cast<unsigned long>(error));
            }

            {
                std::lock_guard<std::mutex> hold(m_output_lock);
                m_records.push_back(record);
                if (!m_settings.quiet) {
                    std::printf("%+9.3fs  thread %d  %s  %s  %lu ms\n", started, thread,
                                name.c_str(), outcome_text,
                                static_cast<unsigned long>((record.elapsed_us + 500) / 1000));
                    std::fflush(stdout);
                }
            }

            const double scheduled =
                m_settings.every_ms > 0
                    ? started + static_cast<double>(m_settings.every_ms) / 1000.0
                    : ended;
            next_start = std::max(scheduled, ended);
        }
    }

    const options& m_settings;
    stopwatch m_clock;
    std::mutex m_output_lock;
    std::vector<lookup_record> m_records;
};

}  // namespace

int main(int argc, char** argv) {
    options settings;
    const std::string complaint = parse_options(argc, argv, &settings);
    if (complaint == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (complaint == "version") {
        std::printf("lookup.exe (dnsgate) %s\n", DNSGATE_VERSION);
        return 0;
    }
    if (!complaint.empty()) {
        std::fprintf(stderr, "lookup.exe: %s\n\n%s", complaint.c_str(), USAGE);
        return EXIT_BAD_OPTIONS;
    }

    sockets_session sockets;
    if (!sockets.started()) {
        std::fprintf(stderr, "lookup.exe: WSAStartup failed with %d\n", ::WSAGetLastError());
        return EXIT_SOCKETS_UNAVAILABLE;
    }

    loaded_module gate(settings.gate_path.empty() ? nullptr
                                                  : ::LoadLibraryW(settings.gate_path.c_str()));
    if (!settings.gate_path.empty() && !gate) {
        const DWORD error = ::GetLastError();
        std::fprintf(stderr, "lookup.exe: cannot load %ls (error %lu)\n",
                     settings.gate_path.c_str(), static_cast<unsigned long>(error));
        return EXIT_GATE_NOT_LOADED;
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
    std::printf("lookup.exe: %d thread(s), %s, %s, gate %s\n", settings.threads, pace, extent,
                settings.gate_path.empty() ? "not loaded" : "loaded");
    std::fflush(stdout);

    lookup_run run(settings);
    run.run();
    run.print_summary();
    return 0;
}
