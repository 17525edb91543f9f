#include "trampoline.h"

#include <cstring>
#include <initializer_list>

#include "code_writer.h"
#include "insn_length.h"

namespace intercept {

namespace {

// The most instructions that can start within the bytes a jmp rel32 replaces.
constexpr unsigned MAX_MOVED = JMP_REL32_LENGTH;
constexpr unsigned HOT_PATCH_PADDING = 5;

bool in_range(std::uintptr_t address, const std::uint8_t* begin, std::size_t length) {
    return address - reinterpret_cast<std::uintptr_t>(begin) < length;
}

std::uintptr_t address_of(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// How many bytes from address on can be read: the rest of the committed, readable region
// that holds it.
std::size_t readable_span(const std::uint8_t* address) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) {
        return 0;
    }
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if ((info.Protect & readable) == 0 || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return 0;
    }
    return static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize - address;
}

// Where the hot-patch relay keeps its pointer: behind its `jmp [pointer]`, 4-aligned since
// every stub is.
constexpr unsigned HOT_PATCH_SLOT_OFFSET = 8;

// A hot-patch relay of this pool at `relay`: `jmp [relay + HOT_PATCH_SLOT_OFFSET]`.
bool is_hot_patch_relay(const std::uint8_t* relay, const stub_pool& pool) {
    if (!pool.owns(relay)) {
        return false;
    }
    std::uint32_t slot = 0;
    std::memcpy(&slot, relay + 2, sizeof slot);
    return relay[0] == 0xFF && relay[1] == 0x25 &&
           slot == static_cast<std::uint32_t>(address_of(relay) + HOT_PATCH_SLOT_OFFSET);
}

// The hot-patch form needs the 2-byte `mov edi, edi`, five bytes before it that are either
// padding (nop or int3, all alike) or the jump an earlier attach left there, to a relay of
// this pool (*relay), and an 8-byte block covering both that one compare-exchange can write.
std::uint8_t* hot_patch_block(std::uint8_t* target, const stub_pool& pool, std::uint8_t** relay) {
    *relay = nullptr;
    if (NATIVE_MODE != code_mode::bits32 || target[0] != 0x8B || target[1] != 0xFF) {
        return nullptr;
    }
    for (std::uint8_t* block : {target - HOT_PATCH_PADDING, target - HOT_PATCH_PADDING - 1}) {
        if (write_method_for(block, ATOMIC_WRITE_LENGTH) != write_method::one_exchange) {
            continue;
        }
        if (readable_span(block) < ATOMIC_WRITE_LENGTH) {
            return nullptr;
        }
        const std::uint8_t* padding = target - HOT_PATCH_PADDING;
        if (padding[0] == 0xE9) {
            std::int32_t displacement = 0;
            std::memcpy(&displacement, padding + 1, sizeof displacement);
            std::uint8_t* to = target + displacement;
            if (!is_hot_patch_relay(to, pool)) {
                return nullptr;
            }
            *relay = to;
            return block;
        }
        const std::uint8_t filler = padding[0];
        if (filler != 0x90 && filler != 0xCC) {
            return nullptr;
        }
        for (unsigned i = 1; i < HOT_PATCH_PADDING; ++i) {
            if (padding[i] != filler) {
                return nullptr;
            }
        }
        return block;
    }
    return nullptr;
}

struct moved_insn {
    const std::uint8_t* from;
    insn_info info;
};

constexpr bool is_call(insn_flow flow) {
    return flow == insn_flow::call_rel32 || flow == insn_flow::call_indirect;
}

// Step 1: the instructions that start within the first JMP_REL32_LENGTH bytes.
LONG collect_moved(const std::uint8_t* target, std::size_t available, moved_insn* moved,
                   unsigned* count, unsigned* moved_length) {
    unsigned length = 0;
    unsigned n = 0;
    while (length < JMP_REL32_LENGTH) {
        insn_info info;
        if (!decode_insn(target + length, available - length, &info, NATIVE_MODE)) {
            return ERROR_INVALID_BLOCK;
        }
        if (cannot_be_moved(info.flow) || (is_relative(info.flow) && info.prefix_count != 0)) {
            return ERROR_INVALID_BLOCK;
        }
        // The callee returns to the original code right after the call, so nothing moved
        // may follow it there.
        if (n > 0 && is_call(moved[n - 1].info.flow)) {
            return ERROR_INVALID_BLOCK;
        }
        moved[n++] = {target + length, info};
        length += info.length;
    }
    *count = n;
    *moved_length = length;
    return 0;
}

// Step 2: a branch that lands inside the moved bytes (past their first) would run the
// patch's bytes. The moved instructions are checked, then the rest of the function: its
// straight runs are followed on past a ret or jmp as long as an earlier forward branch says
// the function goes on, until the decoder stops or the readable bytes end. A branch to the
// entry itself is a call of the function and goes through the replacement.
bool branches_back(const std::uint8_t* target, std::size_t available, const moved_insn* moved,
                   unsigned count, unsigned moved_length) {
    for (unsigned i = 0; i < count; ++i) {
        const insn_info& info = moved[i].info;
        if (is_relative(info.flow) &&
            in_range(branch_target(moved[i].from, info), target, moved_length)) {
            return true;
        }
    }
    const std::size_t span = available < MAX_FUNCTION_SPAN ? available : MAX_FUNCTION_SPAN;
    std::size_t function_end = moved_length;  // the farthest byte known to be in the function
    for (std::size_t at = moved_length; at < span;) {
        insn_info info;
        if (!decode_insn(target + at, available - at, &info, NATIVE_MODE)) {
            break;
        }
        if (is_relative(info.flow)) {
            const std::uintptr_t to = branch_target(target + at, info);
            if (in_range(to, target + 1, moved_length - 1)) {
                return true;
            }
            if (in_range(to, target, span)) {
                const std::size_t offset = to - address_of(target);
                function_end = offset > function_end ? offset : function_end;
            }
        }
        at += info.length;
        if (ends_straight_run(info.flow) && at > function_end) {
            break;
        }
    }
    return false;
}

// A call moved out of the entry pushes the return address it had in place, so the callee
// sees what it would have seen (a PC thunk reads it) and returns to the original code.
bool emit_moved_call_return(code_writer& out, std::uint64_t return_address) {
    if constexpr (NATIVE_MODE == code_mode::bits64) {
        // push imm32 sign-extends, so the high half is written over it.
        return out.push_imm32(static_cast<std::uint32_t>(return_address)) &&
               out.mov_stack4_imm32(static_cast<std::uint32_t>(return_address >> 32));
    }
    return out.push_imm32(static_cast<std::uint32_t>(return_address));
}

bool emit_jump(code_writer& out, std::uintptr_t to) {
    if constexpr (NATIVE_MODE == code_mode::bits64) {
        return out.jmp_absolute64(to);
    }
    return out.jmp_rel32(to);
}

// bytes hold a copy of the instruction that is to end at new_end: its RIP-relative operand,
// if any, is re-aimed at the place the original addresses. False when that place is out of
// a rel32's reach from the copy.
bool reaim(const moved_insn& insn, std::uintptr_t new_end, std::uint8_t* bytes) {
    const insn_info& info = insn.info;
    if (info.rip_disp_offset == 0) {
        return true;
    }
    std::int32_t displacement;
    std::memcpy(&displacement, insn.from + info.rip_disp_offset, sizeof displacement);
    const std::uintptr_t place = address_of(insn.from) + info.length +
                                 static_cast<std::uintptr_t>(std::intptr_t{displacement});
    if (!reaches_rel32(new_end, place)) {
        return false;
    }
    const auto rel = static_cast<std::uint32_t>(place - new_end);
    std::memcpy(bytes + info.rip_disp_offset, &rel, sizeof rel);
    return true;
}

bool emit_copy(code_writer& out, const moved_insn& insn) {
    std::uint8_t bytes[MAX_INSN_LENGTH];
    std::memcpy(bytes, insn.from, insn.info.length);
    return reaim(insn, out.here() + insn.info.length, bytes) && out.copy(bytes, insn.info.length);
}

// `call r/m` becomes `jmp r/m` over the same operand (ModRM reg 2 to 4), after the pushed
// return address. An operand that addresses the stack would see the push, so it is refused,
// as is any prefix but REX.
bool emit_indirect_call_as_jump(code_writer& out, const moved_insn& insn) {
    const insn_info& info = insn.info;
    const bool rex_only =
        info.prefix_count == 0 || (NATIVE_MODE == code_mode::bits64 && info.prefix_count == 1 &&
                                   (insn.from[0] & 0xF0) == 0x40);
    const unsigned modrm_at = info.prefix_count + 1;
    const std::uint8_t modrm = insn.from[modrm_at];
    const bool uses_stack =
        (modrm & 7) == 4 && ((modrm >> 6) == 3 || (insn.from[modrm_at + 1] & 7) == 4);
    if (!rex_only || uses_stack) {
        return false;
    }
    std::uint8_t bytes[MAX_INSN_LENGTH];
    std::memcpy(bytes, insn.from, info.length);
    bytes[modrm_at] = static_cast<std::uint8_t>((modrm & 0xC7) | (4 << 3));
    return reaim(insn, out.here() + info.length, bytes) && out.copy(bytes, info.length);
}

bool emit_one(code_writer& out, const moved_insn& insn) {
    const insn_info& info = insn.info;
    switch (info.flow) {
        case insn_flow::jmp_rel8:
        case insn_flow::jmp_rel32:
            return out.jmp_rel32(branch_target(insn.from, info));
        case insn_flow::jcc_rel8:
        case insn_flow::jcc_rel32:
            return out.jcc_rel32(info.condition, branch_target(insn.from, info));
        case insn_flow::call_rel32:
            return emit_moved_call_return(out, address_of(insn.from) + info.length) &&
                   emit_jump(out, branch_target(insn.from, info));
        case insn_flow::call_indirect:
            return emit_moved_call_return(out, address_of(insn.from) + info.length) &&
                   emit_indirect_call_as_jump(out, insn);
        default:
            return emit_copy(out, insn);
    }
}

// Step 3: the stub's code. A moved call is last and hands control back by itself; otherwise
// a jump back to the first byte not moved ends the stub.
LONG emit_moved(const moved_insn* moved, unsigned count, std::uintptr_t resume, code_writer& out) {
    for (unsigned i = 0; i < count; ++i) {
        if (!emit_one(out, moved[i])) {
            return ERROR_INVALID_BLOCK;
        }
    }
    if (is_call(moved[count - 1].info.flow)) {
        return 0;
    }
    return out.jmp_rel32(resume) ? 0 : ERROR_INVALID_BLOCK;
}

// The relay's code: an absolute jump to the replacement.
unsigned relay_code(const void* detour, std::uint8_t* code) {
    code_writer out(code, STUB_SIZE, 0);
    out.jmp_absolute64(address_of(detour));
    return out.length();
}

LONG stub_write_error() {
    const LONG error = static_cast<LONG>(::GetLastError());
    return error != 0 ? error : ERROR_INVALID_FUNCTION;
}

// The hot-patch form. The padding's jump goes to the relay that an earlier attach left, or
// to a new one aimed at the replacement; the relay's pointer is changed at the commit.
LONG plan_hot_patch(std::uint8_t* target, std::uint8_t* block, std::uint8_t* relay,
                    const void* detour, stub_pool& pool, entry_plan* plan) {
    if (relay == nullptr) {
        relay = pool.allocate(target);
        if (relay == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::uint8_t code[HOT_PATCH_SLOT_OFFSET + sizeof(std::uint32_t)];
        std::memset(code, 0xCC, sizeof code);
        code_writer jump(code, HOT_PATCH_SLOT_OFFSET, address_of(relay));
        jump.jmp_indirect_abs32(
            static_cast<std::uint32_t>(address_of(relay) + HOT_PATCH_SLOT_OFFSET));
        const auto to = static_cast<std::uint32_t>(address_of(detour));
        std::memcpy(code + HOT_PATCH_SLOT_OFFSET, &to, sizeof to);
        if (!stub_pool::write(relay, code, sizeof code)) {
            const LONG error = stub_write_error();
            pool.release_unused(relay);
            return error;
        }
        plan->fresh_relay = relay;
    }
    plan->form = patch_form::hot_patch;
    plan->patch_at = block;
    plan->patch_length = ATOMIC_WRITE_LENGTH;
    plan->relay = relay;
    plan->relay_slot = reinterpret_cast<void* volatile*>(relay + HOT_PATCH_SLOT_OFFSET);
    plan->slot_before = *plan->relay_slot;
    plan->slot_value = const_cast<void*>(detour);
    std::memcpy(plan->original, block, ATOMIC_WRITE_LENGTH);
    std::memcpy(plan->restored, block, ATOMIC_WRITE_LENGTH);
    const unsigned jump_at = static_cast<unsigned>(target - HOT_PATCH_PADDING - block);
    code_writer jump(plan->restored + jump_at, JMP_REL32_LENGTH,
                     address_of(target) - HOT_PATCH_PADDING);
    jump.jmp_rel32(address_of(relay));
    plan->restored[jump_at + JMP_REL32_LENGTH] = 0x8B;  // mov edi, edi
    plan->restored[jump_at + JMP_REL32_LENGTH + 1] = 0xFF;
    std::memcpy(plan->patched, plan->restored, ATOMIC_WRITE_LENGTH);
    // jmp short back over the five padding bytes
    plan->patched[jump_at + JMP_REL32_LENGTH] = 0xEB;
    plan->patched[jump_at + JMP_REL32_LENGTH + 1] =
        static_cast<std::uint8_t>(-static_cast<int>(HOT_PATCH_PADDING + SELF_LOOP_LENGTH));
    plan->real_entry = target + SELF_LOOP_LENGTH;
    return 0;
}

// The trampoline: a stub of an earlier plan that still holds exactly this relocation, or a
// fresh one.
LONG place_trampoline(std::uint8_t* target, std::size_t available, stub_pool& pool,
                      const entry_plan* const* earlier, unsigned earlier_count, entry_plan* plan) {
    std::uint8_t code[STUB_SIZE];
    unsigned code_length = 0;
    unsigned moved = 0;
    for (unsigned i = 0; i < earlier_count; ++i) {
        std::uint8_t* stub = earlier[i]->real_entry;
        if (earlier[i]->form != patch_form::jump5) {
            continue;
        }
        const LONG error = relocate_entry(target, available, stub, code, &code_length, &moved);
        if (error != 0) {
            return error;
        }
        if (std::memcmp(stub, code, code_length) == 0) {
            plan->real_entry = stub;
            plan->moved_length = moved;
            return 0;
        }
    }
    std::uint8_t* stub = pool.allocate(target);
    if (stub == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    LONG error = relocate_entry(target, available, stub, code, &code_length, &moved);
    if (error == 0 && !stub_pool::write(stub, code, code_length)) {
        error = stub_write_error();
    }
    if (error != 0) {
        pool.release_unused(stub);
        return error;
    }
    plan->real_entry = stub;
    plan->fresh_trampoline = stub;
    plan->moved_length = moved;
    return 0;
}

// Where the entry's jump goes: the replacement itself when a rel32 reaches it, otherwise a
// relay near the entry (an earlier one to the same replacement, or a fresh one).
LONG place_relay(std::uint8_t* target, const void* detour, stub_pool& pool,
                 const entry_plan* const* earlier, unsigned earlier_count, entry_plan* plan) {
    if (reaches_rel32(address_of(target) + JMP_REL32_LENGTH, address_of(detour))) {
        return 0;
    }
    std::uint8_t code[STUB_SIZE];
    const unsigned length = relay_code(detour, code);
    for (unsigned i = 0; i < earlier_count; ++i) {
        std::uint8_t* relay = earlier[i]->relay;
        if (relay != nullptr && std::memcmp(relay, code, length) == 0) {
            plan->relay = relay;
            return 0;
        }
    }
    std::uint8_t* relay = pool.allocate(target);
    if (relay == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!stub_pool::write(relay, code, length)) {
        const LONG error = stub_write_error();
        pool.release_unused(relay);
        return error;
    }
    plan->relay = relay;
    plan->fresh_relay = relay;
    return 0;
}

}  // namespace

LONG relocate_entry(const std::uint8_t* target, std::size_t available,
                    const std::uint8_t* stub_address, std::uint8_t* code, unsigned* code_length,
                    unsigned* moved_length) noexcept {
    moved_insn moved[MAX_MOVED];
    unsigned count = 0;
    unsigned length = 0;
    LONG error = collect_moved(target, available, moved, &count, &length);
    if (error != 0) {
        return error;
    }
    if (branches_back(target, available, moved, count, length)) {
        return ERROR_INVALID_BLOCK;
    }
    code_writer out(code, STUB_SIZE, address_of(stub_address));
    error = emit_moved(moved, count, address_of(target) + length, out);
    if (error != 0) {
        return error;
    }
    *code_length = out.length();
    *moved_length = length;
    return 0;
}

LONG plan_attach(std::uint8_t* target, const void* detour, stub_pool& pool,
                 const entry_plan* const* earlier, unsigned earlier_count,
                 entry_plan* plan) noexcept {
    *plan = entry_plan();
    plan->target = target;
    const std::size_t available = readable_span(target);
    if (available < JMP_REL32_LENGTH) {
        return ERROR_INVALID_BLOCK;
    }
    std::uint8_t* hot_patch_relay = nullptr;
    if (std::uint8_t* block = hot_patch_block(target, pool, &hot_patch_relay)) {
        const LONG error = plan_hot_patch(target, block, hot_patch_relay, detour, pool, plan);
        if (error != 0) {
            *plan = entry_plan();
        }
        return error;
    }
    if (write_method_for(target, JMP_REL32_LENGTH) == write_method::refused) {
        return ERROR_INVALID_BLOCK;
    }

    LONG error = place_trampoline(target, available, pool, earlier, earlier_count, plan);
    if (error == 0) {
        error = place_relay(target, detour, pool, earlier, earlier_count, plan);
    }
    if (error == 0) {
        code_writer jump(plan->patched, JMP_REL32_LENGTH, address_of(target));
        const void* to = plan->relay != nullptr ? plan->relay : detour;
        error = jump.jmp_rel32(address_of(to)) ? 0 : ERROR_INVALID_BLOCK;
    }
    if (error != 0) {
        pool.release_unused(plan->fresh_trampoline);
        pool.release_unused(plan->fresh_relay);
        *plan = entry_plan();
        return error;
    }
    plan->form = patch_form::jump5;
    plan->patch_at = target;
    plan->patch_length = JMP_REL32_LENGTH;
    std::memcpy(plan->original, target, JMP_REL32_LENGTH);
    std::memcpy(plan->restored, target, JMP_REL32_LENGTH);
    return 0;
}

}  // namespace intercept
