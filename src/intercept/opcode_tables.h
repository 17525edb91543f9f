#pragma once

// Operand layout of every opcode of the 32-bit one-byte map and of the 0F two-byte map, as
// far as the length of an instruction depends on it, and what 64-bit mode changes in them.
// Meanings are not kept: the decoder only needs to know which bytes follow the opcode.

#include <array>

namespace intercept::opcode_tables {

// Bit 0: a ModRM byte follows (with SIB and displacement as it asks for).
constexpr unsigned char HAS_MODRM = 0x01;
// Bits 1 to 3: the immediate after ModRM, SIB and displacement.
constexpr unsigned char IMM_MASK = 0x0E;
constexpr unsigned char IMM_NONE = 0x00;
constexpr unsigned char IMM_8 = 0x02;
constexpr unsigned char IMM_16 = 0x04;
// 4 bytes, or 2 under the operand-size prefix.
constexpr unsigned char IMM_Z = 0x06;
// A far pointer: offset (4, or 2 under 66) and a 2-byte selector.
constexpr unsigned char IMM_FAR = 0x08;
// A memory offset in place of ModRM: 4 bytes, or 2 under the address-size prefix.
constexpr unsigned char IMM_MOFFS = 0x0A;
// ENTER: a 2-byte and a 1-byte immediate.
constexpr unsigned char IMM_16_8 = 0x0C;
// F6/F7: an immediate only for the TEST forms (ModRM reg 0 and 1).
constexpr unsigned char IMM_GROUP3 = 0x0E;
// A legacy prefix: segment, operand size, address size, lock, repeat.
constexpr unsigned char PREFIX = 0x10;
// Undefined in 32-bit code, or defined in a way the decoder does not take on.
constexpr unsigned char REFUSED = 0x20;
// Forms the processor leaves undefined: a register operand where memory is required, or the
// other way round. The decoder refuses them.
constexpr unsigned char MEMORY_ONLY = 0x40;
constexpr unsigned char REGISTER_ONLY = 0x80;

namespace cell {
constexpr unsigned char N = IMM_NONE;
constexpr unsigned char M = HAS_MODRM;
constexpr unsigned char MB = HAS_MODRM | IMM_8;
constexpr unsigned char MZ = HAS_MODRM | IMM_Z;
constexpr unsigned char G3 = HAS_MODRM | IMM_GROUP3;
constexpr unsigned char B = IMM_8;
constexpr unsigned char W = IMM_16;
constexpr unsigned char Z = IMM_Z;
constexpr unsigned char AP = IMM_FAR;
constexpr unsigned char MO = IMM_MOFFS;
constexpr unsigned char EN = IMM_16_8;
constexpr unsigned char P = PREFIX;
constexpr unsigned char X = REFUSED;
constexpr unsigned char MM = HAS_MODRM | MEMORY_ONLY;
constexpr unsigned char MR = HAS_MODRM | REGISTER_ONLY;
constexpr unsigned char MRB = HAS_MODRM | IMM_8 | REGISTER_ONLY;
}  // namespace cell

using namespace cell;

// 0F is listed as N here; the decoder switches to the two-byte map on it.
// clang-format off
constexpr unsigned char ONE_BYTE_MAP[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    M,  M,  M,  M,  B,  Z,  N,  N,  M,  M,  M,  M,  B,  Z,  N,  N,   // 0
    M,  M,  M,  M,  B,  Z,  N,  N,  M,  M,  M,  M,  B,  Z,  N,  N,   // 1
    M,  M,  M,  M,  B,  Z,  P,  N,  M,  M,  M,  M,  B,  Z,  P,  N,   // 2
    M,  M,  M,  M,  B,  Z,  P,  N,  M,  M,  M,  M,  B,  Z,  P,  N,   // 3
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,   // 4
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  N,   // 5
    N,  N,  M,  M,  P,  P,  P,  P,  Z,  MZ, B,  MB, N,  N,  N,  N,   // 6
    B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,  B,   // 7
    MB, MZ, MB, MB, M,  M,  M,  M,  M,  M,  M,  M,  M,  MM, M,  M,   // 8
    N,  N,  N,  N,  N,  N,  N,  N,  N,  N,  AP, N,  N,  N,  N,  N,   // 9
    MO, MO, MO, MO, N,  N,  N,  N,  B,  Z,  N,  N,  N,  N,  N,  N,   // A
    B,  B,  B,  B,  B,  B,  B,  B,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,   // B
    MB, MB, W,  N,  M,  M,  MB, MZ, EN, N,  W,  N,  N,  B,  N,  N,   // C
    M,  M,  M,  M,  B,  B,  X,  N,  M,  M,  M,  M,  M,  M,  M,  M,   // D
    B,  B,  B,  B,  B,  B,  B,  B,  Z,  Z,  AP, B,  N,  N,  N,  N,   // E
    P,  N,  P,  P,  N,  N,  G3, G3, N,  N,  N,  N,  N,  N,  M,  M,   // F
};
// clang-format on

// One-byte opcodes that 64-bit mode drops: pushes and pops of segment registers, the BCD
// adjustments, pusha/popa, into, aam/aad, salc, the far call and jump with an immediate
// pointer, the 82 alias of 80, and 62, C4, C5, which only introduce EVEX and VEX there.
// 40..4F become REX prefixes; the decoder reads those itself.
constexpr unsigned char LONG_MODE_DROPPED[] = {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27,
                                               0x2F, 0x37, 0x3F, 0x60, 0x61, 0x62, 0x82, 0x9A,
                                               0xC4, 0xC5, 0xCE, 0xD4, 0xD5, 0xD6, 0xEA};

// The one-byte map of 64-bit mode. Its moffs forms take 8 bytes and mov r64, imm64 takes an
// 8-byte immediate; the decoder applies both, as the cells stay those of 32-bit mode.
constexpr std::array<unsigned char, 256> make_long_mode_map() {
    std::array<unsigned char, 256> map{};
    for (unsigned i = 0; i < 256; ++i) {
        map[i] = ONE_BYTE_MAP[i];
    }
    for (unsigned char opcode : LONG_MODE_DROPPED) {
        map[opcode] = REFUSED;
    }
    return map;
}
constexpr std::array<unsigned char, 256> ONE_BYTE_MAP_64 = make_long_mode_map();

// The three-byte maps, decoded in 64-bit mode only: every 0F 38 opcode takes ModRM, every
// 0F 3A opcode ModRM and an 8-bit immediate. In 32-bit mode no entry sequence a compiler
// emits begins with them, so there they are refused as a whole.
constexpr unsigned char THREE_BYTE_38_CELL = HAS_MODRM;
constexpr unsigned char THREE_BYTE_3A_CELL = HAS_MODRM | IMM_8;
// clang-format off
constexpr unsigned char TWO_BYTE_MAP[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    M,  M,  M,  M,  X,  N,  N,  N,  N,  N,  X,  N,  X,  MM, N,  MB,  // 0
    M,  M,  M,  MM, M,  M,  M,  MM, M,  M,  M,  M,  M,  M,  M,  M,   // 1
    M,  M,  M,  M,  X,  X,  X,  X,  M,  M,  M,  MM, M,  M,  M,  M,   // 2
    N,  N,  N,  N,  N,  N,  X,  N,  X,  X,  X,  X,  X,  X,  X,  X,   // 3
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 4
    MR, M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 5
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 6
    MB, MRB,MRB,MRB,M,  M,  M,  N,  M,  M,  X,  X,  M,  M,  M,  M,   // 7
    Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,  Z,   // 8
    M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,   // 9
    N,  N,  N,  M,  MB, M,  X,  X,  N,  N,  N,  M,  MB, M,  M,  M,   // A
    M,  M,  MM, M,  MM, MM, M,  M,  M,  M,  MB, M,  M,  M,  M,  M,   // B
    M,  M,  MB, MM, MB, MRB,MB, M,  N,  N,  N,  N,  N,  N,  N,  N,   // C
    M,  M,  M,  M,  M,  M,  M,  MR, M,  M,  M,  M,  M,  M,  M,  M,   // D
    M,  M,  M,  M,  M,  M,  M,  MM, M,  M,  M,  M,  M,  M,  M,  M,   // E
    MM, M,  M,  M,  M,  M,  M,  MR, M,  M,  M,  M,  M,  M,  M,  M,   // F
};
// clang-format on

}  // namespace intercept::opcode_tables
