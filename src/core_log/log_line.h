#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace core_log {

// The fixed buffers of one log call, all on the calling thread's stack.
inline constexpr std::size_t LOG_MESSAGE_SIZE = 1024;
inline constexpr std::size_t LOG_FILE_NAME_SIZE = 64;
// Far above the longest line (1133 characters), so a line is never cut; the ring reads
// whole 16-byte blocks past the line's end, which is why the buffer starts zeroed.
inline constexpr std::size_t LOG_LINE_SIZE = 8192;

// The module id that a flags word hands on: the word without LOG_ERROR_FILE, so that a
// flagged line carries its module's name and passes the same ring filter entries.
std::uint32_t log_module_id(std::uint32_t flags) noexcept;

// The source file's base name: after the last backslash, at most 63 characters, up to the
// first dot; "unknown" when the path holds no backslash.
void log_file_name(const char* source_path, char (&file_name)[LOG_FILE_NAME_SIZE]) noexcept;

// "(thread) hh:mm:ss.mmm module_file: message" into the cleared line buffer; returns the
// line's length without the terminating zero.
std::uint32_t compose_log_line(char (&line)[LOG_LINE_SIZE], DWORD thread_id, const SYSTEMTIME& time,
                               const char* module_name, const char* file_name,
                               const char* message) noexcept;

}  // namespace core_log
