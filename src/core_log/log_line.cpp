#include "log_line.h"

#include "core_log/log_api.h"

#include <cstdio>
#include <cstring>

namespace core_log {

std::uint32_t log_module_id(std::uint32_t flags) noexcept {
    return flags & ~LOG_ERROR_FILE;
}

void log_file_name(const char* source_path, char (&file_name)[LOG_FILE_NAME_SIZE]) noexcept {
    std::memset(file_name, 0, sizeof(file_name));
    // Only a backslash separates components, whatever the build machine wrote.
    const char* last_separator = std::strrchr(source_path, '\\');
    if (last_separator == nullptr) {
        std::memcpy(file_name, "unknown", sizeof("unknown"));
        return;
    }
    std::strncpy(file_name, last_separator + 1, LOG_FILE_NAME_SIZE - 1);
    if (char* dot = std::strchr(file_name, '.')) {
        *dot = '\0';
    }
}

std::uint32_t compose_log_line(char (&line)[LOG_LINE_SIZE], DWORD thread_id, const SYSTEMTIME& time,
                               const char* module_name, const char* file_name,
                               const char* message) noexcept {
    const int printed =
        std::snprintf(line, sizeof(line), "(%d) %02d:%02d:%02d.%03d %s_%s: %s",
                      static_cast<int>(thread_id), time.wHour, time.wMinute, time.wSecond,
                      time.wMilliseconds, module_name, file_name, message);
    std::uint32_t length = 0;
    if (printed > 0) {
        // Only fields beyond their bounds (a time out of its range, say) make a longer line,
        // which is cut.
        length = static_cast<std::size_t>(printed) < LOG_LINE_SIZE
                     ? static_cast<std::uint32_t>(printed)
                     : static_cast<std::uint32_t>(LOG_LINE_SIZE - 1);
    }
    // The rest of the line's last block (the ring encrypts those bytes with the line) and the
    // terminator: the stack held whatever was there before.
    std::memset(line + length, 0, log_record_size(length) - length);
    line[length] = '\0';
    return length;
}

}  // namespace core_log
