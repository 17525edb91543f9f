#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The layout that the log viewer and every writer process share. The viewer creates both
// objects and owns the header; writers treat everything in it as outside input.
namespace core_log {

inline constexpr wchar_t LOG_RING_SECTION_NAME[] =
    L"Global\\{FA6FBBB1-8C8E-43b1-B8EC-35573A94C231}";
inline constexpr wchar_t LOG_RING_EVENT_NAME[] = L"Global\\{17ED6DA0-0902-461c-B763-F00FF209066B}";

inline constexpr std::uint32_t LOG_RING_HEADER_SIZE = 1072;
inline constexpr std::uint32_t LOG_RING_FILTER_SIZE = 528;
// Records are whole blocks of the cipher; the data area starts on such a boundary.
inline constexpr std::uint32_t LOG_RING_RECORD_ALIGN = 16;

// Fields are volatile: other processes change them at any moment, so every read is a real
// load and a writer copies what it needs into locals once.
struct log_ring_header {
    volatile std::uint32_t viewer_word;
    volatile std::uint32_t capacity;
    volatile LONG write_offset;
    volatile std::uint32_t paused;
    volatile std::uint8_t viewer_area[528];
    volatile char filter[LOG_RING_FILTER_SIZE];
};

// The same layout for 32-bit and 64-bit writers and viewers: every word is 32 bits (LONG
// stays 32 bits on 64-bit Windows), and nothing in the header is pointer-sized.
static_assert(sizeof(LONG) == 4);
static_assert(sizeof(log_ring_header::capacity) == 4 && sizeof(log_ring_header::paused) == 4);
static_assert(sizeof(log_ring_header::write_offset) == 4 &&
              sizeof(log_ring_header::viewer_word) == 4);
static_assert(alignof(log_ring_header) == 4);
static_assert(sizeof(log_ring_header) == LOG_RING_HEADER_SIZE);
static_assert(offsetof(log_ring_header, capacity) == 4);
static_assert(offsetof(log_ring_header, write_offset) == 8);
static_assert(offsetof(log_ring_header, paused) == 12);
static_assert(offsetof(log_ring_header, viewer_area) == 16);
static_assert(offsetof(log_ring_header, filter) == 544);
static_assert(LOG_RING_HEADER_SIZE % LOG_RING_RECORD_ALIGN == 0);

// The record size of a line: its length rounded up to whole cipher blocks.
constexpr std::uint32_t log_record_size(std::uint32_t length) noexcept {
    return (length + (LOG_RING_RECORD_ALIGN - 1)) & ~(LOG_RING_RECORD_ALIGN - 1);
}

}  // namespace core_log
