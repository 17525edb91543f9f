#include "log_module_table.h"
#include "log_ring_filter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

// The suite's ids in their stored order.
constexpr std::uint32_t SUITE_IDS[] = {1,  2,  3,  4,  10, 11, 12, 13,  14, 15, 16,
                                       17, 20, 21, 22, 23, 24, 25, 26,  27, 28, 29,
                                       30, 31, 32, 33, 42, 44, 35, 100, 101};

TEST(ModuleTableTest, EveryIdHasAUsableDistinctName) {
    std::set<std::string> folded;
    for (std::uint32_t id : SUITE_IDS) {
        SCOPED_TRACE("id " + std::to_string(id));
        const char* name = core_log::find_module_name(id);
        ASSERT_NE(name, nullptr);
        const std::size_t length = std::strlen(name);
        EXPECT_GE(length, 1u);
        EXPECT_LE(length, 17u);
        EXPECT_STRNE(name, "Unknown");
        // A filter's module part ends at '_' and an entry at ';', and the filter ignores
        // letter case: a name must survive all three to be selectable on its own.
        EXPECT_EQ(std::strpbrk(name, " _;"), nullptr) << name;
        std::string lower(name);
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_TRUE(folded.insert(lower).second) << name << " is not distinct";
    }
}

TEST(ModuleTableTest, OwnLinesCarryANameThatAFilterSelects) {
    const char* own = core_log::find_module_name(core_log::LOG_MODULE_SELF);
    const std::string filter = std::string(own) + "_FailLevel";
    EXPECT_TRUE(core_log::match_log_filter(filter.c_str(), own, "FailLevel"));
    EXPECT_FALSE(
        core_log::match_log_filter(filter.c_str(), core_log::find_module_name(1), "FailLevel"));
}

TEST(ModuleTableTest, IdsOutsideTheTableAreUnknown) {
    for (std::uint32_t id : {0u, 5u, 34u, 102u, 0xFFFFFFFFu, 2u | (1u << 28), 101u | (1u << 28)}) {
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_STREQ(core_log::find_module_name(id), "Unknown");
    }
}

}  // namespace
