#pragma once

#include <cstdint>

// Rabbit (RFC 4503), key setup only, keyed afresh for every 16-byte block, with the byte
// order that the log viewer expects. Encryption and decryption are the same operation.
namespace core_log {

inline constexpr std::uint32_t RECORD_KEY_SIZE = 16;
inline constexpr std::int32_t RABBIT_BLOCK_SIZE = 16;

struct rabbit_state {
    std::uint32_t x[8];
    std::uint32_t c[8];
    std::uint32_t carry;
};

// The 16 bytes of the record key setting, shared with the log viewer.
const std::uint8_t* record_key() noexcept;

// 1 on success, 0 when length is not a multiple of 16, negative, or input or output is null
// (then nothing is written). Length 0 gives 1 and touches nothing. In place is allowed.
int encrypt_record(const void* input, void* output, std::int32_t length) noexcept;
// The same with another 16-byte key.
int encrypt_record_with_key(const std::uint8_t* key, const void* input, void* output,
                            std::int32_t length) noexcept;

// The block machinery: 1 for success, 0 for failure.
int rabbit_clear(rabbit_state* state) noexcept;
int rabbit_key_setup(const std::uint8_t* key, rabbit_state* state) noexcept;
int rabbit_next_state(rabbit_state* state) noexcept;
// For each whole 16-byte block of the input: one next-state step, then the block is combined
// with the extracted keystream. Fails, writing nothing, on a null pointer or when the output
// capacity is less than the input length.
int rabbit_process(rabbit_state* state, const std::uint8_t* input, std::int32_t input_length,
                   std::uint8_t* output, std::int32_t output_capacity) noexcept;
std::uint32_t rabbit_g(std::uint32_t u) noexcept;
// Big-endian word at buffer + offset; 0 for a null buffer.
std::uint32_t load_be32(const std::uint8_t* buffer, std::uint32_t offset) noexcept;
int store_be32(std::uint32_t value, std::uint8_t* destination) noexcept;

}  // namespace core_log
