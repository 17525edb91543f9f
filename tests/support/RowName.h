#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

namespace test_support {

// The name that a table's row gives its test (INSTANTIATE_TEST_SUITE_P's last argument): the
// row's `name`; for a row combined from several tables, each part's name joined by "_".
struct CRowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return Of(info.param);
    }

private:
    template <class Row>
    static std::string Of(const Row& row) {
        return std::string(row.name);
    }
    template <class... Parts>
    static std::string Of(const std::tuple<Parts...>& parts) {
        return Joined(parts, std::index_sequence_for<Parts...>{});
    }
    template <class Tuple, std::size_t... Index>
    static std::string Joined(const Tuple& parts, std::index_sequence<Index...>) {
        std::string name;
        ((name += (Index == 0 ? "" : "_") + Of(std::get<Index>(parts))), ...);
        return name;
    }
};

inline constexpr CRowName ROW_NAME{};

}  // namespace test_support
