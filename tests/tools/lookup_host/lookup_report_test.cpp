// lookup.exe's summary names the entries its lookups called, as --api gave them.

#include "lookup_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using lookup_host::lookup_api;

struct EntriesRow {
    std::vector<lookup_api> apis;
    const char* line;
};

std::string HumanSummary(const lookup_host::run_summary& summary) {
    std::FILE* human = std::tmpfile();
    if (human == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    lookup_host::print_summary(lookup_host::output_format::text, summary, human, human);
    std::rewind(human);
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, human) != nullptr) {
        text += chunk;
    }
    std::fclose(human);
    return text;
}

TEST(LookupSummary, NamesTheEntriesUsed) {
    const EntriesRow rows[] = {
        {{lookup_api::gethostbyname}, "thread-time blocked in gethostbyname: 1.5 s\n"},
        {{lookup_api::getaddrinfo}, "thread-time blocked in getaddrinfo: 1.5 s\n"},
        {{lookup_api::getnameinfo, lookup_api::getnameinfo_namereqd, lookup_api::getnameinfo},
         "thread-time blocked in getnameinfo, getnameinfo-namereqd: 1.5 s\n"},
        {{}, "thread-time blocked in gethostbyname: 1.5 s\n"},
    };
    for (const EntriesRow& row : rows) {
        lookup_host::run_summary summary;
        summary.blocked_us = 1500000;
        summary.entries = lookup_host::entries_named(row.apis);
        const std::string text = HumanSummary(summary);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
    }
}

}  // namespace
