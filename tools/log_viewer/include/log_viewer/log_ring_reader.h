#pragma once

#include "core_log/wire/log_ring_format.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace log_viewer {

enum class ring_create_result {
    created,
    // Another viewer holds the section or the event; nothing was taken over.
    already_exists,
    // Zero, or too large for a section of 1072 + capacity bytes in this address space.
    bad_capacity,
    // Longer than the header's filter field can hold with its zero.
    filter_too_long,
    // The start offset is not below capacity.
    bad_start_offset,
    create_failed,
    map_failed,
};

const char* describe(ring_create_result result) noexcept;

struct ring_settings {
    std::uint32_t capacity = 64 * 1024;
    std::uint32_t start_offset = 0;
    bool paused = false;
    std::string filter = "*_*";
};

// The viewer's side of the log ring: it creates the section and the wrap event, sets the
// header, and turns the records that writers leave in the data area back into lines.
// Writers claim space first and write it afterwards, and nothing marks a record complete,
// so poll reads only what had been claimed by the previous poll.
class log_ring_reader {
public:
    log_ring_reader() noexcept = default;
    ~log_ring_reader() { close(); }

    log_ring_reader(const log_ring_reader&) = delete;
    log_ring_reader& operator=(const log_ring_reader&) = delete;

    ring_create_result create(const ring_settings& settings);
    // The system's error code behind create's last failure, or 0.
    DWORD last_error() const noexcept { return m_last_error; }
    void close() noexcept;
    bool is_open() const noexcept { return m_header != nullptr; }

    void set_paused(bool paused) noexcept;
    // False, leaving the filter as it was, when the text does not fit the field.
    bool set_filter(const std::string& filter) noexcept;

    // Appends the lines of the records claimed up to the previous poll, at most
    // READ_PIECE_BYTES of them (see behind()); returns how many.
    std::size_t poll(std::vector<std::string>& lines);
    // For when the writers are known to be done: everything claimed so far.
    std::size_t drain(std::vector<std::string>& lines);
    // True while the previous poll's range is not read yet: a hostile writer can move the
    // offset a whole ring ahead, and each poll copies at most one piece of it.
    bool behind() const noexcept;

    static constexpr std::uint32_t READ_PIECE_BYTES = 64 * 1024;

    // Waits up to timeout_ms for a writer's wrap signal; the event resets itself. Reading
    // never takes the signal, so it stays for whoever waits here. The wait also ends when
    // also_wake (if not null) is signalled; the result is true only for the wrap.
    bool wait_for_wrap(DWORD timeout_ms, HANDLE also_wake = nullptr) noexcept;

    core_log::log_ring_header* header() const noexcept { return m_header; }
    std::uint8_t* data() const noexcept;
    std::uint32_t capacity() const noexcept { return m_capacity; }
    // Bytes of the view from its start: the header, the data area and the page's slack.
    std::size_t view_size() const noexcept { return m_view_size; }

private:
    std::uint32_t observe() const noexcept;
    // Reads one piece toward offset; true once it is reached.
    bool read_toward(std::uint32_t offset, std::vector<std::string>& lines, std::size_t* count);
    // Returns the bytes used from `from`: all whole blocks, or up to the last line's start
    // when more_follows.
    std::uint32_t read_range(std::uint32_t from, std::uint32_t to, bool more_follows,
                             std::vector<std::string>& lines, std::size_t* count);

    utils::CHandle m_mapping;
    utils::CHandle m_event;
    utils::CMappedView m_view;
    core_log::log_ring_header* m_header = nullptr;
    std::size_t m_view_size = 0;
    std::uint32_t m_capacity = 0;
    // Where the next unread record starts.
    std::uint32_t m_read_offset = 0;
    // The write offset that the previous poll saw: the next poll reads up to there.
    std::uint32_t m_pending = 0;
    // One piece's bytes and which of its blocks were never written; kept between polls.
    std::vector<std::uint8_t> m_piece;
    std::vector<bool> m_unwritten;
    DWORD m_last_error = 0;
};

// Splits decrypted record bytes into lines: a zero ends a line and pads its record to the
// next 16-byte boundary; a block that starts with a line prefix "(<digits>) " starts a new
// line even without a zero before it (a line of a multiple of 16 bytes has none). What is
// left at the end is a line too: a record cut at the end of the area lost its tail.
std::size_t split_record_lines(const std::uint8_t* plain, std::size_t size,
                               std::vector<std::string>& lines);

}  // namespace log_viewer
