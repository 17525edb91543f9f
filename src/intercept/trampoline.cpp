#include "intercept/trampoline.h"

#include <cstring>
#include <initializer_list>

#include "intercept/exec_memory.h"
#include "intercept/insn_length.h"

namespace intercept {

namespace {

constexpr std::uintptr_t CACHE_LINE = 64;
constexpr std::size_t MAX_READ = JMP_REL32_LENGTH + MAX_INSN_LENGTH + BACK_BRANCH_SCAN;

bool in_range(std::uintptr_t address, const std::uint8_t* begin, std::size_t length) {
    return address - reinterpret_cast<std::uintptr_t>(begin) < length;
}

void put_rel32(std::uint8_t* at, std::uintptr_t from_end, std::uintptr_t to) {
    const std::uint32_t rel = static_cast<std::uint32_t>(to - from_end);
    std::memcpy(at, &rel, sizeof rel);
}

// How many bytes from address on can be read: the committed, readable part of its region,
// capped at what the planner looks at.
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
    const std::size_t span =
        static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize - address;
    return span < MAX_READ ? span : MAX_READ;
}

bool fits_one_line(const std::uint8_t* at, std::size_t length) {
    return (reinterpret_cast<std::uintptr_t>(at) % CACHE_LINE) + length <= CACHE_LINE;
}

// The hot-patch form needs the 2-byte `mov edi, edi`, five nop bytes before it, and an
// 8-byte block covering both inside one cache line (so one compare-exchange writes it).
std::uint8_t* hot_patch_block(std::uint8_t* target) {
    if (target[0] != 0x8B || target[1] != 0xFF) {
        return nullptr;
    }
    for (std::uint8_t* block : {target - 5, target - 6}) {
        if (!fits_one_line(block, MAX_PATCH_LENGTH)) {
            continue;
        }
        if (readable_span(block) < MAX_PATCH_LENGTH) {
            return nullptr;
        }
        for (int i = 1; i <= 5; ++i) {
            if (target[-i] != 0x90) {
                return nullptr;
            }
        }
        return block;
    }
    return nullptr;
}

}  // namespace

LONG relocate_entry(const std::uint8_t* target, std::size_t available,
                    const std::uint8_t* stub_address, std::uint8_t* code, unsigned* code_length,
                    unsigned* moved_length) noexcept {
    const std::uintptr_t stub = reinterpret_cast<std::uintptr_t>(stub_address);
    unsigned moved = 0;
    unsigned out = 0;
    insn_info moved_insns[JMP_REL32_LENGTH];
    unsigned count = 0;
    while (moved < JMP_REL32_LENGTH) {
        insn_info info;
        if (!decode_insn(target + moved, available - moved, &info)) {
            return ERROR_INVALID_BLOCK;
        }
        switch (info.flow) {
            case insn_flow::ret:
            case insn_flow::jmp_indirect:
            case insn_flow::jmp_far:
            case insn_flow::breakpoint:
            case insn_flow::loop_rel8:
                return ERROR_INVALID_BLOCK;
            default:
                break;
        }
        if (is_relative(info.flow) && info.prefix_count != 0) {
            return ERROR_INVALID_BLOCK;
        }
        moved_insns[count++] = info;
        moved += info.length;
    }

    // A branch among the moved instructions that lands in them would run the patch's bytes.
    unsigned offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        const insn_info& info = moved_insns[i];
        if (is_relative(info.flow) &&
            in_range(branch_target(target + offset, info), target, moved)) {
            return ERROR_INVALID_BLOCK;
        }
        offset += info.length;
    }
    // The same for the code that follows, as far as its straight run can be followed. A
    // branch to the entry itself is a call of the function and goes through the replacement.
    for (unsigned at = moved; at < available && at < moved + BACK_BRANCH_SCAN;) {
        insn_info info;
        if (!decode_insn(target + at, available - at, &info)) {
            break;
        }
        if (is_relative(info.flow) &&
            in_range(branch_target(target + at, info), target + 1, moved - 1)) {
            return ERROR_INVALID_BLOCK;
        }
        const insn_flow flow = info.flow;
        if (flow == insn_flow::ret || flow == insn_flow::jmp_rel8 || flow == insn_flow::jmp_rel32 ||
            flow == insn_flow::jmp_indirect || flow == insn_flow::jmp_far ||
            flow == insn_flow::breakpoint) {
            break;
        }
        at += info.length;
    }

    offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        const insn_info& info = moved_insns[i];
        const std::uint8_t* from = target + offset;
        switch (info.flow) {
            case insn_flow::jmp_rel8:
            case insn_flow::jmp_rel32:
                code[out] = 0xE9;
                put_rel32(code + out + 1, stub + out + 5, branch_target(from, info));
                out += 5;
                break;
            case insn_flow::call_rel32:
                code[out] = 0xE8;
                put_rel32(code + out + 1, stub + out + 5, branch_target(from, info));
                out += 5;
                break;
            case insn_flow::jcc_rel8:
            case insn_flow::jcc_rel32:
                code[out] = 0x0F;
                code[out + 1] = static_cast<std::uint8_t>(0x80 | info.condition);
                put_rel32(code + out + 2, stub + out + 6, branch_target(from, info));
                out += 6;
                break;
            default:
                std::memcpy(code + out, from, info.length);
                out += info.length;
                break;
        }
        offset += info.length;
    }
    code[out] = 0xE9;
    put_rel32(code + out + 1, stub + out + 5, reinterpret_cast<std::uintptr_t>(target) + moved);
    out += 5;
    *code_length = out;
    *moved_length = moved;
    return 0;
}

LONG plan_attach(std::uint8_t* target, const void* detour, std::uint8_t* const* reusable,
                 unsigned reusable_count, entry_plan* plan) noexcept {
    *plan = entry_plan();
    plan->target = target;
    const std::size_t available = readable_span(target);
    if (available < JMP_REL32_LENGTH) {
        return ERROR_INVALID_BLOCK;
    }
    const std::uintptr_t hook = reinterpret_cast<std::uintptr_t>(detour);

    if (std::uint8_t* block = hot_patch_block(target)) {
        plan->form = patch_form::hot_patch;
        plan->patch_at = block;
        plan->patch_length = MAX_PATCH_LENGTH;
        std::memcpy(plan->original, block, MAX_PATCH_LENGTH);
        std::memcpy(plan->patched, block, MAX_PATCH_LENGTH);
        std::uint8_t* jump = plan->patched + (target - 5 - block);
        jump[0] = 0xE9;
        put_rel32(jump + 1, reinterpret_cast<std::uintptr_t>(target), hook);
        jump[5] = 0xEB;  // jmp short back over the five padding bytes
        jump[6] = 0xF9;
        plan->real_entry = target + 2;
        return 0;
    }

    std::uint8_t code[STUB_SIZE];
    unsigned code_length = 0;
    unsigned moved = 0;
    std::uint8_t* stub = nullptr;
    // A stub left by an earlier attach of the same function is reused when it still holds
    // the same relocation, so attaching and detaching again costs no memory.
    for (unsigned i = 0; i < reusable_count && stub == nullptr; ++i) {
        LONG error = relocate_entry(target, available, reusable[i], code, &code_length, &moved);
        if (error != 0) {
            return error;
        }
        if (std::memcmp(reusable[i], code, code_length) == 0) {
            stub = reusable[i];
        }
    }
    if (stub == nullptr) {
        stub = allocate_stub();
        if (stub == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        LONG error = relocate_entry(target, available, stub, code, &code_length, &moved);
        if (error == 0 && !write_stub(stub, code, code_length)) {
            error = static_cast<LONG>(::GetLastError());
            if (error == 0) {
                error = ERROR_INVALID_FUNCTION;
            }
        }
        if (error != 0) {
            release_unused_stub(stub);
            return error;
        }
        plan->stub = stub;
    }
    plan->form = patch_form::jump5;
    plan->patch_at = target;
    plan->patch_length = JMP_REL32_LENGTH;
    plan->moved_length = moved;
    std::memcpy(plan->original, target, JMP_REL32_LENGTH);
    plan->patched[0] = 0xE9;
    put_rel32(plan->patched + 1, reinterpret_cast<std::uintptr_t>(target) + JMP_REL32_LENGTH, hook);
    plan->real_entry = stub;
    return 0;
}

}  // namespace intercept
