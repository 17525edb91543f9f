#include "launcher/pe_image.h"

namespace launcher {

namespace {

constexpr std::uint16_t PE32_MAGIC = 0x010B;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x020B;
constexpr std::uint16_t FILE_DLL = 0x2000;
constexpr std::uint32_t COM_DESCRIPTOR_INDEX = 14;
constexpr std::uint32_t IL_ONLY = 0x00000001;
constexpr std::uint32_t REQUIRES_32_BIT = 0x00000002;

bool read16(const byte_reader& file, std::uint32_t offset, std::uint16_t* value) {
    unsigned char bytes[2];
    if (!file.read(offset, bytes, sizeof bytes)) {
        return false;
    }
    *value = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

bool read32(const byte_reader& file, std::uint32_t offset, std::uint32_t* value) {
    unsigned char bytes[4];
    if (!file.read(offset, bytes, sizeof bytes)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 |
             static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

// Where the bytes of an address of the loaded image lie in the file, through the section
// table; false when no section holds it.
bool file_offset_of(const byte_reader& file, std::uint32_t sections, std::uint16_t count,
                    std::uint32_t address, std::uint32_t* offset) {
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint32_t entry = sections + 40u * i;
        std::uint32_t virtual_size = 0;
        std::uint32_t virtual_address = 0;
        std::uint32_t raw_size = 0;
        std::uint32_t raw_offset = 0;
        if (!read32(file, entry + 8, &virtual_size) ||
            !read32(file, entry + 12, &virtual_address) || !read32(file, entry + 16, &raw_size) ||
            !read32(file, entry + 20, &raw_offset)) {
            return false;
        }
        const std::uint32_t extent = virtual_size != 0 ? virtual_size : raw_size;
        if (address >= virtual_address && address - virtual_address < extent &&
            address - virtual_address < raw_size) {
            *offset = raw_offset + (address - virtual_address);
            return true;
        }
    }
    return false;
}

// The IL-only flags from the runtime header, when the image has one.
bool read_runtime_flags(const byte_reader& file, std::uint32_t optional_header,
                        std::uint16_t optional_size, bool pe32_plus, std::uint32_t sections,
                        std::uint16_t section_count, std::uint32_t* flags) {
    const std::uint32_t count_at = optional_header + (pe32_plus ? 108u : 92u);
    const std::uint32_t directories = optional_header + (pe32_plus ? 112u : 96u);
    std::uint32_t directory_count = 0;
    if (!read32(file, count_at, &directory_count) || directory_count <= COM_DESCRIPTOR_INDEX) {
        return false;
    }
    const std::uint32_t entry = directories + 8 * COM_DESCRIPTOR_INDEX;
    if (entry + 8 > optional_header + optional_size) {
        return false;
    }
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    if (!read32(file, entry, &address) || !read32(file, entry + 4, &size) || address == 0 ||
        size < 20) {
        return false;
    }
    std::uint32_t header = 0;
    if (!file_offset_of(file, sections, section_count, address, &header)) {
        return false;
    }
    return read32(file, header + 16, flags);
}

}  // namespace

image_facts read_image_facts(const byte_reader& file) {
    image_facts facts;
    std::uint16_t mz = 0;
    std::uint32_t pe_offset = 0;
    std::uint32_t signature = 0;
    if (!read16(file, 0, &mz) || mz != 0x5A4D || !read32(file, 0x3C, &pe_offset) ||
        pe_offset > 0x10000000 || !read32(file, pe_offset, &signature) || signature != 0x00004550) {
        return facts;
    }
    const std::uint32_t file_header = pe_offset + 4;
    std::uint16_t section_count = 0;
    std::uint16_t optional_size = 0;
    std::uint16_t characteristics = 0;
    std::uint16_t magic = 0;
    if (!read16(file, file_header, &facts.machine) ||
        !read16(file, file_header + 2, &section_count) ||
        !read16(file, file_header + 16, &optional_size) ||
        !read16(file, file_header + 18, &characteristics)) {
        return facts;
    }
    const std::uint32_t optional_header = file_header + 20;
    if (optional_size < 2 || !read16(file, optional_header, &magic) ||
        (magic != PE32_MAGIC && magic != PE32_PLUS_MAGIC)) {
        return facts;
    }
    facts.is_pe = true;
    facts.pe32_plus = magic == PE32_PLUS_MAGIC;
    facts.is_dll = (characteristics & FILE_DLL) != 0;

    std::uint32_t flags = 0;
    if (read_runtime_flags(file, optional_header, optional_size, facts.pe32_plus,
                           optional_header + optional_size, section_count, &flags)) {
        facts.il_any_width = (flags & IL_ONLY) != 0 && (flags & REQUIRES_32_BIT) == 0;
    }
    return facts;
}

image_bits process_bits(const image_facts& facts, bool system_is_64_bit) {
    if (!facts.is_pe) {
        return image_bits::other;
    }
    if (facts.machine == MACHINE_AMD64 && facts.pe32_plus) {
        return image_bits::x64;
    }
    if (facts.machine == MACHINE_I386 && !facts.pe32_plus) {
        if (facts.il_any_width && system_is_64_bit) {
            return image_bits::x64;
        }
        return image_bits::x86;
    }
    return image_bits::other;
}

}  // namespace launcher
