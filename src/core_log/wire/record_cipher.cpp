#include "core_log/wire/record_cipher.h"

#include "core_log/wire/record_key.h"

#include <cstring>

namespace core_log {
namespace {

static_assert(sizeof(RECORD_KEY_TEXT) == RECORD_KEY_SIZE + 1,
              "the record key setting must be 16 characters");

constexpr std::uint32_t COUNTER_CONSTANTS[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                                0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

constexpr std::uint32_t rotl(std::uint32_t word, unsigned bits) noexcept {
    return (word << bits) | (word >> (32 - bits));
}

void advance(rabbit_state& state) noexcept {
    std::uint32_t carry = state.carry;
    for (int j = 0; j < 8; ++j) {
        const std::uint32_t before = state.c[j];
        state.c[j] = before + COUNTER_CONSTANTS[j] + carry;
        carry = state.c[j] < before ? 1u : 0u;
    }
    state.carry = carry;

    std::uint32_t g[8];
    for (int j = 0; j < 8; ++j) {
        g[j] = rabbit_g(state.x[j] + state.c[j]);
    }
    state.x[0] = g[0] + rotl(g[7], 16) + rotl(g[6], 16);
    state.x[1] = g[1] + rotl(g[0], 8) + g[7];
    state.x[2] = g[2] + rotl(g[1], 16) + rotl(g[0], 16);
    state.x[3] = g[3] + rotl(g[2], 8) + g[1];
    state.x[4] = g[4] + rotl(g[3], 16) + rotl(g[2], 16);
    state.x[5] = g[5] + rotl(g[4], 8) + g[3];
    state.x[6] = g[6] + rotl(g[5], 16) + rotl(g[4], 16);
    state.x[7] = g[7] + rotl(g[6], 8) + g[5];
}

void extract(const rabbit_state& state, std::uint32_t (&words)[4]) noexcept {
    const std::uint32_t* x = state.x;
    words[0] = x[0] ^ (x[5] >> 16) ^ (x[3] << 16);
    words[1] = x[2] ^ (x[7] >> 16) ^ (x[5] << 16);
    words[2] = x[4] ^ (x[1] >> 16) ^ (x[7] << 16);
    words[3] = x[6] ^ (x[3] >> 16) ^ (x[1] << 16);
}

// Every block of a record is combined with the key's first keystream block, so a record
// needs it once; it is exactly what clear, key setup and one step would give each block.
void first_keystream_block(const std::uint8_t* key, std::uint8_t (&bytes)[16]) noexcept {
    rabbit_state state;
    rabbit_clear(&state);
    rabbit_key_setup(key, &state);
    rabbit_next_state(&state);
    std::uint32_t words[4];
    extract(state, words);
    for (int j = 0; j < 4; ++j) {
        store_be32(words[j], bytes + 4 * j);
    }
}

}  // namespace

const std::uint8_t* record_key() noexcept {
    return reinterpret_cast<const std::uint8_t*>(RECORD_KEY_TEXT);
}

int rabbit_clear(rabbit_state* state) noexcept {
    if (state == nullptr) {
        return 0;
    }
    std::memset(state, 0, sizeof(*state));
    return 1;
}

int rabbit_key_setup(const std::uint8_t* key, rabbit_state* state) noexcept {
    if (key == nullptr || state == nullptr) {
        return 0;
    }
    // The key is one 128-bit number with its first byte most significant; k0 is its low word.
    const std::uint32_t k3 = load_be32(key, 0);
    const std::uint32_t k2 = load_be32(key, 4);
    const std::uint32_t k1 = load_be32(key, 8);
    const std::uint32_t k0 = load_be32(key, 12);

    std::uint32_t* x = state->x;
    std::uint32_t* c = state->c;
    x[0] = k0;
    x[2] = k1;
    x[4] = k2;
    x[6] = k3;
    x[1] = (k3 << 16) | (k2 >> 16);
    x[3] = (k0 << 16) | (k3 >> 16);
    x[5] = (k1 << 16) | (k0 >> 16);
    x[7] = (k2 << 16) | (k1 >> 16);
    c[0] = rotl(k2, 16);
    c[2] = rotl(k3, 16);
    c[4] = rotl(k0, 16);
    c[6] = rotl(k1, 16);
    c[1] = (k0 & 0xFFFF0000u) | (k1 & 0xFFFFu);
    c[3] = (k1 & 0xFFFF0000u) | (k2 & 0xFFFFu);
    c[5] = (k2 & 0xFFFF0000u) | (k3 & 0xFFFFu);
    c[7] = (k3 & 0xFFFF0000u) | (k0 & 0xFFFFu);
    state->carry = 0;

    for (int i = 0; i < 4; ++i) {
        advance(*state);
    }
    for (int j = 0; j < 8; ++j) {
        c[j] ^= x[(j + 4) % 8];
    }
    return 1;
}

int rabbit_next_state(rabbit_state* state) noexcept {
    if (state == nullptr) {
        return 0;
    }
    advance(*state);
    return 1;
}

int rabbit_process(rabbit_state* state, const std::uint8_t* input, std::int32_t input_length,
                   std::uint8_t* output, std::int32_t output_capacity) noexcept {
    if (state == nullptr || input == nullptr || output == nullptr ||
        output_capacity < input_length) {
        return 0;
    }
    const std::int32_t blocks = input_length / RABBIT_BLOCK_SIZE;
    for (std::int32_t b = 0; b < blocks; ++b) {
        advance(*state);
        std::uint32_t keystream[4];
        extract(*state, keystream);
        const std::uint8_t* in = input + b * RABBIT_BLOCK_SIZE;
        std::uint8_t* out = output + b * RABBIT_BLOCK_SIZE;
        // All four words are read before any is stored, so in place equals out of place.
        std::uint32_t words[4];
        for (int j = 0; j < 4; ++j) {
            words[j] = load_be32(in, 4 * j) ^ keystream[j];
        }
        for (int j = 0; j < 4; ++j) {
            store_be32(words[j], out + 4 * j);
        }
    }
    return 1;
}

std::uint32_t rabbit_g(std::uint32_t u) noexcept {
    const std::uint64_t square = static_cast<std::uint64_t>(u) * u;
    return static_cast<std::uint32_t>(square) ^ static_cast<std::uint32_t>(square >> 32);
}

std::uint32_t load_be32(const std::uint8_t* buffer, std::uint32_t offset) noexcept {
    if (buffer == nullptr) {
        return 0;
    }
    const std::uint8_t* p = buffer + offset;
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

int store_be32(std::uint32_t value, std::uint8_t* destination) noexcept {
    if (destination == nullptr) {
        return 0;
    }
    destination[0] = static_cast<std::uint8_t>(value >> 24);
    destination[1] = static_cast<std::uint8_t>(value >> 16);
    destination[2] = static_cast<std::uint8_t>(value >> 8);
    destination[3] = static_cast<std::uint8_t>(value);
    return 1;
}

int encrypt_record_with_key(const std::uint8_t* key, const void* input, void* output,
                            std::int32_t length) noexcept {
    if (length % RABBIT_BLOCK_SIZE != 0) {
        return 0;
    }
    if (length == 0) {
        return 1;
    }
    // A negative multiple of 16 counts no block, and a null buffer fails the first block:
    // both before anything is written.
    if (length < 0 || input == nullptr || output == nullptr || key == nullptr) {
        return 0;
    }
    std::uint8_t keystream_bytes[16];
    first_keystream_block(key, keystream_bytes);
    std::uint32_t keystream[4];
    std::memcpy(keystream, keystream_bytes, sizeof(keystream));

    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::int32_t at = 0; at < length; at += RABBIT_BLOCK_SIZE) {
        std::uint32_t block[4];
        std::memcpy(block, in + at, sizeof(block));
        for (int j = 0; j < 4; ++j) {
            block[j] ^= keystream[j];
        }
        std::memcpy(out + at, block, sizeof(block));
    }
    return 1;
}

int encrypt_record(const void* input, void* output, std::int32_t length) noexcept {
    return encrypt_record_with_key(record_key(), input, output, length);
}

}  // namespace core_log
