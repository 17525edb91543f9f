#pragma once

#include <windows.h>

#include <cstdint>

namespace intercept {

// Makes a stretch of code writable (and still executable, since other threads keep running
// it) for the owner's lifetime and puts the old protection back afterwards.
class writable_code {
public:
    writable_code() noexcept = default;
    ~writable_code() { reset(); }
    writable_code(const writable_code&) = delete;
    writable_code& operator=(const writable_code&) = delete;

    // Returns 0 or the error of VirtualProtect.
    LONG open(void* at, SIZE_T length) noexcept;
    void reset() noexcept;

private:
    void* m_at = nullptr;
    SIZE_T m_length = 0;
    DWORD m_old_protection = 0;
};

// Replaces length (at most 8) bytes at `at`, which must hold `expected`, so that a thread
// running or entering the code meanwhile never meets a half-written instruction at `at`:
// one 8-byte compare-exchange when the 8 bytes from `at` share a cache line; otherwise, for
// a 5-byte jump, a 2-byte self-loop is put in first, the tail written behind it, and the
// loop replaced by the jump's head. Flushes the instruction cache. Returns false, having
// written nothing, when the bytes no longer match `expected`. The code must be writable.
bool replace_code(std::uint8_t* at, const std::uint8_t* expected, const std::uint8_t* bytes,
                  unsigned length) noexcept;

}  // namespace intercept
