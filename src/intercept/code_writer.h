#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace intercept {

// A rel32 reaches to within ±2 GB of the end of its instruction. In 32-bit code the address
// space wraps, so every target is in reach.
inline bool reaches_rel32(std::uintptr_t from_end, std::uintptr_t to) noexcept {
    const auto delta = static_cast<std::int64_t>(static_cast<std::intptr_t>(to - from_end));
    return delta >= INT32_MIN && delta <= INT32_MAX;
}

// Builds code in a local buffer for the place it will run at (`address`), so that relative
// operands are computed for that place. Each emitter returns false, having added nothing,
// when the buffer is full or a target is out of reach.
class code_writer {
public:
    code_writer(std::uint8_t* buffer, std::size_t capacity, std::uintptr_t address) noexcept
        : m_buffer(buffer), m_capacity(capacity), m_address(address) {}

    unsigned length() const noexcept { return m_length; }
    // The address at which the next byte will run.
    std::uintptr_t here() const noexcept { return m_address + m_length; }

    bool copy(const std::uint8_t* bytes, unsigned length) noexcept {
        if (!room(length)) {
            return false;
        }
        std::memcpy(m_buffer + m_length, bytes, length);
        m_length += length;
        return true;
    }

    // E9 rel32
    bool jmp_rel32(std::uintptr_t to) noexcept { return opcode_rel32({0xE9}, 1, to); }
    // E8 rel32
    bool call_rel32(std::uintptr_t to) noexcept { return opcode_rel32({0xE8}, 1, to); }
    // 0F 8x rel32, x the condition
    bool jcc_rel32(unsigned char condition, std::uintptr_t to) noexcept {
        return opcode_rel32({0x0F, static_cast<std::uint8_t>(0x80 | (condition & 0x0F))}, 2, to);
    }
    // 68 imm32: sign-extended to 64 bits in 64-bit mode
    bool push_imm32(std::uint32_t value) noexcept {
        const std::uint8_t code[5] = {0x68};
        return copy_with_u32(code, 5, 1, value);
    }
    // C7 44 24 04 imm32: mov dword [esp+4] / [rsp+4], imm32
    bool mov_stack4_imm32(std::uint32_t value) noexcept {
        const std::uint8_t code[8] = {0xC7, 0x44, 0x24, 0x04};
        return copy_with_u32(code, 8, 4, value);
    }
    // FF 25 abs32: jmp dword [slot], through a pointer at an absolute address (32-bit code
    // only; in 64-bit code the same bytes address rip-relative).
    bool jmp_indirect_abs32(std::uint32_t slot) noexcept {
        const std::uint8_t code[6] = {0xFF, 0x25};
        return copy_with_u32(code, 6, 2, slot);
    }
    // FF 25 00000000 followed by the 8-byte target: jmp qword [rip+0], an absolute jump to
    // anywhere (64-bit code only).
    bool jmp_absolute64(std::uint64_t to) noexcept {
        const std::uint8_t code[6] = {0xFF, 0x25, 0, 0, 0, 0};
        if (!room(sizeof code + sizeof to)) {
            return false;
        }
        copy(code, sizeof code);
        std::memcpy(m_buffer + m_length, &to, sizeof to);
        m_length += sizeof to;
        return true;
    }

private:
    bool room(std::size_t length) const noexcept { return m_length + length <= m_capacity; }

    struct opcode_bytes {
        std::uint8_t b[2];
    };
    bool opcode_rel32(opcode_bytes opcode, unsigned opcode_length, std::uintptr_t to) noexcept {
        const unsigned length = opcode_length + 4;
        const std::uintptr_t end = here() + length;
        if (!room(length) || !reaches_rel32(end, to)) {
            return false;
        }
        std::uint8_t code[6] = {opcode.b[0], opcode.b[1]};
        return copy_with_u32(code, length, opcode_length, static_cast<std::uint32_t>(to - end));
    }
    bool copy_with_u32(const std::uint8_t* code, unsigned length, unsigned at,
                       std::uint32_t value) noexcept {
        std::uint8_t bytes[8];
        std::memcpy(bytes, code, length);
        std::memcpy(bytes + at, &value, sizeof value);
        return copy(bytes, length);
    }

    std::uint8_t* m_buffer;
    std::size_t m_capacity;
    std::uintptr_t m_address;
    unsigned m_length = 0;
};

}  // namespace intercept
