#pragma once

#include <cstddef>
#include <cstdint>

namespace intercept {

// The processor mode the bytes are decoded for. The decoder itself knows no platform, so
// either mode can be decoded (and tested) by either build.
enum class code_mode : unsigned char { bits32, bits64 };

#if defined(__x86_64__) || defined(_M_X64)
constexpr code_mode NATIVE_MODE = code_mode::bits64;
#else
constexpr code_mode NATIVE_MODE = code_mode::bits32;
#endif

// How an instruction can change the flow, as far as moving it elsewhere cares.
enum class insn_flow : unsigned char {
    sequential,     // falls through
    jmp_rel8,       // EB
    jcc_rel8,       // 70..7F
    loop_rel8,      // E0..E3: loop, loopz, loopnz, jecxz; no rel32 form exists
    jmp_rel32,      // E9
    call_rel32,     // E8
    call_indirect,  // FF /2
    call_far,       // 9A, FF /3
    jcc_rel32,      // 0F 80..8F
    ret,            // C2, C3, CA, CB, CF
    jmp_indirect,   // FF /4, FF /5
    jmp_far,        // EA
    breakpoint,     // CC, the filler compilers put between functions
};

// Branches whose target is encoded relative to the instruction's own address.
constexpr bool is_relative(insn_flow flow) noexcept {
    switch (flow) {
        case insn_flow::jmp_rel8:
        case insn_flow::jcc_rel8:
        case insn_flow::loop_rel8:
        case insn_flow::jmp_rel32:
        case insn_flow::call_rel32:
        case insn_flow::jcc_rel32:
            return true;
        default:
            return false;
    }
}

// Control never falls through to the next instruction: the function's straight run ends.
constexpr bool ends_straight_run(insn_flow flow) noexcept {
    switch (flow) {
        case insn_flow::ret:
        case insn_flow::jmp_rel8:
        case insn_flow::jmp_rel32:
        case insn_flow::jmp_indirect:
        case insn_flow::jmp_far:
        case insn_flow::breakpoint:
            return true;
        default:
            return false;
    }
}

// Instructions that cannot be moved out of the entry: the function ends or leaves by a way
// that cannot be followed or re-aimed within the bytes to move, the branch has no long form
// to re-aim it with (loop, jecxz), or a far call would push a return address into the stub.
constexpr bool cannot_be_moved(insn_flow flow) noexcept {
    switch (flow) {
        case insn_flow::ret:
        case insn_flow::jmp_indirect:
        case insn_flow::jmp_far:
        case insn_flow::breakpoint:
        case insn_flow::loop_rel8:
        case insn_flow::call_far:
            return true;
        default:
            return false;
    }
}

struct insn_info {
    unsigned length = 0;
    insn_flow flow = insn_flow::sequential;
    // Number of prefix bytes before the opcode, a REX prefix included.
    unsigned prefix_count = 0;
    bool operand_size_prefix = false;
    // For relative branches: where the displacement starts in the instruction and its size.
    unsigned rel_offset = 0;
    unsigned rel_size = 0;
    // For jcc forms: the condition in the low nibble of the opcode.
    unsigned char condition = 0;
    // 64-bit mode: where the 4-byte displacement of a RIP-relative operand starts, or 0.
    // It counts from the end of the whole instruction, immediates included.
    unsigned rip_disp_offset = 0;
};

// The longest instruction the processor accepts.
constexpr unsigned MAX_INSN_LENGTH = 15;

// Decodes the instruction at code, reading at most available bytes. Returns false when the
// bytes do not start an instruction the decoder knows (undefined or refused opcodes, VEX,
// EVEX and XOP forms, more than 15 bytes, or fewer bytes available than the instruction
// needs); info is then left with length 0. In 32-bit mode the 0F 38 and 0F 3A maps are
// refused; in 64-bit mode they are decoded, and a REX prefix must come last before the
// opcode, and an operand-size prefix on a rel32 branch is refused (processors differ on it).
bool decode_insn(const std::uint8_t* code, std::size_t available, insn_info* info,
                 code_mode mode = code_mode::bits32) noexcept;

// The target of a relative branch that sits at address: the end of the instruction plus the
// sign-extended displacement.
std::uintptr_t branch_target(const std::uint8_t* code, const insn_info& info) noexcept;

}  // namespace intercept
