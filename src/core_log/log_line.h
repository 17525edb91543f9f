#pragma once

#include "core_log/wire/log_ring_format.h"
#include "log_module_table.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace core_log {

// The fixed buffers of one log call, all on the calling thread's stack.
inline constexpr std::size_t LOG_MESSAGE_SIZE = 1024;
inline constexpr std::size_t LOG_FILE_NAME_SIZE = 64;
// The longest line the format makes, so that no line is ever cut: the thread id in its
// parentheses (a signed 32-bit decimal, 13 at most), the time (12), the module name, the file
// name, the message, and two spaces, the underscore, the colon and a space (5): 1133.
inline constexpr std::size_t LOG_LINE_MAX_LENGTH =
    13 + 12 + LOG_MODULE_NAME_MAX + (LOG_FILE_NAME_SIZE - 1) + (LOG_MESSAGE_SIZE - 1) + 5;
// That line, its terminating zero, and the zeros after it to the end of its last 16-byte
// block, which the ring reads whole: 1136 bytes of the caller's stack, not more.
inline constexpr std::size_t LOG_LINE_SIZE =
    log_record_size(static_cast<std::uint32_t>(LOG_LINE_MAX_LENGTH) + 1);
static_assert(LOG_LINE_MAX_LENGTH == 1133 && LOG_LINE_SIZE == 1136);

// The module id that a flags word hands on: the word without LOG_ERROR_FILE, so that a
// flagged line carries its module's name and passes the same ring filter entries.
std::uint32_t log_module_id(std::uint32_t flags) noexcept;

// The source file's base name: after the last backslash, at most 63 characters, up to the
// first dot; "unknown" when the path holds no backslash.
void log_file_name(const char* source_path, char (&file_name)[LOG_FILE_NAME_SIZE]) noexcept;

// "(thread) hh:mm:ss.mmm module_file: message" into the line buffer, followed by zeros to
// the end of the line's last 16-byte block (only those bytes are cleared); returns the
// line's length without the terminating zero.
std::uint32_t compose_log_line(char (&line)[LOG_LINE_SIZE], DWORD thread_id, const SYSTEMTIME& time,
                               const char* module_name, const char* file_name,
                               const char* message) noexcept;

}  // namespace core_log
