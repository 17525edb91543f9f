#include "launcher/pe_image.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using launcher::image_bits;
using launcher::image_facts;
using launcher::process_bits;
using launcher::read_image_facts;

class bytes_reader final : public launcher::byte_reader {
public:
    explicit bytes_reader(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    bool read(std::uint32_t offset, void* buffer, size_t size) const override {
        if (offset > m_bytes.size() || size > m_bytes.size() - offset) {
            return false;
        }
        std::memcpy(buffer, m_bytes.data() + offset, size);
        return true;
    }

private:
    const std::vector<unsigned char>& m_bytes;
};

// What the made-up image looks like. The runtime header, when there is one, lies in the
// second of two sections, at an address beyond the end of the file, so only a reader that
// goes through the section table finds it.
struct ImageShape {
    std::uint16_t machine = launcher::MACHINE_I386;
    std::uint16_t magic = 0x010B;
    bool dll = false;
    bool runtime_header = false;
    std::uint32_t runtime_flags = 0;
    std::uint32_t directory_count = 16;
    bool runtime_address_outside_sections = false;
    size_t cut_to = 0;  // non-zero: the file ends after this many bytes
    bool no_mz = false;
    std::uint32_t pe_offset = 0x80;
};

void put16(std::vector<unsigned char>& b, size_t at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(std::vector<unsigned char>& b, size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::vector<unsigned char> make_image(const ImageShape& shape) {
    std::vector<unsigned char> b(0x800, 0);
    if (!shape.no_mz) {
        b[0] = 'M';
        b[1] = 'Z';
    }
    put32(b, 0x3C, shape.pe_offset);
    const size_t pe = 0x80;
    b[pe] = 'P';
    b[pe + 1] = 'E';
    const size_t file_header = pe + 4;
    const bool plus = shape.magic == 0x020B;
    const std::uint16_t optional_size = plus ? 240 : 224;
    put16(b, file_header, shape.machine);
    put16(b, file_header + 2, 2);  // sections
    put16(b, file_header + 16, optional_size);
    put16(b, file_header + 18, 0x0002 | (shape.dll ? 0x2000 : 0));
    const size_t optional = file_header + 20;
    put16(b, optional, shape.magic);
    put32(b, optional + (plus ? 108 : 92), shape.directory_count);
    const size_t sections = optional + optional_size;
    // .text: address 0x1000, file 0x400, 0x200 bytes; .rdata: address 0x2000, file 0x600.
    put32(b, sections + 8, 0x200);
    put32(b, sections + 12, 0x1000);
    put32(b, sections + 16, 0x200);
    put32(b, sections + 20, 0x400);
    put32(b, sections + 40 + 8, 0x200);
    put32(b, sections + 40 + 12, 0x2000);
    put32(b, sections + 40 + 16, 0x200);
    put32(b, sections + 40 + 20, 0x600);
    if (shape.runtime_header) {
        const size_t entry = optional + (plus ? 112 : 96) + 8 * 14;
        put32(b, entry, shape.runtime_address_outside_sections ? 0x9000 : 0x2010);
        put32(b, entry + 4, 72);
        put32(b, 0x610, 72);
        put32(b, 0x610 + 16, shape.runtime_flags);
    }
    if (shape.cut_to != 0) {
        b.resize(shape.cut_to);
    }
    return b;
}

struct ImageRow {
    const char* name;
    ImageShape shape;
    bool is_pe;
    image_bits on_64_bit_system;
    image_bits on_32_bit_system;
};

void PrintTo(const ImageRow& row, std::ostream* out) {
    *out << row.name;
}

ImageShape shape(std::uint16_t machine, std::uint16_t magic) {
    ImageShape s;
    s.machine = machine;
    s.magic = magic;
    return s;
}
ImageShape il_only(std::uint32_t flags) {
    ImageShape s;
    s.runtime_header = true;
    s.runtime_flags = flags;
    return s;
}

const ImageRow kImageRows[] = {
    {"Pe32I386", shape(0x014C, 0x010B), true, image_bits::x86, image_bits::x86},
    {"Pe32PlusAmd64", shape(0x8664, 0x020B), true, image_bits::x64, image_bits::x64},
    {"Pe32PlusArm64", shape(0xAA64, 0x020B), true, image_bits::other, image_bits::other},
    {"Pe32WithAmd64Machine", shape(0x8664, 0x010B), true, image_bits::other, image_bits::other},
    {"IlOnlyAnyWidth", il_only(0x1), true, image_bits::x64, image_bits::x86},
    {"IlOnlyRequires32Bit", il_only(0x3), true, image_bits::x86, image_bits::x86},
    {"IlOnlyPrefers32Bit", il_only(0x20003), true, image_bits::x86, image_bits::x86},
    {"MixedCodeRuntimeHeader", il_only(0x0), true, image_bits::x86, image_bits::x86},
    {"RuntimeHeaderOutsideSections",
     [] {
         ImageShape s = il_only(0x1);
         s.runtime_address_outside_sections = true;
         return s;
     }(),
     true, image_bits::x86, image_bits::x86},
    {"TooFewDirectoriesForARuntimeHeader",
     [] {
         ImageShape s = il_only(0x1);
         s.directory_count = 14;
         return s;
     }(),
     true, image_bits::x86, image_bits::x86},
    {"NoMz",
     [] {
         ImageShape s;
         s.no_mz = true;
         return s;
     }(),
     false, image_bits::other, image_bits::other},
    {"PeOffsetPastTheEnd",
     [] {
         ImageShape s;
         s.pe_offset = 0x7FFFFFF0;
         return s;
     }(),
     false, image_bits::other, image_bits::other},
    {"CutInsideTheFileHeader",
     [] {
         ImageShape s;
         s.cut_to = 0x90;
         return s;
     }(),
     false, image_bits::other, image_bits::other},
    {"UnknownMagic", shape(0x014C, 0x0107), false, image_bits::other, image_bits::other},
};

class ImageWidth : public testing::TestWithParam<ImageRow> {};

TEST_P(ImageWidth, FollowsTheHeaderAndTheRuntimeFlags) {
    const ImageRow& row = GetParam();
    const std::vector<unsigned char> bytes = make_image(row.shape);
    const image_facts facts = read_image_facts(bytes_reader(bytes));
    EXPECT_EQ(facts.is_pe, row.is_pe);
    EXPECT_EQ(process_bits(facts, true), row.on_64_bit_system);
    EXPECT_EQ(process_bits(facts, false), row.on_32_bit_system);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageWidth, testing::ValuesIn(kImageRows), test_support::ROW_NAME);

TEST(ImageFacts, TellsADllFromAProgram) {
    ImageShape program;
    ImageShape dll;
    dll.dll = true;
    EXPECT_FALSE(read_image_facts(bytes_reader(make_image(program))).is_dll);
    EXPECT_TRUE(read_image_facts(bytes_reader(make_image(dll))).is_dll);
}

}  // namespace
