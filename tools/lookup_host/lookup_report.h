#pragma once

// How lookup.exe prints each lookup and the summary of a run, in each output format.

#include "lookup_options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lookup_host {

enum class outcome { answered, failed, refused };

struct lookup_record {
    double start_s = 0.0;
    int thread = 0;
    long sequence = 0;
    outcome result = outcome::failed;
    // The Windows Sockets error of a failed lookup, else 0.
    unsigned long error = 0;
    // The first IPv4 address of an answer, or empty.
    std::string address;
    std::uint64_t elapsed_us = 0;
};

struct run_summary {
    std::size_t lookups = 0;
    long answered = 0;
    long failed = 0;
    long refused = 0;
    // Lookups still inside gethostbyname when the run was stopped.
    long unfinished = 0;
    bool interrupted = false;
    std::uint64_t median_us = 0;
    std::uint64_t p99_us = 0;
    std::uint64_t max_us = 0;
    std::uint64_t blocked_us = 0;
    // The local time at which the run's clock (every record's start_s) reads 0.
    std::string origin_local;
    // The entries the lookups called, as --api names them: "getaddrinfo", or several with
    // ", " between them.
    std::string entries = "gethostbyname";
};

// The entries of --api as the summary names them.
std::string entries_named(const std::vector<lookup_api>& apis);

run_summary summarize(const std::vector<lookup_record>& records, long unfinished, bool interrupted);

// The line a format prints before the first lookup (the csv header), or empty.
std::string records_header(output_format format);
// One lookup in the format, with its line end.
std::string format_record(output_format format, const lookup_record& record,
                          const std::string& name);

// The summary's human lines, and in jsonl its object on records_out.
void print_summary(output_format format, const run_summary& summary, std::FILE* human_out,
                   std::FILE* records_out);

}  // namespace lookup_host
