#include "lookup_report.h"

#include <algorithm>

namespace lookup_host {

namespace {

unsigned long long to_ms(std::uint64_t us) {
    return static_cast<unsigned long long>((us + 500) / 1000);
}

const char* outcome_name(outcome result) {
    switch (result) {
        case outcome::answered:
            return "answered";
        case outcome::failed:
            return "failed";
        case outcome::refused:
            return "refused";
    }
    return "failed";
}

// Names come from the command line in the ANSI code page; bytes outside ASCII are written as
// the code points of the same number, which keeps every line valid JSON.
std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

}  // namespace

run_summary summarize(const std::vector<lookup_record>& records, long unfinished,
                      bool interrupted) {
    run_summary summary;
    summary.lookups = records.size();
    summary.unfinished = unfinished;
    summary.interrupted = interrupted;
    std::vector<std::uint64_t> latencies;
    latencies.reserve(records.size());
    for (const lookup_record& record : records) {
        summary.answered += record.result == outcome::answered;
        summary.failed += record.result == outcome::failed;
        summary.refused += record.result == outcome::refused;
        summary.blocked_us += record.elapsed_us;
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
    summary.median_us = percentile(50);
    summary.p99_us = percentile(99);
    summary.max_us = latencies.empty() ? 0 : latencies.back();
    return summary;
}

std::string records_header(output_format format) {
    if (format == output_format::csv) {
        return "start_s,thread,lookup,name,outcome,code,address,duration_ms,duration_us\n";
    }
    return {};
}

std::string format_record(output_format format, const lookup_record& record,
                          const std::string& name) {
    char line[160];
    switch (format) {
        case output_format::text: {
            std::string shown = record.address;
            if (record.result == outcome::refused) {
                shown = "refused";
            } else if (record.result == outcome::failed) {
                shown = "error " + std::to_string(record.error);
            } else if (shown.empty()) {
                shown = "answered";
            }
            std::snprintf(line, sizeof line, "  %s  %lu ms\n", shown.c_str(),
                          static_cast<unsigned long>(to_ms(record.elapsed_us)));
            char start[48];
            std::snprintf(start, sizeof start, "%+9.3fs  thread %d  ", record.start_s,
                          record.thread);
            return start + name + line;
        }
        case output_format::csv: {
            std::string row;
            std::snprintf(line, sizeof line, "%.3f,%d,%ld,", record.start_s, record.thread,
                          record.sequence);
            row = line + csv_field(name) + "," + outcome_name(record.result) + ",";
            if (record.result == outcome::failed) {
                row += std::to_string(record.error);
            }
            std::snprintf(line, sizeof line, ",%s,%llu,%llu\n", record.address.c_str(),
                          to_ms(record.elapsed_us),
                          static_cast<unsigned long long>(record.elapsed_us));
            return row + line;
        }
        case output_format::jsonl: {
            std::snprintf(line, sizeof line,
                          "{\"kind\":\"lookup\",\"start_s\":%.3f,\"thread\":%d,\"lookup\":%ld,"
                          "\"name\":",
                          record.start_s, record.thread, record.sequence);
            std::string object = line + json_string(name) + ",\"outcome\":\"" +
                                 outcome_name(record.result) + "\",\"code\":";
            object += record.result == outcome::failed ? std::to_string(record.error) : "null";
            object += ",\"address\":";
            object += record.address.empty() ? "null" : json_string(record.address);
            std::snprintf(line, sizeof line, ",\"duration_ms\":%llu,\"duration_us\":%llu}\n",
                          to_ms(record.elapsed_us),
                          static_cast<unsigned long long>(record.elapsed_us));
            return object + line;
        }
        case output_format::prometheus:  // not one that lookup.exe reads
            break;
    }
    return {};
}

std::string entries_named(const std::vector<lookup_api>& apis) {
    std::string named;
    for (std::size_t i = 0; i < apis.size(); ++i) {
        // Each entry once, in the order --api gave them.
        bool before = false;
        for (std::size_t j = 0; j < i; ++j) {
            before = before || apis[j] == apis[i];
        }
        if (!before) {
            named += named.empty() ? "" : ", ";
            named += api_name(apis[i]);
        }
    }
    return named.empty() ? "gethostbyname" : named;
}

void print_summary(output_format format, const run_summary& s, std::FILE* human_out,
                   std::FILE* records_out) {
    const auto lookups = static_cast<unsigned long>(s.lookups);
    if (s.interrupted) {
        std::fprintf(human_out, "lookup.exe: stopped by Ctrl+C; %ld lookup(s) unfinished\n",
                     s.unfinished);
    }
    std::fprintf(human_out, "%lu lookups: %ld answered, %ld failed, %ld refused\n", lookups,
                 s.answered, s.failed, s.refused);
    std::fprintf(human_out, "latency median %llu ms, 99th percentile %llu ms, max %llu ms\n",
                 to_ms(s.median_us), to_ms(s.p99_us), to_ms(s.max_us));
    std::fprintf(human_out, "thread-time blocked in %s: %.1f s\n", s.entries.c_str(),
                 static_cast<double>(s.blocked_us) / 1e6);
    char unfinished[40] = "";
    if (s.interrupted) {
        std::snprintf(unfinished, sizeof unfinished, " unfinished=%ld", s.unfinished);
    }
    std::fprintf(
        human_out,
        "summary lookups=%lu answered=%ld failed=%ld refused=%ld median_ms=%llu p99_ms=%llu "
        "max_ms=%llu blocked_ms=%llu median_us=%llu p99_us=%llu max_us=%llu blocked_us=%llu%s\n",
        lookups, s.answered, s.failed, s.refused, to_ms(s.median_us), to_ms(s.p99_us),
        to_ms(s.max_us), to_ms(s.blocked_us), static_cast<unsigned long long>(s.median_us),
        static_cast<unsigned long long>(s.p99_us), static_cast<unsigned long long>(s.max_us),
        static_cast<unsigned long long>(s.blocked_us), unfinished);
    if (format == output_format::jsonl) {
        std::fprintf(
            records_out,
            "{\"kind\":\"summary\",\"lookups\":%lu,\"answered\":%ld,\"failed\":%ld,"
            "\"refused\":%ld,\"unfinished\":%ld,\"interrupted\":%s,\"median_us\":%llu,"
            "\"p99_us\":%llu,\"max_us\":%llu,\"blocked_us\":%llu,\"origin_local\":%s}\n",
            lookups, s.answered, s.failed, s.refused, s.unfinished,
            s.interrupted ? "true" : "false", static_cast<unsigned long long>(s.median_us),
            static_cast<unsigned long long>(s.p99_us), static_cast<unsigned long long>(s.max_us),
            static_cast<unsigned long long>(s.blocked_us), json_string(s.origin_local).c_str());
    }
    std::fflush(human_out);
    std::fflush(records_out);
}

}  // namespace lookup_host
