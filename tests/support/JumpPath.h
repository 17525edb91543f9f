#pragma once

// What a patched entry leads to, as the code there says: the module that holds an address,
// and the places a jump passes through.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support {

// The module that holds address, or null; its reference count is left as it is.
inline HMODULE ModuleOf(const void* address) {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(address), &module);
    return module;
}

// The code first, then every place the jumps from it lead to: a jmp rel32, a jmp rel8 (the
// hot-patch form's jump back into its padding) and a jmp [slot] (a relay: on x86 the slot's
// address is absolute, on x64 relative to the next instruction) are followed, at most eight.
inline std::vector<const void*> JumpPath(const void* code) {
    std::vector<const void*> path{code};
    for (int step = 0; step < 8; ++step) {
        const auto* at = static_cast<const std::uint8_t*>(path.back());
        if (at[0] == 0xE9) {
            std::int32_t rel;
            std::memcpy(&rel, at + 1, sizeof rel);
            path.push_back(at + 5 + rel);
        } else if (at[0] == 0xEB) {
            path.push_back(at + 2 + static_cast<std::int8_t>(at[1]));
        } else if (at[0] == 0xFF && at[1] == 0x25) {
            std::int32_t operand;
            std::memcpy(&operand, at + 2, sizeof operand);
#ifdef _WIN64
            const std::uint8_t* slot = at + 6 + operand;
#else
            const auto* slot = reinterpret_cast<const std::uint8_t*>(
                static_cast<std::uintptr_t>(static_cast<std::uint32_t>(operand)));
#endif
            const void* to;
            std::memcpy(&to, slot, sizeof to);
            path.push_back(to);
        } else {
            break;
        }
    }
    return path;
}

// Where the jumps from code end.
inline const void* JumpDestination(const void* code) {
    return JumpPath(code).back();
}

// Whether code is target or a jump from it leads there.
inline bool LeadsTo(const void* code, const void* target) {
    for (const void* place : JumpPath(code)) {
        if (place == target) {
            return true;
        }
    }
    return false;
}

}  // namespace test_support
