#include "log_viewer/log_ring_reader.h"
#include "ring_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

using log_viewer::log_ring_reader;

// Polls as a viewer does until the reader has caught up with what was written; fails on a
// reader that never does. Each poll's lines are counted against the bound of one piece.
std::vector<std::string> poll_until_caught_up(log_ring_reader& reader, std::size_t* most_bytes) {
    std::vector<std::string> all;
    std::vector<std::string> lines;
    *most_bytes = 0;
    // Two observations: the first poll only takes the offset, the next ones read toward it.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        lines.clear();
        reader.poll(lines);
        std::size_t bytes = 0;
        for (const std::string& line : lines) {
            bytes += line.size();
        }
        *most_bytes = std::max(*most_bytes, bytes);
        all.insert(all.end(), lines.begin(), lines.end());
        if (!reader.behind() && rounds > 1) {
            return all;
        }
    }
    ADD_FAILURE() << "the reader never caught up";
    return all;
}

class RingReaderPieces : public ::testing::Test {
protected:
    void TearDown() override { m_reader.close(); }

    void create(std::uint32_t capacity) {
        log_viewer::ring_settings settings;
        settings.capacity = capacity;
        ASSERT_EQ(m_reader.create(settings), log_viewer::ring_create_result::created)
            << "error " << m_reader.last_error();
    }

    log_ring_reader m_reader;
};

// A hostile writer fills a 384 MiB ring and moves the offset to its end: the reader must neither
// copy the whole range at once (which ended the viewer with bad_alloc) nor hand back more
// than a piece per poll.
TEST_F(RingReaderPieces, OffsetMovedToTheEndOfAHugeRingIsReadInPieces) {
    constexpr std::uint32_t CAPACITY = 384u * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(create(CAPACITY));
    std::vector<std::string> lines;
    m_reader.poll(lines);
    std::vector<std::string> written = {"(1) before the jump"};
    const std::uint32_t end =
        tools_test::write_records(m_reader.header(), m_reader.data(), written);
    // Text without a zero or a line start: it would decrypt into one line as long as the ring.
    std::memset(m_reader.data() + end, 'A', CAPACITY - end);
    core_log::encrypt_record(m_reader.data() + end, m_reader.data() + end,
                             static_cast<std::int32_t>(CAPACITY - end));
    m_reader.header()->write_offset = static_cast<LONG>(CAPACITY - 16);
    std::size_t most_bytes = 0;
    const std::vector<std::string> got = poll_until_caught_up(m_reader, &most_bytes);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), written.front());
    // A poll hands back no more than a small piece of the range.
    EXPECT_LE(most_bytes, 1u << 20);
}

// Lines that straddle a piece's end come whole and in order, never cut in two.
TEST_F(RingReaderPieces, LinesAcrossPieceBoundsComeWhole) {
    ASSERT_NO_FATAL_FAILURE(create(1024 * 1024));
    std::vector<std::string> lines;
    m_reader.poll(lines);
    std::vector<std::string> written;
    std::size_t total = 0;
    for (int i = 0; total < 3 * log_ring_reader::READ_PIECE_BYTES + 5000; ++i) {
        std::string line = "(" + std::to_string(100 + i) + ") line " + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(17 + (i * 37) % 1000),
                    static_cast<char>('a' + i % 26));
        total += core_log::log_record_size(static_cast<std::uint32_t>(line.size()));
        written.push_back(line);
    }
    // One line of exactly a whole number of blocks, so no zero ends it.
    std::string whole_blocks = "(9) ";
    whole_blocks.resize(64, 'w');
    written.push_back(whole_blocks);
    written.push_back("(9) after the whole-block line");
    tools_test::write_records(m_reader.header(), m_reader.data(), written);
    std::size_t most_bytes = 0;
    EXPECT_EQ(poll_until_caught_up(m_reader, &most_bytes), written);
    EXPECT_LE(most_bytes, 1u << 20);
}

}  // namespace
