#include "log_ring_claim.h"
#include "ring_fixture.h"
#include "support/RowName.h"

#include <ostream>

namespace {

using ring_test::RingFixture;

// Plaintext records as writers leave them: each line padded with zeros to 16 bytes, with
// the last record optionally cut to a number of bytes.
std::vector<std::uint8_t> records_of(const std::vector<std::string>& lines,
                                     std::size_t cut_to = 0) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : lines) {
        const std::size_t start = bytes.size();
        bytes.resize(start + core_log::log_record_size(static_cast<std::uint32_t>(line.size())), 0);
        std::memcpy(bytes.data() + start, line.data(), line.size());
    }
    if (cut_to != 0) {
        bytes.resize(cut_to);
    }
    return bytes;
}

struct SplitRow {
    const char* name;
    std::vector<std::string> lines;
    std::size_t cut_to;
    std::vector<std::string> expected;
};

void PrintTo(const SplitRow& row, std::ostream* os) {
    *os << row.name;
}

const std::string LINE32 = "(1234) 12:00:00.000 DnsGate_F: x";  // 32 bytes, no zero after it
const std::string LINE48 = "(77) 01:02:03.004 DnsGate_FailLevel: fail lvl=3.";  // 48 bytes

const SplitRow SPLIT_ROWS[] = {
    {"OneShortLine", {"(1) a"}, 0, {"(1) a"}},
    {"Line20", {"(12) abcdefghijklmno"}, 0, {"(12) abcdefghijklmno"}},
    {"WholeBlocksThenShort", {LINE32, "(5) next"}, 0, {LINE32, "(5) next"}},
    {"TwoWholeBlockLines", {LINE32, LINE48}, 0, {LINE32, LINE48}},
    {"WholeBlocksLast", {"(5) first", LINE48}, 0, {"(5) first", LINE48}},
    {"CutRecordLostItsTail", {"(5) first", LINE48}, 32, {"(5) first", LINE48.substr(0, 16)}},
    // A block that only looks like a prefix somewhere else is no line start.
    {"PrefixOnlyAtBlockStart",
     {"(9) has (10) inside it and more"},
     0,
     {"(9) has (10) inside it and more"}},
    {"ParenWithoutDigitsIsText",
     {"(2) " + std::string(12, 'p') + "() not a prefix"},
     0,
     {"(2) " + std::string(12, 'p') + "() not a prefix"}},
};

class SplitTest : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitTest, GivesBackTheLines) {
    const SplitRow& row = GetParam();
    const std::vector<std::uint8_t> bytes = records_of(row.lines, row.cut_to);
    std::vector<std::string> lines;
    EXPECT_EQ(log_viewer::split_record_lines(bytes.data(), bytes.size(), lines),
              row.expected.size());
    EXPECT_EQ(lines, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Records, SplitTest, ::testing::ValuesIn(SPLIT_ROWS),
                         test_support::ROW_NAME);

class RingReaderTest : public RingFixture {};

TEST_F(RingReaderTest, StaysOnePollBehindTheNewestClaim) {
    create(4096);
    write("(1) first line");
    write(LINE32);
    std::vector<std::string> lines;
    EXPECT_EQ(m_reader.poll(lines), 0u);
    write("(3) third");
    EXPECT_EQ(m_reader.poll(lines), 2u);
    EXPECT_EQ(lines, (std::vector<std::string>{"(1) first line", LINE32}));
    EXPECT_EQ(m_reader.poll(lines), 1u);
    EXPECT_EQ(lines.back(), "(3) third");
    EXPECT_EQ(m_reader.poll(lines), 0u);
}

TEST_F(RingReaderTest, ReadsAcrossTheWrapWithTheCutRecord) {
    create(256, 160);
    write("(1) before the end");                     // 160..192
    write(LINE48 + " and a tail that will be cut");  // 80 bytes at 192: cut to 64, wraps
    write("(3) after the wrap");                     // 0..32
    std::vector<std::string> lines;
    m_reader.drain(lines);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"(1) before the end",
                                        (LINE48 + " and a tail that will be cut").substr(0, 64),
                                        "(3) after the wrap"}));
    EXPECT_TRUE(m_reader.wait_for_wrap(0));
}

TEST_F(RingReaderTest, SkipsSpaceThatIsClaimedButNotYetWritten) {
    create(4096);
    write("(1) one");
    // A writer that claimed 32 bytes and has not written them yet.
    std::uint32_t start = 0;
    ASSERT_TRUE(core_log::reserve_ring_space(&m_reader.header()->write_offset, 32, 4096, &start));
    write("(2) two");
    std::vector<std::string> lines;
    m_reader.drain(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"(1) one", "(2) two"}));
}

TEST_F(RingReaderTest, SecondViewerIsToldTheRingExists) {
    create(256);
    log_viewer::log_ring_reader second;
    log_viewer::ring_settings settings;
    settings.capacity = 512;
    EXPECT_EQ(second.create(settings), log_viewer::ring_create_result::already_exists);
    EXPECT_FALSE(second.is_open());
    // The first one's header is still its own.
    EXPECT_EQ(m_reader.header()->capacity, 256u);
}

TEST(RingReaderSettingsTest, RefusesSettingsItCannotHonour) {
    log_viewer::log_ring_reader reader;
    log_viewer::ring_settings settings;
    settings.capacity = 0;
    EXPECT_EQ(reader.create(settings), log_viewer::ring_create_result::bad_capacity);
    settings.capacity = 0xFFFFFFF0u;
    EXPECT_EQ(reader.create(settings), log_viewer::ring_create_result::bad_capacity);
    settings.capacity = 256;
    settings.start_offset = 256;
    EXPECT_EQ(reader.create(settings), log_viewer::ring_create_result::bad_start_offset);
    settings.start_offset = 0;
    settings.filter = std::string(core_log::LOG_RING_FILTER_SIZE, 'f');
    EXPECT_EQ(reader.create(settings), log_viewer::ring_create_result::filter_too_long);
    EXPECT_FALSE(reader.is_open());
    settings.filter.pop_back();
    ASSERT_EQ(reader.create(settings), log_viewer::ring_create_result::created);
    EXPECT_EQ(reader.header()->filter[core_log::LOG_RING_FILTER_SIZE - 1], '\0');
    EXPECT_FALSE(reader.set_filter(std::string(core_log::LOG_RING_FILTER_SIZE, 'g')));
    EXPECT_EQ(reader.header()->filter[0], 'f');
    EXPECT_TRUE(reader.set_filter("a_b"));
    EXPECT_STREQ(const_cast<const char*>(reader.header()->filter), "a_b");
}

}  // namespace
