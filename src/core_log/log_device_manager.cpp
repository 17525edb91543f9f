#include "log_device_manager.h"

#include "log_module_table.h"
#include "utils/Handle.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"
#include "utils/Singleton.h"

namespace core_log {

log_device_manager::log_device_manager() noexcept : log_device_manager(utils::SystemClock()) {}

log_device_manager::log_device_manager(utils::CClock& clock) noexcept
    : m_device(&m_ring),
      m_view_mode(false),
      m_polls_ring(true),
      m_write_count(0),
      m_ring_accepting(false),
      m_alive(true),
      m_clock(clock) {
    utils::CLastErrorSaver last_error;
    utils::AtHoldPoint(utils::EHoldPoint::LOG_BUILD);
    load_view_mode();
    // Only the window route loads user32 for its window; the ring route never maps it.
    if (m_view_mode) {
        m_logview.find_window();
        m_device = &m_logview;
        m_polls_ring = false;
    }
}

log_device_manager::log_device_manager(utils::CClock& clock, base_log_device& device) noexcept
    : m_device(&device),
      m_view_mode(false),
      m_polls_ring(false),
      m_write_count(0),
      m_ring_accepting(false),
      m_alive(true),
      m_clock(clock) {}

log_device_manager::~log_device_manager() {
    // No lock here: only an unload by FreeLibrary destroys the manager, after every entry
    // that leads into the module has been taken out.
    m_alive = false;
    m_ring.close();
}

log_device_manager* log_device_manager::instance() noexcept {
    // The template's static protocol serves the manager without the manager deriving from
    // it, with an instance word of its own; the constructor throws nothing.
    return utils::CSingleton<log_device_manager>::TryGetInstance();
}

log_device_manager* log_device_manager::existing() noexcept {
    return utils::CSingleton<log_device_manager>::Existing();
}

void log_device_manager::destroy_instance() noexcept {
    utils::CSingleton<log_device_manager>::DestroyInstance();
}

void log_device_manager::repair(const utils::COwnedLockGuard& lock) noexcept {
    if (lock.TookOver()) {
        // The ring's section and view, if the dead holder had them open.
        m_ring.close();
    }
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
    // The window route (and a test's device) takes every line, so it asks nothing.
    if (!m_polls_ring) {
        return true;
    }
    std::int32_t position = m_write_count.load(std::memory_order_relaxed);
    m_write_count.store((position + 1) % LOG_RING_POLL_PERIOD, std::memory_order_relaxed);
    if (position == 0) {
        // A poll that cannot have the lock keeps the last answer; a later one asks again.
        const utils::COwnedLockGuard lock = m_lock.LockWithin(LOG_LOCK_WAIT_MS, m_clock);
        if (lock.Owns()) {
            repair(lock);
            m_ring_accepting.store(m_ring.is_accepting(), std::memory_order_relaxed);
        }
    }
    return m_ring_accepting.load(std::memory_order_relaxed);
}

void log_device_manager::write_line(std::uint32_t flags, const char* source_path,
                                    const char* message) noexcept {
    SYSTEMTIME time;
    m_clock.LocalTime(&time);
    char file_name[LOG_FILE_NAME_SIZE];
    log_file_name(source_path, file_name);
    // Looked up once: the line carries the name, and the ring's filter tests it.
    const char* module_name = find_module_name(log_module_id(flags));
    char line[LOG_LINE_SIZE];
    const std::uint32_t length =
        compose_log_line(line, ::GetCurrentThreadId(), time, module_name, file_name, message);
    write(log_line_record{module_name, file_name, line, length});
}

void log_device_manager::write(const log_line_record& record) noexcept {
    const utils::COwnedLockGuard lock = m_lock.LockWithin(LOG_LOCK_WAIT_MS, m_clock);
    if (lock.Owns()) {
        repair(lock);
        utils::AtHoldPoint(utils::EHoldPoint::LOG_LOCK);
        m_device->write(record);
    }
}

}  // namespace core_log
