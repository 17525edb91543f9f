#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace intercept {

// The unit in which another core fetches instructions: bytes inside one line are seen
// either all old or all new when one locked write replaces them.
constexpr std::uintptr_t CACHE_LINE = 64;
// The widest write one compare-exchange makes.
constexpr unsigned ATOMIC_WRITE_LENGTH = 8;
// The jmp rel32 that redirects an entry.
constexpr unsigned JMP_REL32_LENGTH = 5;
// `jmp $`, which holds an entering thread while the bytes behind it are written.
constexpr unsigned SELF_LOOP_LENGTH = 2;

constexpr bool fits_one_line(std::uintptr_t at, std::size_t length) noexcept {
    return (at % CACHE_LINE) + length <= CACHE_LINE;
}

inline bool fits_one_line(const void* at, std::size_t length) noexcept {
    return fits_one_line(reinterpret_cast<std::uintptr_t>(at), length);
}

// How replace_code writes length bytes at an address. The planner asks the same question
// before it commits to a form, so the two cannot disagree.
enum class write_method : unsigned char {
    // One 8-byte compare-exchange: the 8 bytes from the address share a cache line.
    one_exchange,
    // A 5-byte jump across a line: a self-loop first, the tail behind it, then the head.
    behind_self_loop,
    // Neither is sound: the self-loop itself would straddle two lines, so a core could
    // fetch its first byte with the old second byte and run into the middle of an
    // instruction. Nothing is written.
    refused,
};

constexpr write_method write_method_for(std::uintptr_t at, unsigned length) noexcept {
    if (length <= ATOMIC_WRITE_LENGTH && fits_one_line(at, ATOMIC_WRITE_LENGTH)) {
        return write_method::one_exchange;
    }
    if (length == JMP_REL32_LENGTH && fits_one_line(at, SELF_LOOP_LENGTH)) {
        return write_method::behind_self_loop;
    }
    return write_method::refused;
}

inline write_method write_method_for(const void* at, unsigned length) noexcept {
    return write_method_for(reinterpret_cast<std::uintptr_t>(at), length);
}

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

// Replaces length bytes at `at`, which must hold `expected`, by the method write_method_for
// gives, so that a thread running or entering the code meanwhile never meets a half-written
// instruction at `at`. Flushes the instruction cache. Returns false, having written nothing,
// when the bytes no longer match `expected` or the method is refused. The code must be
// writable.
bool replace_code(std::uint8_t* at, const std::uint8_t* expected, const std::uint8_t* bytes,
                  unsigned length) noexcept;

}  // namespace intercept
