#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "insn_length.h"
#include "support/HostPath.h"

namespace {

using intercept::code_mode;
using intercept::insn_flow;
using intercept::insn_info;

struct decode_row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    unsigned length;  // 0: refused
    insn_flow flow;
    code_mode mode = code_mode::bits32;
    unsigned rip_disp_offset = 0;  // 64-bit mode: where a RIP-relative displacement starts
};

void PrintTo(const decode_row& row, std::ostream* os) {
    *os << row.name << ":";
    for (std::uint8_t b : row.bytes) {
        char text[4];
        std::snprintf(text, sizeof text, " %02x", b);
        *os << text;
    }
}

constexpr insn_flow SEQ = insn_flow::sequential;
constexpr code_mode M64 = code_mode::bits64;

// Each row is exactly the instruction; the decoder is given only these bytes, so a length
// that reads one byte too many shows as a refusal.
const decode_row DECODE_ROWS[] = {
    {"PushEbp", {0x55}, 1, SEQ},
    {"MovEdiEdi", {0x8B, 0xFF}, 2, SEQ},
    {"LeaSibDisp8", {0x8D, 0x4C, 0x24, 0x04}, 4, SEQ},
    {"AndEspImm8", {0x83, 0xE4, 0xF0}, 3, SEQ},
    {"SubEspImm32", {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6, SEQ},
    {"SibNoBaseDisp32", {0x8B, 0x04, 0x8D, 0x00, 0x10, 0x40, 0x00}, 7, SEQ},
    {"SibDisp32", {0x8B, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 7, SEQ},
    {"Absolute", {0x8B, 0x0D, 0x00, 0x10, 0x40, 0x00}, 6, SEQ},
    {"Imm16UnderOperandSize", {0x66, 0xB8, 0x34, 0x12}, 4, SEQ},
    {"MemImm16UnderOperandSize", {0x66, 0xC7, 0x45, 0xF8, 0x34, 0x12}, 6, SEQ},
    {"Disp16UnderAddressSize", {0x67, 0x8B, 0x86, 0x34, 0x12}, 5, SEQ},
    {"MoffsUnderAddressSize", {0x67, 0xA1, 0x34, 0x12}, 4, SEQ},
    {"Moffs", {0xA1, 0x00, 0x10, 0x40, 0x00}, 5, SEQ},
    {"TestImm32", {0xF7, 0xC1, 0x01, 0x00, 0x00, 0x00}, 6, SEQ},
    {"NotHasNoImmediate", {0xF7, 0xD1}, 2, SEQ},
    {"Enter", {0xC8, 0x10, 0x00, 0x00}, 4, SEQ},
    {"FsSegmentLoad", {0x64, 0xA1, 0x18, 0x00, 0x00, 0x00}, 6, SEQ},
    {"MovCr0IgnoresMod", {0x0F, 0x20, 0x05}, 3, SEQ},
    {"ThreeDNowSuffix", {0x0F, 0x0F, 0xC1, 0xB4}, 4, SEQ},
    {"CallIndirect", {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00}, 6, insn_flow::call_indirect},
    {"CallFarIndirect", {0xFF, 0x1D, 0x00, 0x10, 0x40, 0x00}, 6, insn_flow::call_far},
    {"CallFarImmediate", {0x9A, 0x00, 0x10, 0x40, 0x00, 0x23, 0x00}, 7, insn_flow::call_far},
    {"CallRel32", {0xE8, 0x10, 0x00, 0x00, 0x00}, 5, insn_flow::call_rel32},
    {"JmpRel32", {0xE9, 0x10, 0x00, 0x00, 0x00}, 5, insn_flow::jmp_rel32},
    {"JmpRel8", {0xEB, 0xFE}, 2, insn_flow::jmp_rel8},
    {"JccRel8", {0x74, 0x05}, 2, insn_flow::jcc_rel8},
    {"JccRel32", {0x0F, 0x85, 0x00, 0x01, 0x00, 0x00}, 6, insn_flow::jcc_rel32},
    {"Jecxz", {0xE3, 0x02}, 2, insn_flow::loop_rel8},
    {"Ret", {0xC3}, 1, insn_flow::ret},
    {"RetImm16", {0xC2, 0x08, 0x00}, 3, insn_flow::ret},
    {"JmpIndirectMemory", {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00}, 6, insn_flow::jmp_indirect},
    {"JmpIndirectRegister", {0xFF, 0xE0}, 2, insn_flow::jmp_indirect},
    {"JmpFar", {0xEA, 0x00, 0x10, 0x40, 0x00, 0x23, 0x00}, 7, insn_flow::jmp_far},
    {"Int3", {0xCC}, 1, insn_flow::breakpoint},
    {"Vex", {0xC5, 0xF8, 0x77}, 0, SEQ},
    {"ThreeByteMap", {0x0F, 0x38, 0x00, 0xC0}, 0, SEQ},
    {"UndefinedTwoByte", {0x0F, 0x04}, 0, SEQ},
    {"LeaWithRegisterOperand", {0x8D, 0xC0}, 0, SEQ},
    {"TruncatedImmediate", {0xE8, 0x00, 0x00}, 0, SEQ},
    {"TruncatedSib", {0x8B, 0x04}, 0, SEQ},
    {"OnlyPrefixes", {0x66, 0x2E}, 0, SEQ},
    {"LongerThanFifteen",
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x90},
     0,
     SEQ},
    // 64-bit mode
    {"Rex64PushR15", {0x41, 0x57}, 2, SEQ, M64},
    {"Rex64SubRspImm32", {0x48, 0x81, 0xEC, 0x38, 0x02, 0x00, 0x00}, 7, SEQ, M64},
    {"Rex64MovR64Imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, SEQ, M64},
    {"Rex64WinsOverOperandSize", {0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, SEQ, M64},
    {"Rex64MovR8dImm32", {0x41, 0xB8, 1, 2, 3, 4}, 6, SEQ, M64},
    {"Rex64MovMemImm32", {0x48, 0xC7, 0x44, 0x24, 0x08, 1, 2, 3, 4}, 9, SEQ, M64},
    {"OperandSizeImm16In64", {0x66, 0xB8, 0x34, 0x12}, 4, SEQ, M64},
    {"Moffs64", {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 10, SEQ, M64},
    {"Moffs32UnderAddressSize", {0x67, 0xA1, 1, 2, 3, 4}, 6, SEQ, M64},
    {"RipRelativeLea", {0x48, 0x8D, 0x05, 0x10, 0x00, 0x00, 0x00}, 7, SEQ, M64, 3},
    {"RipRelativeWithImmediate", {0x83, 0x3D, 0x10, 0x00, 0x00, 0x00, 0x07}, 7, SEQ, M64, 2},
    {"RipRelativeCallIndirect",
     {0xFF, 0x15, 0x10, 0x00, 0x00, 0x00},
     6,
     insn_flow::call_indirect,
     M64,
     2},
    {"SibDisp32IsNotRipRelative", {0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00}, 7, SEQ, M64},
    {"Movsxd", {0x48, 0x63, 0xC1}, 3, SEQ, M64},
    {"ThreeByteMap38", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, SEQ, M64},
    {"ThreeByteMap3A", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, SEQ, M64},
    {"JmpRel32In64", {0xE9, 0x10, 0x00, 0x00, 0x00}, 5, insn_flow::jmp_rel32, M64},
    {"RexBeforeAPrefix", {0x48, 0x66, 0x90}, 0, SEQ, M64},
    {"TwoRex", {0x48, 0x41, 0x90}, 0, SEQ, M64},
    {"OperandSizeJmpRel32In64", {0x66, 0xE9, 0x10, 0x00}, 0, SEQ, M64},
    {"VexIn64", {0xC5, 0xF8, 0x77}, 0, SEQ, M64},
    {"EvexIn64", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1}, 0, SEQ, M64},
    {"PushEsDroppedIn64", {0x06}, 0, SEQ, M64},
    {"FarJmpDroppedIn64", {0xEA, 0x00, 0x10, 0x40, 0x00, 0x23, 0x00}, 0, SEQ, M64},
};

class Decoder : public ::testing::TestWithParam<decode_row> {};

TEST_P(Decoder, LengthAndFlow) {
    const decode_row& row = GetParam();
    insn_info info;
    const bool decoded =
        intercept::decode_insn(row.bytes.data(), row.bytes.size(), &info, row.mode);
    if (row.length == 0) {
        EXPECT_FALSE(decoded);
        EXPECT_EQ(info.length, 0u);
        return;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(info.length, row.length);
    EXPECT_EQ(info.flow, row.flow);
    EXPECT_EQ(info.rip_disp_offset, row.rip_disp_offset);
}

INSTANTIATE_TEST_SUITE_P(Rows, Decoder, ::testing::ValuesIn(DECODE_ROWS), test_support::ROW_NAME);

TEST(Decoder, BranchTargetsAreRelativeToTheInstructionEnd) {
    const std::uint8_t code[] = {0x90, 0x74, 0xFC, 0xE9, 0x00, 0x01, 0x00, 0x00};
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(code);
    insn_info info;
    ASSERT_TRUE(intercept::decode_insn(code + 1, 2, &info));
    EXPECT_EQ(intercept::branch_target(code + 1, info), base + 3 - 4);
    ASSERT_TRUE(intercept::decode_insn(code + 3, 5, &info));
    EXPECT_EQ(intercept::branch_target(code + 3, info), base + 8 + 0x100);
}

// The generated corpora, one per mode: every one-byte and 0F opcode (and in 64-bit mode the
// 0F 38 and 0F 3A maps) with register, memory, SIB and displacement forms, bare and under each
// prefix (REX among them in 64-bit mode), with the length the toolchain's disassembler gave
// it. Rows it could not decode carry length 0 and have no length to compare with.
struct corpus_row {
    const char* name;
    const char* path;
    code_mode mode;
};

void PrintTo(const corpus_row& row, std::ostream* os) {
    *os << row.name;
}

const corpus_row CORPORA[] = {
    {"Mode32", DECODER_CORPUS, code_mode::bits32},
    {"Mode64", DECODER_CORPUS64, code_mode::bits64},
};

class DecoderCorpus : public ::testing::TestWithParam<corpus_row> {};

TEST_P(DecoderCorpus, NeverDisagreesWithTheToolchainDisassembler) {
    const corpus_row& corpus = GetParam();
    const std::wstring path = test_support::HostPath(corpus.path);
    FILE* file = _wfopen(path.c_str(), L"r");
    ASSERT_NE(file, nullptr) << "cannot open " << corpus.path;

    int rows = 0;
    int compared = 0;
    int agreed = 0;
    int shown = 0;
    char hex[64];
    unsigned expected = 0;
    while (std::fscanf(file, "%63s %u", hex, &expected) == 2) {
        ++rows;
        std::uint8_t bytes[32];
        std::memset(bytes, 0x90, sizeof bytes);
        const std::size_t count = std::strlen(hex) / 2;
        ASSERT_LE(count, 16u) << hex;
        for (std::size_t i = 0; i < count; ++i) {
            unsigned value = 0;
            std::sscanf(hex + 2 * i, "%2x", &value);
            bytes[i] = static_cast<std::uint8_t>(value);
        }
        if (expected == 0) {
            continue;
        }
        ++compared;
        insn_info info;
        if (!intercept::decode_insn(bytes, sizeof bytes, &info, corpus.mode)) {
            continue;  // refusing is always allowed
        }
        if (info.length == expected) {
            ++agreed;
        } else {
            ADD_FAILURE() << "decoder says " << info.length << ", disassembler " << expected
                          << " for " << hex;
            if (++shown == 50) {
                break;
            }
        }
    }
    std::fclose(file);
    EXPECT_GT(rows, 100000) << "corpus is incomplete";
    // Refusal is allowed, but a decoder that refuses much of the map is no decoder.
    EXPECT_GT(agreed, compared * 9 / 10);
    std::printf("%s corpus: %d rows, %d with a length, %d decoded alike\n", corpus.name, rows,
                compared, agreed);
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoderCorpus, ::testing::ValuesIn(CORPORA),
                         test_support::ROW_NAME);

}  // namespace
