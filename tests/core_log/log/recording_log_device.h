#pragma once

// A device of the tests' own: it keeps a copy of every record a manager hands it, the bytes
// after the line up to the next 16-byte boundary included, so that a test can read what a
// real device would receive, and the zeros a ring device would encrypt with it.

#include "base_log_device.h"
#include "core_log/wire/log_ring_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace log_test {

struct recorded_line {
    std::string module_name;
    std::string file_name;
    // Exactly the record's length bytes.
    std::string line;
    // The bytes from the line's end up to its length rounded up to 16.
    std::string padding;
};

class recording_log_device final : public core_log::base_log_device {
public:
    void write(const core_log::log_line_record& record) noexcept override {
        const std::uint32_t padded = core_log::log_record_size(record.length);
        m_lines.push_back({record.module_name, record.file_name,
                           std::string(record.line, record.length),
                           std::string(record.line + record.length, padded - record.length)});
    }

    const std::vector<recorded_line>& lines() const noexcept { return m_lines; }

private:
    std::vector<recorded_line> m_lines;
};

// A record of a text of the test's own, in a buffer zeroed to whole 16-byte blocks as the
// record's contract asks. The text must stay shorter than the buffer.
struct padded_text {
    explicit padded_text(const std::string& text)
        : bytes(core_log::log_record_size(static_cast<std::uint32_t>(text.size()) + 1)) {
        text.copy(bytes.data(), text.size());
        length = static_cast<std::uint32_t>(text.size());
    }
    core_log::log_line_record record(const char* module_name = "DnsGate",
                                     const char* file_name = "FailLevel") const {
        return {module_name, file_name, bytes.data(), length};
    }
    std::vector<char> bytes;
    std::uint32_t length;
};

}  // namespace log_test
