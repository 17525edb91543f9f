#include "core_log/window_log_device.h"

#include "utils/LastErrorSaver.h"

namespace core_log {

log_device_logview::log_device_logview() noexcept : m_hwnd(nullptr) {
    utils::CLastErrorSaver last_error;
    m_hwnd = ::FindWindowA(LOG_VIEW_WINDOW_CLASS, nullptr);
}

void log_device_logview::write(const char* data, std::uint32_t length) noexcept {
    if (m_hwnd == nullptr) {
        return;
    }
    utils::CLastErrorSaver last_error;
    COPYDATASTRUCT copy_data{};
    copy_data.dwData = 0;
    copy_data.cbData = length;
    copy_data.lpData = const_cast<char*>(data);
    DWORD_PTR result = 0;
    // A viewer that has taken no message for seconds loses the line at once rather than hold
    // the writer for the whole time-out; a merely busy one still gets it if it catches up.
    ::SendMessageTimeoutW(m_hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy_data),
                          SMTO_BLOCK | SMTO_ABORTIFHUNG, LOG_VIEW_SEND_TIMEOUT_MS, &result);
}

}  // namespace core_log
