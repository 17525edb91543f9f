#include "live_stat/stat_format.h"

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cwchar>
#include <ctime>

namespace live_stat {
namespace {

using live_state::COUNTER_COUNT;
using live_state::ENTRY_COUNT;
using live_state::ENTRY_NAMES;

std::string number(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    return text;
}

std::string version_text(const process_state& state) {
    return std::to_string(state.dll_version[0]) + "." + std::to_string(state.dll_version[1]) + "." +
           std::to_string(state.dll_version[2]);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

// A control character: C0, DEL or C1. None of the section's text reaches the output as one,
// since that goes to a terminal or a program that reads lines.
bool is_control(wchar_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A section's text as the text formats and CSV show it: each control character as '?', as
// logview shows a record's.
std::string printable(const std::wstring& text) {
    std::wstring shown = text;
    for (wchar_t& c : shown) {
        if (is_control(c)) {
            c = L'?';
        }
    }
    return utf8(shown);
}

// A section's text as a JSON string: every control character escaped.
std::string json_text(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            escaped += L'\\';
            escaped += c;
        } else if (is_control(c)) {
            wchar_t escape[8];
            std::swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
            escaped += escape;
        } else {
            escaped += c;
        }
    }
    return "\"" + utf8(escaped) + "\"";
}

// A section's text as a label value of the exposition format: backslash, double quote and
// newline escaped as its rules say; any other control character as '?'.
std::string label_value(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') {
            escaped += L'\\';
            escaped += c;
        } else if (c == L'\n') {
            escaped += L"\\n";
        } else {
            escaped += is_control(c) ? L'?' : c;
        }
    }
    return utf8(escaped);
}

// The settings in force that the section names, each with the origin of its value when
// `with_origins` and a source other than the default made it: "gate_all=on(environment)".
std::string settings_text(const process_state& state, bool with_origins = false) {
    struct shown {
        live_state::ESetting id;
        std::string value;
        bool known;
    };
    const shown settings[] = {
        {live_state::SETTING_GATE_ALL_LOOKUPS, state.gate_all ? "on" : "off", true},
        {live_state::SETTING_GATE_REVERSE_LOOKUPS, state.gate_reverse ? "on" : "off",
         state.has_extension},
        {live_state::SETTING_SERVE_STALE_SECONDS,
         state.serve_stale_seconds == 0 ? std::string("off")
                                        : std::to_string(state.serve_stale_seconds) + "s",
         true},
        {live_state::SETTING_SHARE_STREAK, state.share_streak ? "on" : "off", state.has_extension},
        // On, or there would be no section; worth naming only where a source made it so.
        {live_state::SETTING_PUBLISH_LIVE_STATE, "on", false},
    };
    std::string out;
    for (const shown& setting : settings) {
        const bool from_source = with_origins && setting.id < state.origin_count &&
                                 state.origins[setting.id] != live_state::ORIGIN_DEFAULT;
        if (!setting.known && !from_source) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += std::string(live_state::SETTING_NAMES[setting.id]) + "=" + setting.value;
        if (from_source) {
            out += std::string("(") + live_state::ORIGIN_NAMES[state.origins[setting.id]] + ")";
        }
    }
    return out;
}

// "gate_all=machine ..." or, as JSON, {"gate_all":"machine",...}; empty when the section's
// format does not say.
std::string origins_text(const process_state& state, bool json) {
    if (!state.has_origins()) {
        return "";
    }
    std::string out = json ? "{" : "";
    for (std::uint32_t id = 0; id < state.origin_count; ++id) {
        if (id > 0) {
            out += json ? "," : " ";
        }
        const char* name = live_state::SETTING_NAMES[id];
        const char* origin = live_state::ORIGIN_NAMES[state.origins[id]];
        out += json ? "\"" + std::string(name) + "\":\"" + origin + "\""
                    : std::string(name) + "=" + origin;
    }
    return json ? out + "}" : out;
}

std::string settings_json(const process_state& state) {
    std::string out = std::string("{\"gate_all\":") + (state.gate_all ? "true" : "false") +
                      ",\"serve_stale_seconds\":" + std::to_string(state.serve_stale_seconds);
    if (state.has_extension) {
        out += std::string(",\"gate_reverse\":") + (state.gate_reverse ? "true" : "false") +
               ",\"share_streak\":" + (state.share_streak ? "true" : "false");
    }
    if (state.has_origins()) {
        out += ",\"origins\":" + origins_text(state, true);
    }
    return out + "}";
}

// The keys that jsonl and csv share, in their order, as (key, JSON value, CSV value). An empty
// JSON value leaves the key out of jsonl: csv has a column for it whatever the format, empty
// where the section does not say.
struct key_value {
    const char* key;
    std::string json;
    std::string csv;
};

// The reverse gate's state and level, for jsonl and csv; empty where the format has none.
std::string reverse_json(const process_state& state) {
    if (!state.has_extension) {
        return "";
    }
    if (!state.gate_reverse) {
        return "{\"state\":\"off\"}";
    }
    return std::string("{\"state\":") + json_string(state_name(state.reverse.state)) +
           ",\"fail_level\":" + std::to_string(state.reverse.fail_level) + "}";
}

// "off" when reverse lookups are not gated.
const char* reverse_state_name(const process_state& state) {
    return state.gate_reverse ? state_name(state.reverse.state) : "off";
}

std::vector<key_value> summary_keys(const process_state& state) {
    const live_state::CSums sums = state.sums();
    const std::string program = printable(state.program());
    auto count = [](std::uint64_t value) { return key_value{"", number(value), number(value)}; };
    std::vector<key_value> keys = {
        {"pid", std::to_string(state.pid), std::to_string(state.pid)},
        {"program", json_text(state.program()), csv_field(program)},
        {"width", std::to_string(state.width), std::to_string(state.width)},
        {"version", json_string(version_text(state)), version_text(state)},
        {"state", json_string(state_name(state.state)), state_name(state.state)},
        {"fail_level", std::to_string(state.fail_level), std::to_string(state.fail_level)},
        count(state.in_flight()),
        count(sums.lookups),
        count(sums.passed),
        count(sums.refused),
        count(state.total(live_state::SERVED_STALE)),
        count(state.total(live_state::FAILED_SLOWLY)),
        count(state.total(live_state::PROBES)),
        {"settings", settings_json(state), csv_field(settings_text(state))},
        // The origins are inside jsonl's settings.
        {"origins", "", csv_field(origins_text(state, false))},
    };
    const char* names[] = {"in_flight", "lookups",       "passed", "refused",
                           "stale",     "slow_failures", "probes"};
    for (int i = 0; i < 7; ++i) {
        keys[6 + i].key = names[i];
    }
    const bool ext = state.has_extension;
    keys.push_back({"shared", ext ? (state.shared ? "true" : "false") : "",
                    ext ? (state.shared ? "true" : "false") : ""});
    keys.push_back({"refused_shared", ext ? number(state.total_shared_refusals()) : "",
                    ext ? number(state.total_shared_refusals()) : ""});
    keys.push_back({"reverse", reverse_json(state), ""});
    keys.push_back({"reverse_state", "", ext ? reverse_state_name(state) : ""});
    keys.push_back({"reverse_fail_level", "",
                    ext && state.gate_reverse ? std::to_string(state.reverse.fail_level) : ""});
    return keys;
}

std::string seconds_from(std::uint64_t tick, std::uint64_t now);

std::string entry_json(const process_state& state, live_state::EEntry entry) {
    const std::uint64_t(&counters)[COUNTER_COUNT] = state.counters[entry];
    const live_state::CSums sums = live_state::Sum(counters);
    std::string out = "{\"lookups\":" + number(sums.lookups) +
                      ",\"passed\":" + number(sums.passed) + ",\"failed\":" + number(sums.failed) +
                      ",\"refused\":" + number(sums.refused);
    for (std::uint32_t c = 0; c < COUNTER_COUNT; ++c) {
        out += ",\"";
        out += live_state::COUNTER_NAMES[c];
        out += "\":" + number(counters[c]);
    }
    if (state.has_extension) {
        out += ",\"refused_shared\":" + number(state.shared_refusals[entry]);
    }
    return out + "}";
}

// One gate's state for the full text: "normal", or "refusing since 2.0 s ago, fail level 1,
// window ends in 14.0 s, last slow failure 2.0 s ago".
std::string gate_text(const shown_gate& gate, std::uint64_t read_tick) {
    std::string out = state_name(gate.state);
    if (gate.state == shown_state::busy) {
        return out;
    }
    if (gate.since_tick != 0) {
        out += " since " + seconds_from(gate.since_tick, read_tick);
    }
    out += ", fail level " + std::to_string(gate.fail_level);
    if (gate.state == shown_state::refusing) {
        out += ", window ends " + seconds_from(gate.window_end_tick, read_tick);
    }
    if (gate.last_slow_fail_tick != 0) {
        out += ", last slow failure " + seconds_from(gate.last_slow_fail_tick, read_tick);
    }
    return out;
}

std::string seconds_from(std::uint64_t tick, std::uint64_t now) {
    char text[48];
    if (tick <= now) {
        std::snprintf(text, sizeof(text), "%.1f s ago", static_cast<double>(now - tick) / 1000.0);
    } else {
        std::snprintf(text, sizeof(text), "in %.1f s", static_cast<double>(tick - now) / 1000.0);
    }
    return text;
}

std::string utc_time(std::uint64_t filetime) {
    // 100 ns units since 1601 to seconds since 1970.
    const std::uint64_t unix_100ns = 116444736000000000ull;
    if (filetime < unix_100ns) {
        return "?";
    }
    const std::time_t seconds = static_cast<std::time_t>((filetime - unix_100ns) / 10000000ull);
    std::tm parts{};
    if (gmtime_s(&parts, &seconds) != 0) {
        return "?";
    }
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

std::string format_list_text(const std::vector<process_state>& states) {
    if (states.empty()) {
        return "no protected process is running\n";
    }
    std::string out;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "%7s  %-24s %5s %-8s %-9s %5s %-6s %-9s %9s %9s %9s %7s  %s\n", "PID", "PROGRAM",
                  "WIDTH", "VERSION", "STATE", "LEVEL", "SHARED", "REVERSE", "IN-FLIGHT", "LOOKUPS",
                  "REFUSED", "STALE", "SETTINGS");
    out += line;
    for (const process_state& state : states) {
        if (!state.unreadable.empty()) {
            std::snprintf(line, sizeof(line), "%7lu  unreadable: %s\n",
                          static_cast<unsigned long>(state.pid), state.unreadable.c_str());
            out += line;
            continue;
        }
        const live_state::CSums sums = state.sums();
        // Formats before 3 do not say: "-".
        const bool ext = state.has_extension;
        std::snprintf(
            line, sizeof(line), "%7lu  %-24s %5u %-8s %-9s %5u %-6s %-9s %9s %9s %9s %7s  %s\n",
            static_cast<unsigned long>(state.pid), printable(state.program()).c_str(), state.width,
            version_text(state).c_str(), state_name(state.state), state.fail_level,
            ext ? (state.shared ? "yes" : "no") : "-", ext ? reverse_state_name(state) : "-",
            number(state.in_flight()).c_str(), number(sums.lookups).c_str(),
            number(sums.refused).c_str(), number(state.total(live_state::SERVED_STALE)).c_str(),
            settings_text(state, true).c_str());
        out += line;
    }
    return out;
}

std::string format_process_text(const process_state& state) {
    std::string out = "process " + std::to_string(state.pid);
    if (!state.unreadable.empty()) {
        return out + ": unreadable: " + state.unreadable + "\n";
    }
    out += ": " + printable(state.image) + "\n";
    out += "  " + std::to_string(state.width) + "-bit, dnsgate " + version_text(state) +
           ", live state format " + std::to_string(state.format_version) + ", started " +
           utc_time(state.creation_time) + "\n";
    out += "  settings: " + settings_text(state) + "\n";
    if (state.has_origins()) {
        out += "  settings from: " + origins_text(state, false) + "\n";
    }
    out += "  state: " + gate_text(state.forward(), state.read_tick);
    if (state.has_extension) {
        // Whether that is the session's shared streak as this process's gate last read it.
        out += std::string(", shared: ") + (state.shared ? "true" : "false");
        out += "\n  reverse state: ";
        out += state.gate_reverse ? gate_text(state.reverse, state.read_tick)
                                  : std::string("off (reverse lookups are not gated)");
    }
    out += "\n  in flight: " + number(state.in_flight()) +
           ", healed after a kill: " + number(state.healed) + "\n\n";
    char line[256];
    std::string header = "  " + std::string(22, ' ');
    for (const char* entry : ENTRY_NAMES) {
        std::snprintf(line, sizeof(line), " %14s", entry);
        header += line;
    }
    std::snprintf(line, sizeof(line), " %14s\n", "all");
    out += header + line;
    auto row = [&](const char* name, auto value_of) {
        std::uint64_t all = 0;
        std::string cells;
        for (std::uint32_t e = 0; e < ENTRY_COUNT; ++e) {
            const std::uint64_t value = value_of(static_cast<live_state::EEntry>(e));
            all += value;
            char cell[24];
            std::snprintf(cell, sizeof(cell), " %14s", number(value).c_str());
            cells += cell;
        }
        std::snprintf(line, sizeof(line), "  %-22s%s %14s\n", name, cells.c_str(),
                      number(all).c_str());
        out += line;
    };
    row("lookups", [&](live_state::EEntry e) { return state.entry_sums(e).lookups; });
    row("passed", [&](live_state::EEntry e) { return state.entry_sums(e).passed; });
    row("failed", [&](live_state::EEntry e) { return state.entry_sums(e).failed; });
    row("refused", [&](live_state::EEntry e) { return state.entry_sums(e).refused; });
    for (std::uint32_t c = 0; c < COUNTER_COUNT; ++c) {
        row(live_state::COUNTER_NAMES[c],
            [&](live_state::EEntry e) { return state.counters[e][c]; });
    }
    if (state.has_extension) {
        row("refused_shared", [&](live_state::EEntry e) { return state.shared_refusals[e]; });
    }
    return out;
}

std::string format_jsonl(const process_state& state) {
    if (!state.unreadable.empty()) {
        return "{\"pid\":" + std::to_string(state.pid) +
               ",\"unreadable\":" + json_string(state.unreadable) + "}\n";
    }
    std::string out = "{";
    bool first = true;
    for (const key_value& kv : summary_keys(state)) {
        if (kv.json.empty()) {
            continue;
        }
        out += first ? "\"" : ",\"";
        first = false;
        out += kv.key;
        out += "\":" + kv.json;
    }
    const live_state::CSums sums = state.sums();
    out += ",\"answered\":" + number(state.total(live_state::ANSWERED));
    out += ",\"failed\":" + number(sums.failed);
    out += ",\"faulted\":" + number(state.total(live_state::FAULTED));
    out += ",\"waited\":" + number(state.total(live_state::WAITED));
    out += ",\"ungated\":" + number(state.total(live_state::UNGATED));
    out += ",\"healed\":" + number(state.healed);
    out += ",\"entries\":{";
    for (std::uint32_t e = 0; e < ENTRY_COUNT; ++e) {
        out += e == 0 ? "\"" : ",\"";
        out += ENTRY_NAMES[e];
        out += "\":" + entry_json(state, static_cast<live_state::EEntry>(e));
    }
    return out + "}}\n";
}

std::string csv_header() {
    process_state blank;
    std::string out;
    for (const key_value& kv : summary_keys(blank)) {
        if (!out.empty()) {
            out += ",";
        }
        out += kv.key;
    }
    return out + "\n";
}

std::string format_csv(const process_state& state) {
    std::string out;
    bool first = true;
    for (const key_value& kv : summary_keys(state)) {
        if (!first) {
            out += ",";
        }
        first = false;
        if (state.unreadable.empty()) {
            out += kv.csv;
        } else if (std::string(kv.key) == "pid") {
            out += kv.csv;
        } else if (std::string(kv.key) == "state") {
            // The pid, then the state column says it; every other column is empty.
            out += "unreadable";
        }
    }
    return out + "\n";
}

namespace {

bool readable(const process_state& s) {
    return s.unreadable.empty();
}
// Formats 3 on: the shared streak and the reverse gate.
bool readable_with_extension(const process_state& s) {
    return readable(s) && s.has_extension;
}
bool reverse_gated(const process_state& s) {
    return readable_with_extension(s) && s.gate_reverse;
}

constexpr shown_state SHOWN_STATES[] = {shown_state::normal, shown_state::refusing,
                                        shown_state::streak, shown_state::busy};

// The text exposition format, one family at a time: its # HELP and # TYPE once, then its
// samples for the processes it applies to, each labelled with the pid and the program.
class prometheus_text {
public:
    explicit prometheus_text(const std::vector<process_state>& states) : m_states(states) {}

    std::string take() { return std::move(m_out); }

    void family(const char* name, const char* type, const char* help) {
        m_out +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }

    // The settings in force, as labels of a sample of 1.
    void info() {
        family("dnsgate_info", "gauge",
               "A protected process: its width, DLL version and settings.");
        for (const process_state& s : m_states) {
            if (!readable(s)) {
                continue;
            }
            // Empty where the section's format does not say.
            const std::string gate_reverse = s.has_extension ? (s.gate_reverse ? "1" : "0") : "";
            const std::string share_streak = s.has_extension ? (s.share_streak ? "1" : "0") : "";
            m_out += "dnsgate_info{" + labels(s) + ",width=\"" + std::to_string(s.width) +
                     "\",version=\"" + version_text(s) + "\",gate_all=\"" +
                     (s.gate_all ? "1" : "0") + "\",serve_stale_seconds=\"" +
                     std::to_string(s.serve_stale_seconds) + "\",gate_reverse=\"" + gate_reverse +
                     "\",share_streak=\"" + share_streak + "\"} 1\n";
        }
    }

    void setting_origins() {
        family("dnsgate_setting_origin", "gauge",
               "Where a setting in force came from: 1 for its origin (formats 2 on).");
        for (const process_state& s : m_states) {
            if (!readable(s)) {
                continue;
            }
            for (std::uint32_t id = 0; id < s.origin_count; ++id) {
                m_out += "dnsgate_setting_origin{" + labels(s) + ",setting=\"" +
                         live_state::SETTING_NAMES[id] + "\",origin=\"" +
                         live_state::ORIGIN_NAMES[s.origins[id]] + "\"} 1\n";
            }
        }
    }

    // Only the pid: nothing else of such a process can be trusted.
    void unreadable() {
        family("dnsgate_unreadable", "gauge", "A process whose live state cannot be right.");
        for (const process_state& s : m_states) {
            if (!readable(s)) {
                m_out += "dnsgate_unreadable{pid=\"" + std::to_string(s.pid) + "\"} 1\n";
            }
        }
    }

    // 1 for the state a gate is in, 0 for the others.
    template <class Applies, class StateOf>
    void states(const char* name, const char* help, Applies applies, StateOf state_of) {
        family(name, "gauge", help);
        for (const process_state& s : m_states) {
            if (!applies(s)) {
                continue;
            }
            for (shown_state shown : SHOWN_STATES) {
                m_out += std::string(name) + "{" + labels(s) + ",state=\"" + state_name(shown) +
                         "\"} " + (shown == state_of(s) ? "1" : "0") + "\n";
            }
        }
    }

    // One sample a process.
    template <class Applies, class ValueOf>
    void single(const char* name, const char* type, const char* help, Applies applies,
                ValueOf value_of) {
        family(name, type, help);
        for (const process_state& s : m_states) {
            if (applies(s)) {
                m_out += std::string(name) + "{" + labels(s) + "} " + number(value_of(s)) + "\n";
            }
        }
    }

    // One counter a process and entry.
    template <class Applies, class ValueOf>
    void per_entry(const char* name, const char* help, Applies applies, ValueOf value_of) {
        family(name, "counter", help);
        for (const process_state& s : m_states) {
            if (!applies(s)) {
                continue;
            }
            for (std::uint32_t e = 0; e < ENTRY_COUNT; ++e) {
                m_out += std::string(name) + "{" + labels(s) + ",entry=\"" + ENTRY_NAMES[e] +
                         "\"} " + number(value_of(s, e)) + "\n";
            }
        }
    }

    // One counter a process, entry and outcome.
    void lookups() {
        family("dnsgate_lookups_total", "counter", "Gated lookups by entry and outcome.");
        for (const process_state& s : m_states) {
            if (!readable(s)) {
                continue;
            }
            for (std::uint32_t e = 0; e < ENTRY_COUNT; ++e) {
                for (std::uint32_t c = 0; c < live_state::OUTCOME_COUNT; ++c) {
                    m_out += "dnsgate_lookups_total{" + labels(s) + ",entry=\"" + ENTRY_NAMES[e] +
                             "\",outcome=\"" + live_state::COUNTER_NAMES[c] + "\"} " +
                             number(s.counters[e][c]) + "\n";
                }
            }
        }
    }

private:
    static std::string labels(const process_state& state) {
        return "pid=\"" + std::to_string(state.pid) + "\",program=\"" +
               label_value(state.program()) + "\"";
    }

    const std::vector<process_state>& m_states;
    std::string m_out;
};

// The counter of one entry, for per_entry.
auto entry_counter(live_state::ECounter counter) {
    return [counter](const process_state& s, std::uint32_t e) { return s.counters[e][counter]; };
}

}  // namespace

std::string format_prometheus(const std::vector<process_state>& states) {
    prometheus_text text(states);
    text.info();
    text.setting_origins();
    text.unreadable();
    text.states("dnsgate_state", "The gate's state: 1 for the one it is in.", readable,
                [](const process_state& s) { return s.state; });
    text.single("dnsgate_fail_level", "gauge", "The fail level, 0 to 6.", readable,
                [](const process_state& s) { return std::uint64_t{s.fail_level}; });
    text.single("dnsgate_shared", "gauge",
                "1 when the gate's state is the session's shared streak as the gate last read it.",
                readable_with_extension,
                [](const process_state& s) { return std::uint64_t{s.shared ? 1u : 0u}; });
    text.states("dnsgate_reverse_state",
                "The reverse lookups' gate's state: 1 for the one it is in (when they are gated).",
                reverse_gated, [](const process_state& s) { return s.reverse.state; });
    text.single("dnsgate_reverse_fail_level", "gauge",
                "The reverse lookups' gate's fail level, 0 to 6 (when they are gated).",
                reverse_gated, [](const process_state& s) { return s.reverse.fail_level; });
    text.single("dnsgate_in_flight", "gauge", "Lookups in the real call now.", readable,
                [](const process_state& s) { return s.in_flight(); });
    text.lookups();
    text.per_entry("dnsgate_waited_total", "Gated lookups that waited at least one poll.", readable,
                   entry_counter(live_state::WAITED));
    text.per_entry("dnsgate_probes_total", "Lookups that probed the name service during a streak.",
                   readable, entry_counter(live_state::PROBES));
    text.per_entry("dnsgate_ungated_total", "Calls that never met the gate.", readable,
                   entry_counter(live_state::UNGATED));
    text.per_entry("dnsgate_refused_shared_total",
                   "Refused lookups (also in dnsgate_lookups_total) that the session's shared "
                   "streak caused.",
                   readable_with_extension,
                   [](const process_state& s, std::uint32_t e) { return s.shared_refusals[e]; });
    text.single("dnsgate_healed_total", "counter",
                "Lookups of killed threads whose in-flight places were given back.", readable,
                [](const process_state& s) { return s.healed; });
    return text.take();
}

std::string format_states(const std::vector<process_state>& states, output_format format,
                          bool full) {
    switch (format) {
        case output_format::text: {
            if (!full) {
                return format_list_text(states);
            }
            std::string out;
            for (const process_state& state : states) {
                out += format_process_text(state);
            }
            return out;
        }
        case output_format::csv: {
            std::string out = csv_header();
            for (const process_state& state : states) {
                out += format_csv(state);
            }
            return out;
        }
        case output_format::jsonl: {
            std::string out;
            for (const process_state& state : states) {
                out += format_jsonl(state);
            }
            return out;
        }
        case output_format::prometheus:
            return format_prometheus(states);
    }
    return {};
}

}  // namespace live_stat
