#include "log_viewer/log_ring_reader.h"

#include "core_log/wire/record_cipher.h"

#include <cstring>

namespace log_viewer {
namespace {

using core_log::LOG_RING_FILTER_SIZE;
using core_log::LOG_RING_HEADER_SIZE;
using core_log::LOG_RING_RECORD_ALIGN;

bool starts_with_line_prefix(const std::uint8_t* block, std::size_t size) noexcept {
    if (size < 3 || block[0] != '(') {
        return false;
    }
    std::size_t i = 1;
    while (i < size && block[i] >= '0' && block[i] <= '9') {
        ++i;
    }
    return i > 1 && i + 1 < size && block[i] == ')' && block[i + 1] == ' ';
}

bool all_zero(const std::uint8_t* block, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        if (block[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* describe(ring_create_result result) noexcept {
    switch (result) {
        case ring_create_result::created:
            return "created";
        case ring_create_result::already_exists:
            return "the log ring's section or event already exists (is another viewer running?)";
        case ring_create_result::bad_capacity:
            return "the data area's size must be above 0 and fit a section in this address space";
        case ring_create_result::filter_too_long:
            return "the filter does not fit the header's 528-byte field with its zero";
        case ring_create_result::bad_start_offset:
            return "the start offset must lie inside the data area";
        case ring_create_result::create_failed:
            return "the section or the event could not be created";
        case ring_create_result::map_failed:
            return "the section could not be mapped";
    }
    return "unknown result";
}

std::size_t split_record_lines(const std::uint8_t* plain, std::size_t size,
                               std::vector<std::string>& lines) {
    const std::size_t before = lines.size();
    std::string line;
    bool in_line = false;
    for (std::size_t at = 0; at < size; at += LOG_RING_RECORD_ALIGN) {
        const std::size_t block_size =
            size - at < LOG_RING_RECORD_ALIGN ? size - at : LOG_RING_RECORD_ALIGN;
        const std::uint8_t* block = plain + at;
        if (in_line && starts_with_line_prefix(block, block_size)) {
            lines.push_back(line);
            line.clear();
        }
        const void* zero = std::memchr(block, 0, block_size);
        const std::size_t text =
            zero != nullptr
                ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - block)
                : block_size;
        line.append(reinterpret_cast<const char*>(block), text);
        in_line = true;
        if (zero != nullptr) {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
            in_line = false;
        }
    }
    if (in_line && !line.empty()) {
        lines.push_back(line);
    }
    return lines.size() - before;
}

ring_create_result log_ring_reader::create(const ring_settings& settings) {
    close();
    if (settings.capacity == 0 || settings.capacity > 0x7FFFFFFFu - LOG_RING_HEADER_SIZE) {
        return ring_create_result::bad_capacity;
    }
    if (settings.filter.size() >= LOG_RING_FILTER_SIZE) {
        return ring_create_result::filter_too_long;
    }
    if (settings.start_offset >= settings.capacity) {
        return ring_create_result::bad_start_offset;
    }

    // The default security of the creating user lets the user's other processes, the
    // writers, open both objects.
    const DWORD section_size = LOG_RING_HEADER_SIZE + settings.capacity;
    utils::CHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                section_size, core_log::LOG_RING_SECTION_NAME));
    m_last_error = ::GetLastError();
    if (!mapping) {
        return ring_create_result::create_failed;
    }
    if (m_last_error == ERROR_ALREADY_EXISTS) {
        return ring_create_result::already_exists;
    }
    utils::CHandle event(::CreateEventW(nullptr, FALSE, FALSE, core_log::LOG_RING_EVENT_NAME));
    m_last_error = ::GetLastError();
    if (!event) {
        return ring_create_result::create_failed;
    }
    if (m_last_error == ERROR_ALREADY_EXISTS) {
        return ring_create_result::already_exists;
    }
    utils::CMappedView view(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION region{};
    if (!view || ::VirtualQuery(view.get(), &region, sizeof(region)) == 0) {
        m_last_error = ::GetLastError();
        return ring_create_result::map_failed;
    }
    m_last_error = 0;

    m_mapping = std::move(mapping);
    m_event = std::move(event);
    m_view = std::move(view);
    m_view_size = region.RegionSize;
    m_header = static_cast<core_log::log_ring_header*>(m_view.get());
    m_capacity = settings.capacity;
    m_read_offset = settings.start_offset;
    m_pending = settings.start_offset;

    // A fresh section is zero-filled; the fields go in before any writer can look.
    m_header->capacity = settings.capacity;
    m_header->write_offset = static_cast<LONG>(settings.start_offset);
    set_filter(settings.filter);
    set_paused(settings.paused);
    return ring_create_result::created;
}

void log_ring_reader::close() noexcept {
    m_header = nullptr;
    m_view.reset();
    m_event.reset();
    m_mapping.reset();
    m_view_size = 0;
    m_capacity = 0;
    m_read_offset = 0;
    m_pending = 0;
}

std::uint8_t* log_ring_reader::data() const noexcept {
    return m_header == nullptr
               ? nullptr
               : reinterpret_cast<std::uint8_t*>(m_view.get()) + LOG_RING_HEADER_SIZE;
}

void log_ring_reader::set_paused(bool paused) noexcept {
    if (m_header != nullptr) {
        m_header->paused = paused ? 1u : 0u;
    }
}

bool log_ring_reader::set_filter(const std::string& filter) noexcept {
    if (m_header == nullptr || filter.size() >= LOG_RING_FILTER_SIZE) {
        return false;
    }
    // The zero goes in first, so a writer reading meanwhile sees a shorter filter rather
    // than the old one's tail behind the new text.
    m_header->filter[0] = '\0';
    for (std::size_t i = filter.size(); i > 0; --i) {
        m_header->filter[i] = i == filter.size() ? '\0' : filter[i];
    }
    if (!filter.empty()) {
        m_header->filter[0] = filter[0];
    }
    return true;
}

bool log_ring_reader::wait_for_wrap(DWORD timeout_ms, HANDLE also_wake) noexcept {
    if (!m_event) {
        if (also_wake != nullptr) {
            ::WaitForSingleObject(also_wake, timeout_ms);
        }
        return false;
    }
    const HANDLE handles[2] = {m_event.get(), also_wake};
    return ::WaitForMultipleObjects(also_wake != nullptr ? 2 : 1, handles, FALSE, timeout_ms) ==
           WAIT_OBJECT_0;
}

std::uint32_t log_ring_reader::observe() const noexcept {
    const auto offset = static_cast<std::uint32_t>(m_header->write_offset);
    return offset < m_capacity ? offset : 0;
}

std::size_t log_ring_reader::poll(std::vector<std::string>& lines) {
    if (m_header == nullptr) {
        return 0;
    }
    const std::uint32_t latest = observe();
    std::size_t count = 0;
    // The next target is taken only once the previous one is reached, so a reader that is
    // far behind works its way up piece by piece.
    if (read_toward(m_pending, lines, &count)) {
        m_pending = latest;
    }
    return count;
}

std::size_t log_ring_reader::drain(std::vector<std::string>& lines) {
    if (m_header == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (!read_toward(m_pending, lines, &count)) {
    }
    m_pending = observe();
    while (!read_toward(m_pending, lines, &count)) {
    }
    return count;
}

bool log_ring_reader::behind() const noexcept {
    return m_header != nullptr && m_read_offset != m_pending;
}

bool log_ring_reader::read_toward(std::uint32_t offset, std::vector<std::string>& lines,
                                  std::size_t* count) {
    // An offset behind us means the writers went back to the start: the rest of the pass
    // comes first. (More than a whole pass between two polls has overwritten unread lines,
    // and those are lost.)
    const bool wrapped = offset < m_read_offset;
    const std::uint32_t end = wrapped ? m_capacity : offset;
    const bool last_piece = end - m_read_offset <= READ_PIECE_BYTES;
    const std::uint32_t piece_end = last_piece ? end : m_read_offset + READ_PIECE_BYTES;
    const std::uint32_t used = read_range(m_read_offset, piece_end, !last_piece, lines, count);
    // The last piece counts as read whole: a tail of fewer than 16 bytes holds no record.
    m_read_offset = last_piece ? end : m_read_offset + used;
    if (wrapped && m_read_offset == m_capacity) {
        m_read_offset = 0;
        return offset == 0;
    }
    return !wrapped && m_read_offset == offset;
}

std::uint32_t log_ring_reader::read_range(std::uint32_t from, std::uint32_t to, bool more_follows,
                                          std::vector<std::string>& lines, std::size_t* count) {
    if (from >= to) {
        return 0;
    }
    // Only whole blocks are records; a tail of fewer than 16 bytes at the end stays unused.
    const std::uint32_t whole = ((to - from) / LOG_RING_RECORD_ALIGN) * LOG_RING_RECORD_ALIGN;
    if (whole == 0) {
        return 0;
    }
    m_piece.assign(data() + from, data() + from + whole);
    std::uint8_t* plain = m_piece.data();
    // Space that was claimed but not yet written still holds the section's zeros: it is
    // skipped rather than decrypted into noise.
    m_unwritten.assign(whole / LOG_RING_RECORD_ALIGN, false);
    std::size_t run_start = 0;
    for (std::size_t at = 0; at <= whole; at += LOG_RING_RECORD_ALIGN) {
        const bool unwritten = at < whole && all_zero(plain + at, LOG_RING_RECORD_ALIGN);
        if (unwritten) {
            m_unwritten[at / LOG_RING_RECORD_ALIGN] = true;
        }
        if (at == whole || unwritten) {
            if (at > run_start) {
                core_log::encrypt_record(plain + run_start, plain + run_start,
                                         static_cast<std::int32_t>(at - run_start));
            }
            run_start = at + LOG_RING_RECORD_ALIGN;
        }
    }
    // A piece that more bytes follow ends where its last line starts, so that no line is cut
    // in two; the line goes with the next piece. A piece with no start in it (a hostile run
    // of text without a zero) is taken whole.
    std::size_t used = whole;
    if (more_follows) {
        for (std::size_t at = whole - LOG_RING_RECORD_ALIGN; at > 0; at -= LOG_RING_RECORD_ALIGN) {
            const std::size_t block = at / LOG_RING_RECORD_ALIGN;
            const bool after_end =
                m_unwritten[block - 1] || std::memchr(plain + at - LOG_RING_RECORD_ALIGN, 0,
                                                      LOG_RING_RECORD_ALIGN) != nullptr;
            if (m_unwritten[block] || after_end ||
                starts_with_line_prefix(plain + at, LOG_RING_RECORD_ALIGN)) {
                used = at;
                break;
            }
        }
    }
    run_start = 0;
    for (std::size_t at = 0; at <= used; at += LOG_RING_RECORD_ALIGN) {
        const bool unwritten = at < used && m_unwritten[at / LOG_RING_RECORD_ALIGN];
        if (at == used || unwritten) {
            if (at > run_start) {
                *count += split_record_lines(plain + run_start, at - run_start, lines);
            }
            run_start = at + LOG_RING_RECORD_ALIGN;
        }
    }
    return static_cast<std::uint32_t>(used);
}

}  // namespace log_viewer
