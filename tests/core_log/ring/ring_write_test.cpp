#include "log_ring_claim.h"
#include "ring_fixture.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <ostream>

namespace {

using ring_test::RingFixture;

// Where a record lands, given the area's size, the offset before and the line's length.
struct ClaimRow {
    const char* name;
    std::uint32_t capacity;
    std::uint32_t offset_before;
    std::uint32_t line_length;
    bool written;
    std::uint32_t written_at;
    std::uint32_t written_size;
    std::uint32_t offset_after;
    bool event;
};

void PrintTo(const ClaimRow& row, std::ostream* os) {
    *os << row.name;
}

const ClaimRow CLAIM_ROWS[] = {
    {"Line20Gets32", 256, 0, 20, true, 0, 32, 32, false},
    {"Line32Gets32", 256, 0, 32, true, 0, 32, 32, false},
    {"Line1Gets16", 256, 64, 1, true, 64, 16, 80, false},
    {"EndsExactlyAtCapacity", 256, 224, 32, true, 224, 32, 0, true},
    {"CutTo48AtTheEnd", 256, 208, 64, true, 208, 48, 0, true},
    {"FillsTheWholeArea", 256, 0, 256, true, 0, 256, 0, true},
    {"OneByteTooLongIsDropped", 256, 0, 257, false, 0, 0, 0, false},
    {"LengthZeroWritesNothing", 256, 64, 0, false, 0, 0, 64, false},
    // 200 is no multiple of 16: 8 bytes before the end are no room, the next claim starts over.
    {"NoRoomInTheTailStartsOver", 200, 192, 16, true, 0, 16, 16, true},
    {"CutToWholeBlocksOfTheTail", 200, 176, 32, true, 176, 16, 0, true},
};

class RingClaimTest : public RingFixture, public ::testing::WithParamInterface<ClaimRow> {};

TEST_P(RingClaimTest, PlacesTheRecord) {
    const ClaimRow& row = GetParam();
    create(row.capacity, row.offset_before);
    const std::string line = ring_test::text_of_length(row.line_length);
    write(line);

    EXPECT_EQ(offset(), row.offset_after);
    EXPECT_EQ(m_reader.wait_for_wrap(0), row.event);
    if (row.written) {
        std::vector<std::uint8_t> expected(row.written_size, 0);
        std::memcpy(expected.data(), line.data(),
                    line.size() < row.written_size ? line.size() : row.written_size);
        EXPECT_EQ(decrypt(row.written_at, row.written_size), expected);
        expect_untouched_outside(row.written_at, row.written_size);
    } else {
        expect_untouched_outside(0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RingClaimTest, ::testing::ValuesIn(CLAIM_ROWS),
                         test_support::ROW_NAME);

// A data area with page slack behind it, so that a write past its end lands on guard bytes.
constexpr std::uint32_t REAL_CAPACITY = 4096 - core_log::LOG_RING_HEADER_SIZE - 256;

enum class filter_field { normal, unterminated };

struct HostileRow {
    const char* name;
    bool override_capacity;
    std::uint32_t capacity;
    std::uint32_t write_offset;
    filter_field filter;
    bool written;
    bool event;
};

void PrintTo(const HostileRow& row, std::ostream* os) {
    *os << row.name;
}

const HostileRow HOSTILE_ROWS[] = {
    {"CapacityZero", true, 0, 0, filter_field::normal, false, false},
    {"CapacityJustPastTheView", true, 4096 - core_log::LOG_RING_HEADER_SIZE + 16,
     REAL_CAPACITY + 16, filter_field::normal, false, false},
    // 1072 + these wrap in 32 bits to a size that would seem to fit.
    {"CapacityNear4G", true, 0xFFFFFFFFu, REAL_CAPACITY + 16, filter_field::normal, false, false},
    {"CapacityWrappingTheFitTest", true, 0xFFFFFFFFu - core_log::LOG_RING_HEADER_SIZE + 49,
     REAL_CAPACITY + 16, filter_field::normal, false, false},
    {"OffsetAtCapacity", false, 0, REAL_CAPACITY, filter_field::normal, true, true},
    {"OffsetPastCapacity", false, 0, REAL_CAPACITY + 32, filter_field::normal, true, true},
    // start + size wraps in 32 bits and would pass the end test.
    {"OffsetNear4G", false, 0, 0xFFFFFFF0u, filter_field::normal, true, true},
    {"FilterWithoutTerminator", false, 0, 0, filter_field::unterminated, true, false},
};

class RingHostileHeaderTest : public RingFixture,
                              public ::testing::WithParamInterface<HostileRow> {};

TEST_P(RingHostileHeaderTest, WritesOnlyInsideTheDataArea) {
    const HostileRow& row = GetParam();
    create(REAL_CAPACITY);
    ASSERT_GT(m_reader.view_size(), core_log::LOG_RING_HEADER_SIZE + REAL_CAPACITY);
    auto* header = m_reader.header();
    const char* file = "FailLevel";
    if (row.filter == filter_field::unterminated) {
        // 528 bytes without a zero whose last entry matches only if the field ends at the
        // header's end; a writer that reads on meets the data area's first, non-zero byte.
        std::string field;
        while (field.size() < core_log::LOG_RING_FILTER_SIZE - 4) {
            field += "x_y;";
        }
        field += "*_ab";
        ASSERT_EQ(field.size(), core_log::LOG_RING_FILTER_SIZE);
        for (std::size_t i = 0; i < field.size(); ++i) {
            header->filter[i] = field[i];
        }
        m_reader.data()[0] = 'Q';
        file = "ab";
    }
    header->write_offset = static_cast<LONG>(row.write_offset);
    if (row.override_capacity) {
        header->capacity = row.capacity;
    }

    const std::string line = ring_test::text_of_length(20);
    write(line, file);
    EXPECT_TRUE(m_ring.is_accepting());
    header->capacity = REAL_CAPACITY;

    EXPECT_EQ(m_reader.wait_for_wrap(0), row.event);
    if (row.written) {
        std::vector<std::uint8_t> expected(32, 0);
        std::memcpy(expected.data(), line.data(), line.size());
        EXPECT_EQ(decrypt(0, 32), expected);
        expect_untouched_outside(0, 32);
    } else {
        expect_untouched_outside(0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Header, RingHostileHeaderTest, ::testing::ValuesIn(HOSTILE_ROWS),
                         test_support::ROW_NAME);

class RingStateTest : public RingFixture {};

TEST_F(RingStateTest, WithoutASectionNothingHappensAndALaterSectionIsUsed) {
    write(ring_test::text_of_length(20));
    EXPECT_FALSE(m_ring.is_accepting());

    create(256);
    EXPECT_TRUE(m_ring.is_accepting());
    write(ring_test::text_of_length(20));
    EXPECT_EQ(offset(), 32u);
}

TEST_F(RingStateTest, PauseStopsWritingAndAccepting) {
    create(256, 64);
    m_reader.set_paused(true);
    EXPECT_FALSE(m_ring.is_accepting());
    write(ring_test::text_of_length(20));
    EXPECT_EQ(offset(), 64u);
    expect_untouched_outside(0, 0);

    m_reader.header()->paused = 7;
    EXPECT_FALSE(m_ring.is_accepting());
    m_reader.set_paused(false);
    EXPECT_TRUE(m_ring.is_accepting());
    write(ring_test::text_of_length(20));
    EXPECT_EQ(offset(), 96u);
}

TEST_F(RingStateTest, FilterDecidesPerLine) {
    create(256, 0, "*_FailLevel");
    write(ring_test::text_of_length(20), "DnsCenter");
    EXPECT_EQ(offset(), 0u);
    write(ring_test::text_of_length(20), "faillevel");
    EXPECT_EQ(offset(), 32u);
    // Module ids outside the table are "Unknown", and carry that name to the filter.
    ASSERT_TRUE(m_reader.set_filter("Unknown_*"));
    write(ring_test::text_of_length(20), "FailLevel");
    EXPECT_EQ(offset(), 32u);
    write(ring_test::text_of_length(20), "FailLevel", 5);
    EXPECT_EQ(offset(), 64u);
}

TEST_F(RingStateTest, KeepsNothingOpenAndTheCallersLastError) {
    create(256);
    ::SetLastError(12345);
    write(ring_test::text_of_length(20));
    EXPECT_TRUE(m_ring.is_accepting());
    EXPECT_EQ(::GetLastError(), 12345u);
    // With the viewer's handles gone the section must vanish: no writer may still hold it.
    m_reader.close();
    HANDLE left = ::OpenFileMappingW(FILE_MAP_READ, FALSE, core_log::LOG_RING_SECTION_NAME);
    EXPECT_EQ(left, nullptr);
    if (left != nullptr) {
        ::CloseHandle(left);
    }
}

TEST(RingReserveTest, AClaimNeverLeavesTheOffsetAtOrPastCapacity) {
    struct Case {
        std::uint32_t before, size, capacity, start, after;
    };
    const Case cases[] = {
        {0, 32, 256, 0, 32},
        {224, 32, 256, 224, 0},
        {240, 32, 256, 240, 0},
        {256, 16, 256, 256, 0},
        {0xFFFFFFF0u, 32, 256, 0xFFFFFFF0u, 0},
        {64, 0, 256, 64, 64},
        {0, 256, 256, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.before) + " size " + std::to_string(c.size));
        volatile LONG word = static_cast<LONG>(c.before);
        std::uint32_t start = 0xDEADBEEF;
        EXPECT_TRUE(core_log::reserve_ring_space(&word, c.size, c.capacity, &start));
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(static_cast<std::uint32_t>(word), c.after);
    }
}

// A rival writer that, for the first so many attempts, moves the offset on by 16 bytes just
// before the claim's compare-exchange, so the exchange sees a value it did not expect.
int g_rival_moves = 0;
int g_exchanges = 0;

LONG exchange_against_rival(volatile LONG* word, LONG exchange, LONG comparand) noexcept {
    ++g_exchanges;
    if (g_rival_moves > 0) {
        --g_rival_moves;
        *word = comparand + 16;
    }
    return ::InterlockedCompareExchange(word, exchange, comparand);
}

struct RivalRow {
    const char* name;
    int rival_moves;
    bool claimed;
    int exchanges;
};

void PrintTo(const RivalRow& row, std::ostream* out) {
    *out << row.name;
}

const RivalRow RIVAL_ROWS[] = {
    {"NoRival", 0, true, 1},
    {"OneLostRace", 1, true, 2},
    {"LastAttemptWins", core_log::LOG_RING_CLAIM_ATTEMPTS - 1, true,
     core_log::LOG_RING_CLAIM_ATTEMPTS},
    {"EveryAttemptLost", core_log::LOG_RING_CLAIM_ATTEMPTS, false,
     core_log::LOG_RING_CLAIM_ATTEMPTS},
    {"RivalThatNeverStops", 1000000, false, core_log::LOG_RING_CLAIM_ATTEMPTS},
};

class RingReserveRival : public ::testing::TestWithParam<RivalRow> {};

TEST_P(RingReserveRival, GivesUpAfterTheBoundAndNeverClaimsWhatIsTaken) {
    const RivalRow& row = GetParam();
    g_rival_moves = row.rival_moves;
    g_exchanges = 0;
    constexpr std::uint32_t CAPACITY = 1024 * 1024;
    volatile LONG word = 0;
    std::uint32_t start = 0xDEADBEEF;
    EXPECT_EQ(core_log::reserve_ring_space(&word, 32, CAPACITY, &start, &exchange_against_rival),
              row.claimed);
    EXPECT_EQ(g_exchanges, row.exchanges);
    const auto moved = static_cast<std::uint32_t>(16 * std::min(row.rival_moves, row.exchanges));
    if (row.claimed) {
        // Claimed where the rival left the offset, never over its space.
        EXPECT_EQ(start, moved);
        EXPECT_EQ(static_cast<std::uint32_t>(word), moved + 32);
    } else {
        EXPECT_EQ(start, 0xDEADBEEFu);
        EXPECT_EQ(static_cast<std::uint32_t>(word), moved);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RingReserveRival, ::testing::ValuesIn(RIVAL_ROWS),
                         test_support::ROW_NAME);

// A real thread of another writer that keeps rewriting the offset: the writer must come back,
// and once the rival stops, lines land as before.
TEST_F(RingStateTest, RivalRewritingTheOffsetCannotHoldTheWriter) {
    create(64 * 1024);
    volatile LONG stop = 0;
    volatile LONG rewrites = 0;
    volatile LONG* shared_offset = &m_reader.header()->write_offset;
    test_support::CThread rival([&] {
        for (LONG n = 0; ::InterlockedCompareExchange(&stop, 0, 0) == 0; ++n) {
            ::InterlockedExchange(shared_offset, (n % 1024) * 16);
            ::InterlockedIncrement(&rewrites);
        }
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return rewrites > 1000; }));
    test_support::CThread writer([&] {
        for (int n = 0; n < 50; ++n) {
            write("(1) a line written while the offset moves");
        }
    });
    EXPECT_TRUE(writer.Join(20000)) << "the writer did not come back";
    ::InterlockedExchange(&stop, 1);
    ASSERT_TRUE(rival.Join(20000));
    ASSERT_TRUE(writer.Join(20000));

    const std::uint32_t before = offset();
    const std::string line = "(2) after the rival";
    write(line);
    EXPECT_EQ(offset(), before + 32);
    const std::vector<std::uint8_t> plain = decrypt(before, 32);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + line.size()), line);
}

}  // namespace
