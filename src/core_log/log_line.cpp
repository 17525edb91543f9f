#include "core_log/log_line.h"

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
    std::memset(line, 0, sizeof(line));
    int length = std::snprintf(line, sizeof(line), "(%d) %02d:%02d:%02d.%03d %s_%s: %s",
                               static_cast<int>(thread_id), time.wHour, time.wMinute, time.wSecond,
                               time.wMilliseconds, module_name, file_name, message);
    line[LOG_LINE_SIZE - 1] = '\0';
    if (length < 0) {
        return 0;
    }
    if (static_cast<std::size_t>(length) >= LOG_LINE_SIZE) {
        return LOG_LINE_SIZE - 1;
    }
    return static_cast<std::uint32_t>(length);
}

}  // namespace core_log
