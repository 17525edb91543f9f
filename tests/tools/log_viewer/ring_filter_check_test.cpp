// The viewer refuses a filter with an entry that can never match, and only such a filter: each
// case is checked against the writers' own filter test.

#include "core_log/wire/log_ring_format.h"
#include "log_ring_filter.h"
#include "log_viewer/ring_filter_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using log_viewer::filter_problem;

struct RefusedRow {
    const char* filter;
    const char* complaint;
    // Names that the entry named would let through if it worked; the writers' test must
    // refuse them, or the viewer refused a filter that works.
    const char* module;
    const char* file;
};

const RefusedRow REFUSED[] = {
    {"", "the filter is empty", "DnsGate", "FailLevel"},
    {"nounderscore", "filter entry 'nounderscore' can never match: it has no '_'", "nounderscore",
     "x"},
    {";DnsGate_FailLevel", "filter entry 'DnsGate_FailLevel' can never match: it follows a leading",
     "DnsGate", "FailLevel"},
    {"A_B;;DnsGate_FailLevel", "'DnsGate_FailLevel' can never match: it follows an empty entry",
     "DnsGate", "FailLevel"},
    {"x;*_*", "filter entry 'x' can never match", "any", "name"},
    {"_FailLevel", "its module part (before the '_') is empty", "DnsGate", "FailLevel"},
    {"DnsGate_", "its file part (after the '_') is empty", "DnsGate", "FailLevel"},
    {";", "the filter has no entry", "DnsGate", "FailLevel"},
};

TEST(RingFilterCheck, AnEntryThatCanNeverMatchIsNamed) {
    for (const RefusedRow& row : REFUSED) {
        SCOPED_TRACE(row.filter);
        EXPECT_NE(filter_problem(row.filter).find(row.complaint), std::string::npos)
            << filter_problem(row.filter);
        EXPECT_FALSE(core_log::match_log_filter(row.filter, row.module, row.file));
    }
}

struct AcceptedRow {
    const char* filter;
    const char* module;
    const char* file;
};

// Each accepted filter lets the names through that its last entry names.
const AcceptedRow ACCEPTED[] = {
    {"DnsGate_FailLevel", "DnsGate", "FailLevel"},  {"*_*", "m", "f"},
    {"DnsGate_FailLevel;", "dnsgate", "faillevel"}, {"A_B;;", "A", "B"},
    {"A_B;DnsGate_*", "DnsGate", "DnsCenter"},      {"mod_a_b", "mod", "a_b"},
};

TEST(RingFilterCheck, FiltersThatCanMatchAreAccepted) {
    for (const AcceptedRow& row : ACCEPTED) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(filter_problem(row.filter), "");
        EXPECT_TRUE(core_log::match_log_filter(row.filter, row.module, row.file));
    }
}

TEST(RingFilterCheck, TheFieldsLengthIsTheLimit) {
    const std::string longest = "A_" + std::string(core_log::LOG_RING_FILTER_SIZE - 3, 'b');
    EXPECT_EQ(filter_problem(longest), "");
    EXPECT_NE(filter_problem(longest + "b").find("the ring's field holds 527"), std::string::npos);
}

}  // namespace
