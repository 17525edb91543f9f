#pragma once

#include "utils/LastErrorSaver.h"

#include <windows.h>

#include <cstdint>

namespace utils {

// The calling thread's value in a thread-local slot, read without touching its last-error
// value: TlsGetValue clears it even when it succeeds, which a caller that must hand back the
// value it found (a lookup, a lock on its path) would have to save and restore around the
// read. The first 64 slots lie in the thread's environment block and are read from there;
// later ones go through TlsGetValue, with the value kept. 0 for TLS_OUT_OF_INDEXES.
inline std::uintptr_t ReadThreadSlot(DWORD slot) noexcept {
    constexpr DWORD ENVIRONMENT_BLOCK_SLOTS = 64;
    if (slot < ENVIRONMENT_BLOCK_SLOTS) {
        std::uintptr_t value;
#ifdef _WIN64
        asm volatile("movq %%gs:0x1480(,%1,8), %0"
                     : "=r"(value)
                     : "r"(static_cast<std::uintptr_t>(slot)));
#else
        asm volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(slot));
#endif
        return value;
    }
    if (slot == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    CLastErrorSaver callerError;
    return reinterpret_cast<std::uintptr_t>(::TlsGetValue(slot));
}

}  // namespace utils
