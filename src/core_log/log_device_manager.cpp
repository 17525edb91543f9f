#include "core_log/log_device_manager.h"

#include "core_log/error_log_file.h"
#include "core_log/log_bounded_lock.h"
#include "core_log/log_api.h"
#include "core_log/log_module_table.h"
#include "utils/Handle.h"
#include "utils/LastErrorSaver.h"
#include "utils/Singleton.h"

#include <cstdarg>
#include <cstdio>

namespace core_log {

log_device_manager::log_device_manager() noexcept : log_device_manager(utils::SystemClock()) {}

log_device_manager::log_device_manager(utils::CClock& clock) noexcept
    : m_view_mode(false), m_write_count(0), m_ring_accepting(false), m_alive(true), m_clock(clock) {
    utils::CLastErrorSaver last_error;
    load_view_mode();
}

log_device_manager::~log_device_manager() {
    // No lock here: at process end the threads that could hold it are gone already.
    m_alive = false;
    m_ring.close();
}

log_device_manager* log_device_manager::instance() {
    // The manager does not derive from the singleton template, but its creation, publication
    // and exit-list destruction are the template's, with an instance word of its own.
    return utils::CSingleton<log_device_manager>::GetInstance();
}

void log_device_manager::load_view_mode() noexcept {
    m_view_mode = false;
    utils::CRegKey key;
    // The 32-bit view whatever this build's own: one value serves the 32-bit and the 64-bit
    // DLL. A 32-bit process reads that view anyway, so the flag changes nothing there.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, LOG_VIEW_KEY, 0, KEY_READ | KEY_WOW64_32KEY,
                        key.put()) != ERROR_SUCCESS) {
        return;
    }
    // The type is not asked for: any value of at most four bytes that reads as 1 turns the
    // window route on, and a longer one fails the query with ERROR_MORE_DATA.
    BYTE value[4] = {};
    DWORD size = sizeof(value);
    LONG status = ::RegQueryValueExW(key.get(), LOG_VIEW_VALUE, nullptr, nullptr, value, &size);
    DWORD number = static_cast<DWORD>(value[0]) | (static_cast<DWORD>(value[1]) << 8) |
                   (static_cast<DWORD>(value[2]) << 16) | (static_cast<DWORD>(value[3]) << 24);
    if (status == ERROR_SUCCESS && number == 1) {
        m_view_mode = true;
    }
}

bool log_device_manager::check_enabled() noexcept {
    if (m_view_mode) {
        return true;
    }
    std::int32_t position = m_write_count.load(std::memory_order_relaxed);
    m_write_count.store((position + 1) % LOG_RING_POLL_PERIOD, std::memory_order_relaxed);
    if (position == 0) {
        // A poll that cannot have the lock keeps the last answer; a later one asks again.
        log_bounded_lock lock(m_lock, m_clock);
        if (lock.owns()) {
            m_ring_accepting.store(m_ring.is_accepting(), std::memory_order_relaxed);
        }
    }
    return m_ring_accepting.load(std::memory_order_relaxed);
}

void log_device_manager::write(const char* data, std::uint32_t length) noexcept {
    log_bounded_lock lock(m_lock, m_clock);
    if (lock.owns()) {
        m_logview.write(data, length);
    }
}

std::uint32_t log_device_manager::compose(std::uint32_t flags, const char* source_path,
                                          const char* message, char (&line)[LOG_LINE_SIZE],
                                          char (&file_name)[LOG_FILE_NAME_SIZE]) noexcept {
    SYSTEMTIME time;
    m_clock.LocalTime(&time);
    log_file_name(source_path, file_name);
    const char* module_name = find_module_name(log_module_id(flags));
    return compose_log_line(line, ::GetCurrentThreadId(), time, module_name, file_name, message);
}

void log_device_manager::write_to_view(std::uint32_t flags, const char* source_path,
                                       const char* message) noexcept {
    char file_name[LOG_FILE_NAME_SIZE];
    char line[LOG_LINE_SIZE];
    std::uint32_t length = compose(flags, source_path, message, line, file_name);
    write(line, length);
}

void log_device_manager::write_to_ring(std::uint32_t flags, const char* source_path,
                                       const char* message) noexcept {
    char file_name[LOG_FILE_NAME_SIZE];
    char line[LOG_LINE_SIZE];
    std::uint32_t length = compose(flags, source_path, message, line, file_name);
    log_bounded_lock lock(m_lock, m_clock);
    if (lock.owns()) {
        m_ring.write(log_module_id(flags), file_name, line, length);
    }
}

void route_log_message(log_device_manager& manager, std::uint32_t flags, const char* source_path,
                       const char* message) noexcept {
    // The error log file comes first and does not depend on the route taking the line.
    if ((flags & LOG_ERROR_FILE) != 0) {
        err_log_file error_file;
        error_file.append(message);
    }
    if (manager.is_view_mode()) {
        manager.write_to_view(flags, source_path, message);
    } else {
        manager.write_to_ring(flags, source_path, message);
    }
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
    return is_log_enabled_on(*log_device_manager::instance());
}

void write_log(const char* source_path, std::uint32_t flags, const char* format, ...) noexcept {
    utils::CLastErrorSaver last_error;
    char message[LOG_MESSAGE_SIZE];
    message[0] = '\0';
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // Some C runtimes leave a cut buffer unterminated.
    message[LOG_MESSAGE_SIZE - 1] = '\0';
    route_log_message(*log_device_manager::instance(), flags, source_path, message);
}

}  // namespace core_log
