#pragma once

#include <cstddef>
#include <cstdint>

namespace intercept {

// How an instruction can change the flow, as far as moving it elsewhere cares.
enum class insn_flow : unsigned char {
    sequential,    // falls through; position-independent
    jmp_rel8,      // EB
    jcc_rel8,      // 70..7F
    loop_rel8,     // E0..E3: loop, loopz, loopnz, jecxz; no rel32 form exists
    jmp_rel32,     // E9
    call_rel32,    // E8
    jcc_rel32,     // 0F 80..8F
    ret,           // C2, C3, CA, CB, CF
    jmp_indirect,  // FF /4, FF /5
    jmp_far,       // EA
    breakpoint,    // CC, the filler compilers put between functions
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

struct insn_info {
    unsigned length = 0;
    insn_flow flow = insn_flow::sequential;
    // Number of prefix bytes before the opcode.
    unsigned prefix_count = 0;
    bool operand_size_prefix = false;
    // For relative branches: where the displacement starts in the instruction and its size.
    unsigned rel_offset = 0;
    unsigned rel_size = 0;
    // For jcc forms: the condition in the low nibble of the opcode.
    unsigned char condition = 0;
};

// The longest instruction the processor accepts.
constexpr unsigned MAX_INSN_LENGTH = 15;

// Decodes the instruction at code, reading at most available bytes. Returns false when the
// bytes do not start an instruction the decoder knows (undefined or refused opcodes, VEX,
// EVEX and XOP forms, the 0F 38 and 0F 3A maps, more than 15 bytes, or fewer bytes
// available than the instruction needs); info is then left with length 0.
bool decode_insn(const std::uint8_t* code, std::size_t available, insn_info* info) noexcept;

// The target of a relative branch that sits at address: the end of the instruction plus the
// sign-extended displacement.
std::uintptr_t branch_target(const std::uint8_t* code, const insn_info& info) noexcept;

}  // namespace intercept
