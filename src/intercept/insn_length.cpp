#include "intercept/insn_length.h"

#include <cstring>

#include "intercept/opcode_tables.h"

namespace intercept {

namespace {

namespace ot = opcode_tables;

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

}  // namespace

bool decode_insn(const std::uint8_t* code, std::size_t available, insn_info* info) noexcept {
    insn_info out;
    *info = out;
    if (available > MAX_INSN_LENGTH) {
        available = MAX_INSN_LENGTH;
    }

    bool operand16 = false;
    bool address16 = false;
    bool rep_prefix = false;
    std::size_t at = 0;
    while (at < available && (ot::ONE_BYTE_MAP[code[at]] & ot::PREFIX)) {
        operand16 |= code[at] == 0x66;
        address16 |= code[at] == 0x67;
        rep_prefix |= code[at] == 0xF2 || code[at] == 0xF3;
        ++at;
    }
    if (at >= available) {
        return false;
    }
    out.prefix_count = static_cast<unsigned>(at);
    out.operand_size_prefix = operand16;
    const bool repz = at > 0 && std::memchr(code, 0xF3, at) != nullptr;

    const std::uint8_t opcode = code[at++];
    bool two_byte = false;
    std::uint8_t second = 0;
    unsigned char cell;
    if (opcode == 0x0F) {
        if (at >= available) {
            return false;
        }
        two_byte = true;
        second = code[at++];
        cell = ot::TWO_BYTE_MAP[second];
    } else {
        cell = ot::ONE_BYTE_MAP[opcode];
    }
    if (cell & ot::REFUSED) {
        return false;
    }
    // The disassembler folds FWAIT into a following x87 instruction; take neither reading.
    if (!two_byte && opcode == 0x9B && at < available && code[at] >= 0xD8 && code[at] <= 0xDF) {
        return false;
    }

    const std::uint8_t* modrm = code + at;
    const unsigned reg = at < available ? (modrm[0] >> 3) & 7 : 0;
    const unsigned mod = at < available ? modrm[0] >> 6 : 0;
    if (cell & ot::HAS_MODRM) {
        if (at >= available) {
            return false;
        }
        if (((cell & ot::MEMORY_ONLY) && mod == 3) || ((cell & ot::REGISTER_ONLY) && mod != 3)) {
            return false;
        }
        if (!two_byte) {
            switch (opcode) {
                case 0x62:  // BOUND; with a register operand it is the EVEX prefix
                case 0xC4:  // LES; VEX
                case 0xC5:  // LDS; VEX
                    if (mod == 3) {
                        return false;
                    }
                    break;
                case 0x8F:  // POP r/m; other reg values are XOP
                case 0xC6:  // MOV r/m, imm; reg 7 is XABORT/XBEGIN, the rest undefined
                case 0xC7:
                    if (reg != 0) {
                        return false;
                    }
                    break;
                case 0xFE:
                    if (reg > 1) {
                        return false;
                    }
                    break;
                case 0xFF:
                    // Far call and far jump need a memory operand.
                    if (reg == 7 || ((reg == 3 || reg == 5) && mod == 3)) {
                        return false;
                    }
                    break;
                default:
                    break;
            }
        } else {
            switch (second) {
                case 0x78:  // VMREAD; under 66 or F2 it is EXTRQ/INSERTQ with two immediates
                case 0x79:
                    if (operand16 || rep_prefix) {
                        return false;
                    }
                    break;
                case 0xB8:  // POPCNT only with F3; without it the IA-64 escape
                    if (!repz) {
                        return false;
                    }
                    break;
                default:
                    break;
            }
        }
        // Moves to and from control and debug registers ignore mod: always a register.
        const bool register_only = two_byte && second >= 0x20 && second <= 0x23;
        const unsigned length = register_only ? 1 : modrm_length(modrm, available - at, address16);
        if (length == 0) {
            return false;
        }
        at += length;
    }

    unsigned immediate = 0;
    switch (cell & ot::IMM_MASK) {
        case ot::IMM_8:
            immediate = 1;
            break;
        case ot::IMM_16:
            immediate = 2;
            break;
        case ot::IMM_Z:
            immediate = operand16 ? 2 : 4;
            break;
        case ot::IMM_FAR:
            immediate = (operand16 ? 2 : 4) + 2;
            break;
        case ot::IMM_MOFFS:
            immediate = address16 ? 2 : 4;
            break;
        case ot::IMM_16_8:
            immediate = 3;
            break;
        case ot::IMM_GROUP3:
            if (reg < 2) {
                immediate = opcode == 0xF6 ? 1 : (operand16 ? 2 : 4);
            }
            break;
        default:
            break;
    }
    const std::size_t immediate_at = at;
    at += immediate;
    if (at > available) {
        return false;
    }
    out.length = static_cast<unsigned>(at);

    if (two_byte) {
        if (second >= 0x80 && second <= 0x8F) {
            out.flow = insn_flow::jcc_rel32;
            out.condition = second & 0x0F;
        }
    } else if (opcode >= 0x70 && opcode <= 0x7F) {
        out.flow = insn_flow::jcc_rel8;
        out.condition = opcode & 0x0F;
    } else {
        switch (opcode) {
            case 0xEB:
                out.flow = insn_flow::jmp_rel8;
                break;
            case 0xE0:
            case 0xE1:
            case 0xE2:
            case 0xE3:
                out.flow = insn_flow::loop_rel8;
                break;
            case 0xE9:
                out.flow = insn_flow::jmp_rel32;
                break;
            case 0xE8:
                out.flow = insn_flow::call_rel32;
                break;
            case 0xC2:
            case 0xC3:
            case 0xCA:
            case 0xCB:
            case 0xCF:
                out.flow = insn_flow::ret;
                break;
            case 0xEA:
                out.flow = insn_flow::jmp_far;
                break;
            case 0xCC:
                out.flow = insn_flow::breakpoint;
                break;
            case 0xFF:
                if (reg == 4 || reg == 5) {
                    out.flow = insn_flow::jmp_indirect;
                }
                break;
            default:
                break;
        }
    }
    if (is_relative(out.flow)) {
        out.rel_offset = static_cast<unsigned>(immediate_at);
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
           static_cast<std::uintptr_t>(displacement);
}

}  // namespace intercept
