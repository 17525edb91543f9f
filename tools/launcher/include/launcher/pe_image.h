#pragma once

// What a program's or a DLL's PE header says about the process it needs, read from the file
// before anything is started. No Win32 here: the bytes come through a reader, so tests can
// hand in headers of their own making.

#include <cstddef>
#include <cstdint>

namespace launcher {

// Reads size bytes at offset into buffer; false when the file holds fewer.
class byte_reader {
public:
    virtual bool read(std::uint32_t offset, void* buffer, size_t size) const = 0;

protected:
    ~byte_reader() = default;
};

enum class image_bits { x86, x64, other };

struct image_facts {
    bool is_pe = false;  // false: no MZ/PE signatures or a header cut short
    std::uint16_t machine = 0;
    bool pe32_plus = false;
    bool is_dll = false;
    // IL-only code without the 32-bit requirement: the loader runs it in a process of the
    // system's own width, whatever the header's machine says.
    bool il_any_width = false;
};

constexpr std::uint16_t MACHINE_I386 = 0x014C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;

image_facts read_image_facts(const byte_reader& file);

// The width of the process the image runs in, on a system that is 64-bit or not.
image_bits process_bits(const image_facts& facts, bool system_is_64_bit);

}  // namespace launcher
