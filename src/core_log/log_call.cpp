#include "log_call.h"

#include "core_log/log_api.h"
#include "err_log_file.h"
#include "log_device_manager.h"
#include "log_line.h"
#include "utils/LastErrorSaver.h"

#include <cstdarg>
#include <cstdio>

namespace core_log {

void route_log_message(log_device_manager& manager, std::uint32_t flags, const char* source_path,
                       const char* message) noexcept {
    // The error log file comes first and does not depend on the route taking the line.
    if ((flags & LOG_ERROR_FILE) != 0) {
        err_log_file error_file;
        error_file.append(message);
    }
    manager.write_line(flags, source_path, message);
}

bool is_log_enabled_on(log_device_manager& manager) noexcept {
    // The storage of a destroyed manager stays readable, and its flag says so.
    if (!manager.is_alive()) {
        return false;
    }
    return manager.check_enabled();
}

bool is_log_enabled() noexcept {
    utils::CLastErrorSaver last_error;
    log_device_manager* manager = log_device_manager::instance();
    return manager != nullptr && is_log_enabled_on(*manager);
}

void write_log(const char* source_path, std::uint32_t flags, const char* format, ...) noexcept {
    utils::CLastErrorSaver last_error;
    log_device_manager* manager = log_device_manager::instance();
    if (manager == nullptr) {
        return;
    }
    char message[LOG_MESSAGE_SIZE];
    message[0] = '\0';
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // Some C runtimes leave a cut buffer unterminated.
    message[LOG_MESSAGE_SIZE - 1] = '\0';
    route_log_message(*manager, flags, source_path, message);
}

void close_log() noexcept {
    log_device_manager::destroy_instance();
}

}  // namespace core_log
