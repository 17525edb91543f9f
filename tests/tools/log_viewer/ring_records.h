#pragma once

#include "core_log/wire/log_ring_format.h"
#include "core_log/wire/record_cipher.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tools_test {

// Leaves lines in a ring's data area the way a writer does: each line zero-padded to whole
// blocks (a line of whole blocks has no zero after it), encrypted, then the write offset moved
// past it. Returns the new offset.
inline std::uint32_t write_records(core_log::log_ring_header* header, std::uint8_t* data,
                                   const std::vector<std::string>& lines) {
    auto offset = static_cast<std::uint32_t>(header->write_offset);
    for (const std::string& line : lines) {
        const std::uint32_t size =
            core_log::log_record_size(static_cast<std::uint32_t>(line.size()));
        std::vector<std::uint8_t> record(size, 0);
        std::memcpy(record.data(), line.data(), line.size());
        core_log::encrypt_record(record.data(), record.data(), static_cast<std::int32_t>(size));
        std::memcpy(data + offset, record.data(), size);
        offset += size;
    }
    ::InterlockedExchange(&header->write_offset, static_cast<LONG>(offset));
    return offset;
}

}  // namespace tools_test
