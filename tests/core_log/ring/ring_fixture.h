#pragma once

#include "core_log/wire/log_ring_format.h"
#include "core_log/wire/record_cipher.h"
#include "log_module_table.h"
#include "log_shared_ring.h"
#include "log_viewer/log_ring_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ring_test {

inline constexpr std::uint8_t HEADER_GUARD = 0xA5;
inline constexpr std::uint8_t SLACK_GUARD = 0x5A;

// A line as the log call hands it over: zero after the text up to the record's end.
inline std::vector<char> padded(const std::string& line) {
    std::vector<char> buffer(
        core_log::log_record_size(static_cast<std::uint32_t>(line.size())) + 16, 0);
    line.copy(buffer.data(), line.size());
    return buffer;
}

inline std::string text_of_length(std::size_t length, char fill = 'r') {
    std::string line = "(42) ";
    line.resize(length < line.size() ? length : line.size());
    line.resize(length, fill);
    return line;
}

// The viewer's section, made by the reader, with the header's viewer-owned bytes and the
// page slack behind the data area set to known values, so that any stray write shows.
class RingFixture : public ::testing::Test {
protected:
    void TearDown() override { m_reader.close(); }

    void create(std::uint32_t capacity, std::uint32_t start_offset = 0,
                const char* filter = "*_*") {
        log_viewer::ring_settings settings;
        settings.capacity = capacity;
        settings.start_offset = start_offset;
        settings.filter = filter;
        const log_viewer::ring_create_result result = m_reader.create(settings);
        ASSERT_EQ(result, log_viewer::ring_create_result::created) << log_viewer::describe(result);
        auto* header = m_reader.header();
        header->viewer_word = 0xA5A5A5A5u;
        for (auto& b : header->viewer_area) {
            b = HEADER_GUARD;
        }
        std::uint8_t* slack = m_reader.data() + capacity;
        std::memset(slack, SLACK_GUARD, view_end() - slack);
    }

    std::uint8_t* view_end() const {
        return reinterpret_cast<std::uint8_t*>(m_reader.header()) + m_reader.view_size();
    }

    void write(const std::string& line, const char* file = "FailLevel",
               std::uint32_t module = core_log::LOG_MODULE_SELF) {
        const std::vector<char> buffer = padded(line);
        m_ring.write(core_log::find_module_name(module), file, buffer.data(),
                     static_cast<std::uint32_t>(line.size()));
    }

    std::uint32_t offset() const {
        return static_cast<std::uint32_t>(m_reader.header()->write_offset);
    }

    // The plaintext of size bytes at start of the data area.
    std::vector<std::uint8_t> decrypt(std::uint32_t start, std::uint32_t size) const {
        std::vector<std::uint8_t> plain(m_reader.data() + start, m_reader.data() + start + size);
        core_log::encrypt_record(plain.data(), plain.data(), static_cast<std::int32_t>(size));
        return plain;
    }

    // Everything outside [start, start + size) of the data area still zero, and the header's
    // viewer bytes and the slack untouched.
    void expect_untouched_outside(std::uint32_t start, std::uint32_t size) const {
        const std::uint8_t* data = m_reader.data();
        for (std::uint32_t i = 0; i < m_reader.capacity(); ++i) {
            if (i >= start && i < start + size) {
                continue;
            }
            ASSERT_EQ(data[i], 0) << "data byte " << i << " written";
        }
        expect_guards();
    }

    void expect_guards() const {
        const auto* header = m_reader.header();
        EXPECT_EQ(header->viewer_word, 0xA5A5A5A5u);
        for (std::size_t i = 0; i < sizeof(header->viewer_area); ++i) {
            ASSERT_EQ(header->viewer_area[i], HEADER_GUARD)
                << "header byte " << 16 + i << " written";
        }
        for (const std::uint8_t* p = m_reader.data() + m_reader.capacity(); p < view_end(); ++p) {
            ASSERT_EQ(*p, SLACK_GUARD)
                << "byte " << (p - m_reader.data()) << " past the data area written";
        }
    }

    log_viewer::log_ring_reader m_reader;
    core_log::log_shared_ring m_ring;
};

}  // namespace ring_test
