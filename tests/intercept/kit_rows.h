#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

// What the kit tests share with the machine code of each architecture.

namespace intercept_test {

using bytes = std::vector<std::uint8_t>;

// How a synthetic function takes its one int. 64-bit code has one convention, so there
// every row is stack_arg and the argument comes in ecx.
enum class convention { stack_arg, ecx_arg };

int plus_seven(int x);
int zero_is_42(int x);

struct prologue_row {
    const char* name;
    std::size_t entry_offset;
    bytes padding;  // placed just before the entry
    bytes code;
    convention conv;
    int (*expected)(int);
    bool hot_patch;
};

struct refused_row {
    const char* name;
    bytes code;
};

inline void PrintTo(const prologue_row& row, std::ostream* os) {
    *os << row.name << " at +" << row.entry_offset << ":";
    static const char digits[] = "0123456789abcdef";
    for (std::uint8_t b : row.code) {
        *os << ' ' << digits[b >> 4] << digits[b & 15];
    }
}

inline void PrintTo(const refused_row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace intercept_test

#if defined(__x86_64__) || defined(_M_X64)
#include "kit_rows_x64.h"
#else
#include "kit_rows_x86.h"
#endif
