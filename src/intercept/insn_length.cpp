#include "insn_length.h"

#include <cstring>

#include "opcode_tables.h"

namespace intercept {

namespace {

namespace ot = opcode_tables;

// What the prefixes before the opcode say.
struct prefix_state {
    unsigned count = 0;
    bool operand16 = false;
    bool address_size = false;  // 67: 16-bit addressing in 32-bit mode, 32-bit in 64-bit mode
    bool rep = false;           // F2 or F3
    bool repz = false;          // F3
    unsigned char rex = 0;      // 64-bit mode only; 0 when absent
};

enum class opcode_map : unsigned char { one_byte, two_byte, three_byte_38, three_byte_3a };

// The opcode as the tables see it.
struct opcode_state {
    opcode_map map = opcode_map::one_byte;
    std::uint8_t opcode = 0;  // the last opcode byte
    unsigned char cell = 0;
    unsigned modrm_at = 0;  // where ModRM (or the immediate, without one) starts
};

constexpr bool is_rex(std::uint8_t byte) {
    return (byte & 0xF0) == 0x40;
}
constexpr bool rex_w(unsigned char rex) {
    return (rex & 0x08) != 0;
}

// Step 1: the legacy prefixes and, in 64-bit mode, a REX prefix, which counts only when it
// comes last; anything after it but the opcode is refused.
bool read_prefixes(const std::uint8_t* code, std::size_t available, code_mode mode,
                   prefix_state* out) {
    std::size_t at = 0;
    while (at < available && (ot::ONE_BYTE_MAP[code[at]] & ot::PREFIX)) {
        out->operand16 |= code[at] == 0x66;
        out->address_size |= code[at] == 0x67;
        out->rep |= code[at] == 0xF2 || code[at] == 0xF3;
        out->repz |= code[at] == 0xF3;
        ++at;
    }
    if (mode == code_mode::bits64 && at < available && is_rex(code[at])) {
        out->rex = code[at++];
        if (at < available &&
            ((ot::ONE_BYTE_MAP[code[at]] & ot::PREFIX) != 0 || is_rex(code[at]))) {
            return false;
        }
    }
    if (at >= available) {
        return false;
    }
    out->count = static_cast<unsigned>(at);
    return true;
}

// Step 2: the opcode bytes and their cell in the map they belong to.
bool read_opcode(const std::uint8_t* code, std::size_t available, code_mode mode,
                 const prefix_state& prefixes, opcode_state* out) {
    unsigned at = prefixes.count;
    const std::uint8_t first = code[at++];
    if (first != 0x0F) {
        out->opcode = first;
        out->cell =
            mode == code_mode::bits64 ? ot::ONE_BYTE_MAP_64[first] : ot::ONE_BYTE_MAP[first];
    } else {
        if (at >= available) {
            return false;
        }
        const std::uint8_t second = code[at++];
        if (mode == code_mode::bits64 && (second == 0x38 || second == 0x3A)) {
            if (at >= available) {
                return false;
            }
            out->map = second == 0x38 ? opcode_map::three_byte_38 : opcode_map::three_byte_3a;
            out->opcode = code[at++];
            out->cell = second == 0x38 ? ot::THREE_BYTE_38_CELL : ot::THREE_BYTE_3A_CELL;
        } else {
            out->map = opcode_map::two_byte;
            out->opcode = second;
            out->cell = ot::TWO_BYTE_MAP[second];
        }
    }
    out->modrm_at = at;
    return (out->cell & ot::REFUSED) == 0;
}

// Step 3: forms of otherwise known opcodes that are undefined, belong to another
// instruction set (VEX, EVEX, XOP), or that the disassembler reads differently.
bool refused_form(const std::uint8_t* code, std::size_t available, code_mode mode,
                  const prefix_state& prefixes, const opcode_state& op) {
    const unsigned at = op.modrm_at;
    if (op.map == opcode_map::one_byte && op.opcode == 0x9B && at < available && code[at] >= 0xD8 &&
        code[at] <= 0xDF) {
        // The disassembler folds FWAIT into a following x87 instruction; take neither reading.
        return true;
    }
    if (mode == code_mode::bits64 && prefixes.operand16 &&
        ((op.map == opcode_map::one_byte && (op.opcode == 0xE8 || op.opcode == 0xE9)) ||
         (op.map == opcode_map::two_byte && op.opcode >= 0x80 && op.opcode <= 0x8F))) {
        return true;
    }
    if ((op.cell & ot::HAS_MODRM) == 0) {
        return false;
    }
    if (at >= available) {
        return true;
    }
    const unsigned mod = code[at] >> 6;
    const unsigned reg = (code[at] >> 3) & 7;
    if (((op.cell & ot::MEMORY_ONLY) && mod == 3) || ((op.cell & ot::REGISTER_ONLY) && mod != 3)) {
        return true;
    }
    if (op.map == opcode_map::one_byte) {
        switch (op.opcode) {
            case 0x62:  // BOUND; with a register operand it is the EVEX prefix
            case 0xC4:  // LES; VEX
            case 0xC5:  // LDS; VEX
                return mod == 3;
            case 0x8F:  // POP r/m; other reg values are XOP
            case 0xC6:  // MOV r/m, imm; reg 7 is XABORT/XBEGIN, the rest undefined
            case 0xC7:
                return reg != 0;
            case 0xFE:
                return reg > 1;
            case 0xFF:
                // Far call and far jump need a memory operand.
                return reg == 7 || ((reg == 3 || reg == 5) && mod == 3);
            default:
                return false;
        }
    }
    if (op.map == opcode_map::two_byte) {
        switch (op.opcode) {
            case 0x78:  // VMREAD; under 66 or F2 it is EXTRQ/INSERTQ with two immediates
            case 0x79:
                return prefixes.operand16 || prefixes.rep;
            case 0xB8:  // POPCNT only with F3; without it the IA-64 escape
                return !prefixes.repz;
            default:
                return false;
        }
    }
    return false;
}

// Bytes taken by ModRM and what it asks for (SIB, displacement), or 0 when they do not fit.
unsigned modrm_length(const std::uint8_t* p, std::size_t available, bool address16) {
    if (available < 1) {
        return 0;
    }
    const unsigned mod = p[0] >> 6;
    const unsigned rm = p[0] & 7;
    unsigned length = 1;
    if (mod == 3) {
        return length;
    }
    if (address16) {
        if (mod == 0 && rm == 6) {
            length += 2;
        } else if (mod == 1) {
            length += 1;
        } else if (mod == 2) {
            length += 2;
        }
    } else {
        if (rm == 4) {
            if (available < 2) {
                return 0;
            }
            const unsigned base = p[1] & 7;
            length += 1;
            if (mod == 0 && base == 5) {
                length += 4;
            }
        }
        if (mod == 0 && rm == 5) {
            length += 4;
        } else if (mod == 1) {
            length += 1;
        } else if (mod == 2) {
            length += 4;
        }
    }
    return length <= available ? length : 0;
}

unsigned immediate_length(code_mode mode, const prefix_state& prefixes, const opcode_state& op,
                          unsigned reg) {
    const bool wide = mode == code_mode::bits64 && rex_w(prefixes.rex);
    const unsigned z = prefixes.operand16 && !wide ? 2 : 4;
    switch (op.cell & ot::IMM_MASK) {
        case ot::IMM_8:
            return 1;
        case ot::IMM_16:
            return 2;
        case ot::IMM_Z:
            // mov r64, imm64 is the one instruction with an 8-byte immediate.
            if (wide && op.map == opcode_map::one_byte && op.opcode >= 0xB8 && op.opcode <= 0xBF) {
                return 8;
            }
            return z;
        case ot::IMM_FAR:
            return z + 2;
        case ot::IMM_MOFFS:
            if (mode == code_mode::bits64) {
                return prefixes.address_size ? 4 : 8;
            }
            return prefixes.address_size ? 2 : 4;
        case ot::IMM_16_8:
            return 3;
        case ot::IMM_GROUP3:
            if (reg < 2) {
                return op.opcode == 0xF6 ? 1 : z;
            }
            return 0;
        default:
            return 0;
    }
}

// Step 4: ModRM with its SIB and displacement, then the immediate. Returns the whole
// length, or 0 when the bytes run out; notes where a RIP-relative displacement sits.
unsigned operand_length(const std::uint8_t* code, std::size_t available, code_mode mode,
                        const prefix_state& prefixes, const opcode_state& op,
                        unsigned* immediate_at, unsigned* immediate, unsigned* rip_disp_at) {
    unsigned at = op.modrm_at;
    unsigned reg = 0;
    if (op.cell & ot::HAS_MODRM) {
        const std::uint8_t modrm = code[at];
        reg = (modrm >> 3) & 7;
        // Moves to and from control and debug registers ignore mod: always a register.
        const bool register_only =
            op.map == opcode_map::two_byte && op.opcode >= 0x20 && op.opcode <= 0x23;
        const bool address16 = mode == code_mode::bits32 && prefixes.address_size;
        const unsigned length =
            register_only ? 1 : modrm_length(code + at, available - at, address16);
        if (length == 0) {
            return 0;
        }
        if (mode == code_mode::bits64 && !register_only && (modrm & 0xC7) == 0x05) {
            *rip_disp_at = at + 1;
        }
        at += length;
    }
    *immediate_at = at;
    *immediate = immediate_length(mode, prefixes, op, reg);
    at += *immediate;
    return at <= available ? at : 0;
}

// Step 5: what the instruction does to the flow.
insn_flow classify_flow(const std::uint8_t* code, const opcode_state& op,
                        unsigned char* condition) {
    if (op.map == opcode_map::two_byte) {
        if (op.opcode >= 0x80 && op.opcode <= 0x8F) {
            *condition = op.opcode & 0x0F;
            return insn_flow::jcc_rel32;
        }
        return insn_flow::sequential;
    }
    if (op.map != opcode_map::one_byte) {
        return insn_flow::sequential;
    }
    if (op.opcode >= 0x70 && op.opcode <= 0x7F) {
        *condition = op.opcode & 0x0F;
        return insn_flow::jcc_rel8;
    }
    switch (op.opcode) {
        case 0xEB:
            return insn_flow::jmp_rel8;
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3:
            return insn_flow::loop_rel8;
        case 0xE9:
            return insn_flow::jmp_rel32;
        case 0xE8:
            return insn_flow::call_rel32;
        case 0xC2:
        case 0xC3:
        case 0xCA:
        case 0xCB:
        case 0xCF:
            return insn_flow::ret;
        case 0xEA:
            return insn_flow::jmp_far;
        case 0x9A:
            return insn_flow::call_far;
        case 0xCC:
            return insn_flow::breakpoint;
        case 0xFF: {
            switch ((code[op.modrm_at] >> 3) & 7) {
                case 2:
                    return insn_flow::call_indirect;
                case 3:
                    return insn_flow::call_far;
                case 4:
                case 5:
                    return insn_flow::jmp_indirect;
                default:
                    return insn_flow::sequential;
            }
        }
        default:
            return insn_flow::sequential;
    }
}

}  // namespace

bool decode_insn(const std::uint8_t* code, std::size_t available, insn_info* info,
                 code_mode mode) noexcept {
    *info = insn_info();
    if (available > MAX_INSN_LENGTH) {
        available = MAX_INSN_LENGTH;
    }
    prefix_state prefixes;
    opcode_state op;
    if (!read_prefixes(code, available, mode, &prefixes) ||
        !read_opcode(code, available, mode, prefixes, &op) ||
        refused_form(code, available, mode, prefixes, op)) {
        return false;
    }
    unsigned immediate_at = 0;
    unsigned immediate = 0;
    unsigned rip_disp_at = 0;
    const unsigned length = operand_length(code, available, mode, prefixes, op, &immediate_at,
                                           &immediate, &rip_disp_at);
    if (length == 0) {
        return false;
    }

    insn_info out;
    out.length = length;
    out.prefix_count = prefixes.count + (prefixes.rex != 0 ? 1 : 0);
    out.operand_size_prefix = prefixes.operand16;
    out.flow = classify_flow(code, op, &out.condition);
    out.rip_disp_offset = rip_disp_at;
    if (is_relative(out.flow)) {
        out.rel_offset = immediate_at;
        out.rel_size = immediate;
    }
    *info = out;
    return true;
}

std::uintptr_t branch_target(const std::uint8_t* code, const insn_info& info) noexcept {
    std::int32_t displacement = 0;
    const std::uint8_t* rel = code + info.rel_offset;
    if (info.rel_size == 1) {
        displacement = static_cast<std::int8_t>(rel[0]);
    } else if (info.rel_size == 2) {
        std::int16_t value;
        std::memcpy(&value, rel, sizeof value);
        displacement = value;
    } else if (info.rel_size == 4) {
        std::memcpy(&displacement, rel, sizeof displacement);
    }
    return reinterpret_cast<std::uintptr_t>(code) + info.length +
           static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
}

}  // namespace intercept
