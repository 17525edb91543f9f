#include "core_log/wire/record_cipher.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using core_log::rabbit_state;
using Bytes16 = std::array<std::uint8_t, 16>;

// A block as the RFC's appendix lists it (most significant byte first), turned into the 16
// bytes that this system combines with a block: the four groups in reverse order.
Bytes16 as_combined(const Bytes16& listed) {
    Bytes16 out{};
    for (int group = 0; group < 4; ++group) {
        for (int i = 0; i < 4; ++i) {
            out[4 * group + i] = listed[4 * (3 - group) + i];
        }
    }
    return out;
}

struct KeystreamRow {
    const char* name;
    Bytes16 key;
    Bytes16 blocks[3];
};

void PrintTo(const KeystreamRow& row, std::ostream* os) {
    *os << row.name;
}

const KeystreamRow KEYSTREAM_ROWS[] = {
    {"ZeroKey",
     {},
     {{0xB1, 0x57, 0x54, 0xF0, 0x36, 0xA5, 0xD6, 0xEC, 0xF5, 0x6B, 0x45, 0x26, 0x1C, 0x4A, 0xF7,
       0x02},
      {0x88, 0xE8, 0xD8, 0x15, 0xC5, 0x9C, 0x0C, 0x39, 0x7B, 0x69, 0x6C, 0x47, 0x89, 0xC6, 0x8A,
       0xA7},
      {0xF4, 0x16, 0xA1, 0xC3, 0x70, 0x0C, 0xD4, 0x51, 0xDA, 0x68, 0xD1, 0x88, 0x16, 0x73, 0xD6,
       0x96}}},
    {"Key9128",
     {0x91, 0x28, 0x13, 0x29, 0x2E, 0x3D, 0x36, 0xFE, 0x3B, 0xFC, 0x62, 0xF1, 0xDC, 0x51, 0xC3,
      0xAC},
     {{0x3D, 0x2D, 0xF3, 0xC8, 0x3E, 0xF6, 0x27, 0xA1, 0xE9, 0x7F, 0xC3, 0x84, 0x87, 0xE2, 0x51,
       0x9C},
      {0xF5, 0x76, 0xCD, 0x61, 0xF4, 0x40, 0x5B, 0x88, 0x96, 0xBF, 0x53, 0xAA, 0x85, 0x54, 0xFC,
       0x19},
      {0xE5, 0x54, 0x74, 0x73, 0xFB, 0xDB, 0x43, 0x50, 0x8A, 0xE5, 0x3B, 0x20, 0x20, 0x4D, 0x4C,
       0x5E}}},
    {"Key8395",
     {0x83, 0x95, 0x74, 0x15, 0x87, 0xE0, 0xC7, 0x33, 0xE9, 0xE9, 0xAB, 0x01, 0xC0, 0x9B, 0x00,
      0x43},
     {{0x0C, 0xB1, 0x0D, 0xCD, 0xA0, 0x41, 0xCD, 0xAC, 0x32, 0xEB, 0x5C, 0xFD, 0x02, 0xD0, 0x60,
       0x9B},
      {0x95, 0xFC, 0x9F, 0xCA, 0x0F, 0x17, 0x01, 0x5A, 0x7B, 0x70, 0x92, 0x11, 0x4C, 0xFF, 0x3E,
       0xAD},
      {0x96, 0x49, 0xE5, 0xDE, 0x8B, 0xFC, 0x7F, 0x3F, 0x92, 0x41, 0x47, 0xAD, 0x3A, 0x94, 0x74,
       0x28}}},
};

class RabbitKeystreamTest : public ::testing::TestWithParam<KeystreamRow> {};

// One state keyed once and run over three zero blocks gives the RFC's first three blocks.
TEST_P(RabbitKeystreamTest, ProcessGivesTheFirstThreeBlocks) {
    const KeystreamRow& row = GetParam();
    rabbit_state state;
    ASSERT_EQ(core_log::rabbit_clear(&state), 1);
    ASSERT_EQ(core_log::rabbit_key_setup(row.key.data(), &state), 1);
    std::uint8_t zeros[48] = {};
    std::uint8_t out[48];
    ASSERT_EQ(core_log::rabbit_process(&state, zeros, 48, out, 48), 1);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const Bytes16 expected = as_combined(row.blocks[b]);
        EXPECT_EQ(0, std::memcmp(out + 16 * b, expected.data(), 16));
    }
}

// Every block of a record is keyed afresh, so each one meets the key's first block only.
TEST_P(RabbitKeystreamTest, EveryRecordBlockMeetsTheFirstBlock) {
    const KeystreamRow& row = GetParam();
    std::vector<std::uint8_t> zeros(80, 0);
    std::vector<std::uint8_t> out(80, 0xEE);
    ASSERT_EQ(core_log::encrypt_record_with_key(row.key.data(), zeros.data(), out.data(), 80), 1);
    const Bytes16 expected = as_combined(row.blocks[0]);
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_EQ(0, std::memcmp(out.data() + 16 * b, expected.data(), 16));
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc4503, RabbitKeystreamTest, ::testing::ValuesIn(KEYSTREAM_ROWS),
                         test_support::ROW_NAME);

void expect_state(const rabbit_state& state, const std::uint32_t (&x)[8],
                  const std::uint32_t (&c)[8], std::uint32_t carry) {
    for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE("word " + std::to_string(j));
        EXPECT_EQ(state.x[j], x[j]);
        EXPECT_EQ(state.c[j], c[j]);
    }
    EXPECT_EQ(state.carry, carry);
}

TEST(RabbitStateTest, KeySetupAndThreeStepsMatchTheRfcInnerState) {
    const std::uint8_t key[16] = {0x91, 0x28, 0x13, 0x29, 0x2E, 0x3D, 0x36, 0xFE,
                                  0x3B, 0xFC, 0x62, 0xF1, 0xDC, 0x51, 0xC3, 0xAC};
    rabbit_state state;
    std::memset(&state, 0xCC, sizeof(state));
    ASSERT_EQ(core_log::rabbit_clear(&state), 1);
    ASSERT_EQ(core_log::rabbit_key_setup(key, &state), 1);
    expect_state(state,
                 {0x1D059312, 0xBDDC3E45, 0xF440927D, 0x50CBB553, 0x36709423, 0x0B6F0711,
                  0x3ADA3A7B, 0xEB9800C8},
                 {0x5DA1EF57, 0x22E9312F, 0xDCACFF87, 0x9B5784FA, 0x0DE43C8C, 0xBC5679B8,
                  0x63841B4C, 0x8E9623AA},
                 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(core_log::rabbit_next_state(&state), 1);
    }
    expect_state(state,
                 {0xB5428566, 0xA2593617, 0xFF5578DE, 0x7293950F, 0x145CE109, 0xC93875B0,
                  0xD34306E0, 0x43FEEF87},
                 {0x45406940, 0x9CD0CFA9, 0x7B26E725, 0x82F5FEE2, 0x87CBDB06, 0x5AD06156,
                  0x4B229534, 0x087DC224},
                 1);
}

TEST(RabbitStateTest, ClearZeroesEveryWord) {
    rabbit_state state;
    std::memset(&state, 0xCC, sizeof(state));
    ASSERT_EQ(core_log::rabbit_clear(&state), 1);
    const rabbit_state zero{};
    EXPECT_EQ(0, std::memcmp(&state, &zero, sizeof(state)));
}

TEST(RabbitStateTest, GIsTheXorOfTheSquaresHalves) {
    // u = 2^16: the square is exactly 2^32. u = 2^32 - 1: the square is 0xFFFFFFFE00000001.
    EXPECT_EQ(core_log::rabbit_g(0x00010000u), 1u);
    EXPECT_EQ(core_log::rabbit_g(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(core_log::rabbit_g(0x0000FFFFu), 0xFFFE0001u);
    EXPECT_EQ(core_log::rabbit_g(0x12345678u), 0x1DF4D840u ^ 0x014B66DCu);
}

TEST(RabbitStateTest, ByteOrderHelpers) {
    const std::uint8_t bytes[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(core_log::load_be32(bytes, 1), 0x11223344u);
    EXPECT_EQ(core_log::load_be32(nullptr, 0), 0u);
    std::uint8_t out[4] = {};
    EXPECT_EQ(core_log::store_be32(0xA1B2C3D4u, out), 1);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[3], 0xD4);
    EXPECT_EQ(core_log::store_be32(1, nullptr), 0);
}

TEST(RabbitStateTest, NullArgumentsFail) {
    rabbit_state state;
    const std::uint8_t key[16] = {};
    EXPECT_EQ(core_log::rabbit_clear(nullptr), 0);
    EXPECT_EQ(core_log::rabbit_key_setup(nullptr, &state), 0);
    EXPECT_EQ(core_log::rabbit_key_setup(key, nullptr), 0);
    EXPECT_EQ(core_log::rabbit_next_state(nullptr), 0);
}

TEST(RabbitStateTest, ProcessRefusesAShortOutputAndWritesNothing) {
    rabbit_state state;
    const std::uint8_t key[16] = {};
    core_log::rabbit_clear(&state);
    core_log::rabbit_key_setup(key, &state);
    const rabbit_state before = state;
    std::uint8_t in[32] = {};
    std::uint8_t out[32];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(core_log::rabbit_process(&state, in, 32, out, 16), 0);
    EXPECT_EQ(core_log::rabbit_process(&state, nullptr, 16, out, 16), 0);
    EXPECT_EQ(core_log::rabbit_process(&state, in, 16, nullptr, 16), 0);
    EXPECT_EQ(core_log::rabbit_process(nullptr, in, 16, out, 16), 0);
    for (std::uint8_t b : out) {
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_EQ(0, std::memcmp(&before, &state, sizeof(state)));
}

// The per-block steps that encrypt_record must reproduce, run literally for each block.
std::vector<std::uint8_t> encrypt_block_by_block(const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(plain.size());
    for (std::size_t at = 0; at < plain.size(); at += 16) {
        rabbit_state state;
        core_log::rabbit_clear(&state);
        core_log::rabbit_key_setup(core_log::record_key(), &state);
        core_log::rabbit_process(&state, plain.data() + at, 16, out.data() + at, 16);
    }
    return out;
}

std::vector<std::uint8_t> sample_record(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t seed = 0x9E3779B9u;
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

TEST(RecordCipherTest, WholeRecordEqualsKeyingEveryBlockAfresh) {
    const std::vector<std::uint8_t> plain = sample_record(1024);
    std::vector<std::uint8_t> out(plain.size());
    ASSERT_EQ(core_log::encrypt_record(plain.data(), out.data(), 1024), 1);
    EXPECT_EQ(out, encrypt_block_by_block(plain));
    EXPECT_NE(out, plain);
}

TEST(RecordCipherTest, InPlaceEqualsOutOfPlaceAndSecondPassDecrypts) {
    const std::vector<std::uint8_t> plain = sample_record(96);
    std::vector<std::uint8_t> separate(plain.size());
    ASSERT_EQ(core_log::encrypt_record(plain.data(), separate.data(), 96), 1);
    std::vector<std::uint8_t> in_place = plain;
    ASSERT_EQ(core_log::encrypt_record(in_place.data(), in_place.data(), 96), 1);
    EXPECT_EQ(in_place, separate);
    ASSERT_EQ(core_log::encrypt_record(in_place.data(), in_place.data(), 96), 1);
    EXPECT_EQ(in_place, plain);
}

TEST(RecordCipherTest, EqualBlocksGiveEqualCiphertextAnywhere) {
    std::vector<std::uint8_t> first = sample_record(64);
    std::memcpy(first.data() + 48, first.data() + 16, 16);
    std::vector<std::uint8_t> second(32, 0);
    std::memcpy(second.data() + 16, first.data() + 16, 16);
    std::vector<std::uint8_t> c1(64), c2(32);
    ASSERT_EQ(core_log::encrypt_record(first.data(), c1.data(), 64), 1);
    ASSERT_EQ(core_log::encrypt_record(second.data(), c2.data(), 32), 1);
    EXPECT_EQ(0, std::memcmp(c1.data() + 16, c1.data() + 48, 16));
    EXPECT_EQ(0, std::memcmp(c1.data() + 16, c2.data() + 16, 16));
}

struct FailureRow {
    const char* name;
    std::int32_t length;
    bool null_input;
    bool null_output;
    int result;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

const FailureRow FAILURE_ROWS[] = {
    {"Length15", 15, false, false, 0},        {"Length17", 17, false, false, 0},
    {"LengthMinus1", -1, false, false, 0},    {"LengthMinus16", -16, false, false, 0},
    {"NullInput", 16, true, false, 0},        {"NullOutput", 16, false, true, 0},
    {"ZeroWithNullInput", 0, true, false, 1}, {"ZeroWithBuffers", 0, false, false, 1},
};

class RecordCipherFailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(RecordCipherFailureTest, GivesItsResultAndWritesNothing) {
    const FailureRow& row = GetParam();
    const std::vector<std::uint8_t> plain = sample_record(48);
    std::vector<std::uint8_t> out(48, 0xEE);
    const int result = core_log::encrypt_record(row.null_input ? nullptr : plain.data(),
                                                row.null_output ? nullptr : out.data(), row.length);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out, std::vector<std::uint8_t>(48, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RecordCipherFailureTest, ::testing::ValuesIn(FAILURE_ROWS),
                         test_support::ROW_NAME);

}  // namespace
