#include "core_log/wire/log_filter_grammar.h"
#include "log_ring_filter.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct FilterRow {
    const char* name;
    const char* filter;
    const char* module;
    const char* file;
    bool expected;
};

void PrintTo(const FilterRow& row, std::ostream* os) {
    *os << row.name << ": '" << (row.filter ? row.filter : "(null)") << "' on " << row.module << "_"
        << row.file;
}

const FilterRow FILTER_ROWS[] = {
    {"NullFilter", nullptr, "DnsGate", "FailLevel", false},
    {"EmptyFilter", "", "DnsGate", "FailLevel", false},
    {"NoUnderscore", "DnsGate", "DnsGate", "FailLevel", false},
    {"StarStar", "*_*", "DnsGate", "FailLevel", true},
    {"StarStarOtherModule", "*_*", "Updater", "main", true},
    {"StarStarEmptyModule", "*_*", "", "FailLevel", false},
    {"StarStarEmptyFile", "*_*", "DnsGate", "", false},
    {"ExactNames", "DnsGate_FailLevel", "DnsGate", "FailLevel", true},
    {"AnyModuleFailLevel", "*_FailLevel", "Updater", "FailLevel", true},
    {"FileCaseLower", "*_faillevel", "DnsGate", "FailLevel", true},
    {"FileCaseUpper", "*_FAILLEVEL", "DnsGate", "FailLevel", true},
    {"ModuleCase", "DNSGATE_*", "DnsGate", "FailLevel", true},
    {"OtherFile", "*_FailLevel", "DnsGate", "DnsCenter", false},
    {"ExtensionNeverMatches", "*_FailLevel.cpp", "DnsGate", "FailLevel", false},
    {"PrefixIsNotAMatch", "*_Fail", "DnsGate", "FailLevel", false},
    {"LongerIsNotAMatch", "*_FailLevels", "DnsGate", "FailLevel", false},
    {"StarXIsLiteral", "*x_*", "DnsGate", "FailLevel", false},
    {"StarXMatchesItself", "*x_*", "*x", "FailLevel", true},
    {"FileStarXIsLiteral", "*_*x", "DnsGate", "FailLevel", false},
    {"FilePartKeepsUnderscore", "mod_a_b", "mod", "a_b", true},
    {"FilePartNotSplit", "mod_a_b", "mod", "a", false},
    {"LeadingSemicolonSpoils", ";*_FailLevel", "DnsGate", "FailLevel", false},
    {"EntryWithoutUnderscoreSpoils", "x;*_FailLevel", "DnsGate", "FailLevel", false},
    {"EmptyEntrySpoils", "Updater_main;;*_FailLevel", "DnsGate", "FailLevel", false},
    {"EmptyEntryKeepsEarlier", "Updater_main;;*_FailLevel", "Updater", "main", true},
    {"TrailingSemicolonHarmless", "*_FailLevel;", "DnsGate", "FailLevel", true},
    {"TrailingSemicolonNoMatch", "*_FailLevel;", "DnsGate", "DnsCenter", false},
    {"SecondEntryMatches", "*_FailLevel;*_*", "DnsGate", "DnsCenter", true},
    {"LastEntryMatches", "Updater_main;DnsGate_DnsCenter", "DnsGate", "DnsCenter", true},
    {"MiddleEntryMatches", "a_b;DnsGate_*;c_d", "DnsGate", "DnsCenter", true},
    {"NoEntryMatches", "a_b;c_d;e_f", "DnsGate", "DnsCenter", false},
    {"EmptyModulePart", "_FailLevel", "DnsGate", "FailLevel", false},
    {"EmptyFilePart", "DnsGate_", "DnsGate", "FailLevel", false},
    {"EmptyFilePartBeforeSemicolon", "DnsGate_;*_*", "DnsGate", "FailLevel", true},
};

class FilterTest : public ::testing::TestWithParam<FilterRow> {};

TEST_P(FilterTest, Matches) {
    const FilterRow& row = GetParam();
    EXPECT_EQ(core_log::match_log_filter(row.filter, row.module, row.file), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Grammar, FilterTest, ::testing::ValuesIn(FILTER_ROWS),
                         test_support::ROW_NAME);

// The grammar's one reading of the entries, which the writers' test and the viewer's check
// share: "module|file" for each entry read, in order.
struct EntriesRow {
    const char* filter;
    const char* entries;
};

const EntriesRow ENTRIES_ROWS[] = {
    {"", ""},
    {"nounderscore", ""},
    {"a_b", "a|b;"},
    {"a_b;", "a|b;"},
    {"a_b;c_d", "a|b;c|d;"},
    {"mod_a_b", "mod|a_b;"},
    {";a_b", ";a|b;"},
    {"a_b;;c_d", "a|b;;c|d;"},
    {"x;_y", "x;|y;"},
    {"a_;_b", "a|;|b;"},
    {"a_b;cd", "a|b;"},
};

TEST(FilterGrammar, EntriesAreReadUpToTheirUnderscoreAndTheNextSemicolon) {
    for (const EntriesRow& row : ENTRIES_ROWS) {
        SCOPED_TRACE(row.filter);
        std::string read;
        std::size_t at = 0;
        core_log::log_filter_entry entry;
        while (core_log::next_log_filter_entry(row.filter, &at, &entry)) {
            read += std::string(entry.module_part) + "|" + std::string(entry.file_part) + ";";
        }
        EXPECT_EQ(read, row.entries);
    }
}

}  // namespace
