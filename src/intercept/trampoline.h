#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace intercept {

constexpr unsigned JMP_REL32_LENGTH = 5;
// Bytes after the moved instructions in which a later branch back into them is looked for.
constexpr unsigned BACK_BRANCH_SCAN = 64;
// The most bytes one patch writes: one 8-byte compare-exchange.
constexpr unsigned MAX_PATCH_LENGTH = 8;

enum class patch_form : unsigned char {
    // A jmp rel32 over the first instructions, which move to a stub.
    jump5,
    // The entry is `mov edi, edi` after five bytes of nop padding: the padding takes the
    // jmp rel32 and the entry a 2-byte jump back to it, both in one write. Nothing moves;
    // the way to the real function is the instruction after `mov edi, edi`.
    hot_patch,
};

// What committing one attach writes, worked out before anything is written.
struct entry_plan {
    std::uint8_t* target = nullptr;
    patch_form form = patch_form::jump5;
    std::uint8_t* patch_at = nullptr;
    unsigned patch_length = 0;
    std::uint8_t original[MAX_PATCH_LENGTH] = {};
    std::uint8_t patched[MAX_PATCH_LENGTH] = {};
    // Where the real function can be called from now on: the stub, or target + 2.
    std::uint8_t* real_entry = nullptr;
    // The stub this plan filled; null for the hot-patch form.
    std::uint8_t* stub = nullptr;
    unsigned moved_length = 0;
};

// The relocated copy of the first instructions at target, for a stub at stub_address, and
// the jump to the rest of the function. Returns 0, or ERROR_INVALID_BLOCK when the entry
// cannot be moved safely: an instruction the decoder refuses, the function ends (ret, int3
// filler) or leaves by an indirect or far jump within the bytes to move, a loop or jecxz
// among them, a prefixed relative branch, or a branch from them or from the code after
// them into the moved bytes.
LONG relocate_entry(const std::uint8_t* target, std::size_t available,
                    const std::uint8_t* stub_address, std::uint8_t* code, unsigned* code_length,
                    unsigned* moved_length) noexcept;

// Chooses the form, fills a stub where one is needed and computes the bytes to write. A
// stub among `reusable` that already holds exactly this relocation is taken instead of a new
// one. Nothing outside the stub is written. Returns 0 or a Windows error code.
LONG plan_attach(std::uint8_t* target, const void* detour, std::uint8_t* const* reusable,
                 unsigned reusable_count, entry_plan* plan) noexcept;

}  // namespace intercept
