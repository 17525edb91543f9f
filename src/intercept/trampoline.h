#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "code_patch.h"
#include "exec_memory.h"

namespace intercept {

// Forward branches that make the function go on past a ret or jmp are followed only when
// they land within this distance of the entry; a jump further away is taken for a tail call
// into other code.
constexpr std::size_t MAX_FUNCTION_SPAN = 64 * 1024;

enum class patch_form : unsigned char {
    // A jmp rel32 over the first instructions, which move to a stub.
    jump5,
    // 32-bit code only: the entry is `mov edi, edi` after five bytes of padding (nop or
    // int3). The first attach writes a jmp rel32 into the padding and the entry's 2-byte jump
    // back to it, in one write. The padding's jump leads to a relay of the entry's own,
    // `jmp [pointer]`, and is kept for good: detach and attach change the entry's two bytes
    // only, and an attach with another replacement changes the relay's pointer first. Nothing
    // moves; the way to the real function is the instruction after `mov edi, edi`.
    hot_patch,
};

// What committing one attach writes, worked out before anything is written.
struct entry_plan {
    std::uint8_t* target = nullptr;
    patch_form form = patch_form::jump5;
    std::uint8_t* patch_at = nullptr;
    unsigned patch_length = 0;
    // What the attach finds, what it writes, and what a detach writes back: the original
    // bytes, except in the hot-patch form, where the padding keeps its jump and only the
    // entry's `mov edi, edi` returns.
    std::uint8_t original[ATOMIC_WRITE_LENGTH] = {};
    std::uint8_t patched[ATOMIC_WRITE_LENGTH] = {};
    std::uint8_t restored[ATOMIC_WRITE_LENGTH] = {};
    // Where the real function can be called from now on: the trampoline, or target + 2.
    std::uint8_t* real_entry = nullptr;
    // The relay the entry jumps to when the replacement lies beyond a rel32's reach of it
    // (64-bit code), or the hot-patch form's relay; null when the entry jumps to the
    // replacement directly.
    std::uint8_t* relay = nullptr;
    // The hot-patch form: the relay's pointer, what the attach puts there, and what it held
    // (the same when the relay is new or already leads to this replacement).
    void* volatile* relay_slot = nullptr;
    void* slot_value = nullptr;
    void* slot_before = nullptr;
    // Stubs this plan filled, to be handed back if the plan is abandoned; reused ones are
    // not listed.
    std::uint8_t* fresh_trampoline = nullptr;
    std::uint8_t* fresh_relay = nullptr;
    unsigned moved_length = 0;
};

// The relocated copy of the first instructions at target, for a stub at stub_address, and
// the jump to the rest of the function. available is how many bytes from target on can be
// read. Returns 0, or ERROR_INVALID_BLOCK when the entry cannot be moved safely: an
// instruction the decoder refuses, the function ends (ret, int3 filler) or leaves by an
// indirect or far jump within the bytes to move, a loop or jecxz among them, a prefixed
// relative branch, a call that is not the last instruction moved, a branch or operand that
// cannot be re-aimed from the stub, or a branch from the moved bytes or from the rest of the
// function into them. The rest of the function is followed as far as the decoder can read
// it within `available` (see MAX_FUNCTION_SPAN).
LONG relocate_entry(const std::uint8_t* target, std::size_t available,
                    const std::uint8_t* stub_address, std::uint8_t* code, unsigned* code_length,
                    unsigned* moved_length) noexcept;

// Chooses the form, fills the stubs it needs and computes the bytes to write. Stubs of
// earlier plans for the same target (`earlier`) that already hold exactly what is needed are
// taken instead of new ones, and so is the relay that a hot-patch entry's padding already
// jumps to. Nothing outside the stubs is written. Returns 0 or a Windows error code.
LONG plan_attach(std::uint8_t* target, const void* detour, stub_pool& pool,
                 const entry_plan* const* earlier, unsigned earlier_count,
                 entry_plan* plan) noexcept;

}  // namespace intercept
