#pragma once

#include "core_log/base_log_device.h"
#include "core_log/log_view_window.h"

#include <windows.h>

#include <cstdint>

namespace core_log {

// How long one line may hold the writer while the viewer's window processes it.
inline constexpr UINT LOG_VIEW_SEND_TIMEOUT_MS = 15000;

// Sends each line to the viewer's window as WM_COPYDATA. The window is looked up once, when
// the device is built: a viewer started later is never found. The handle is not owned.
class log_device_logview final : public base_log_device {
public:
    log_device_logview() noexcept;
    ~log_device_logview() override = default;

    log_device_logview(const log_device_logview&) = delete;
    log_device_logview& operator=(const log_device_logview&) = delete;

    // Blocks until the window has processed the line, or for the time-out at most.
    void write(const char* data, std::uint32_t length) noexcept override;

    HWND window() const noexcept { return m_hwnd; }

private:
    HWND m_hwnd;
};

}  // namespace core_log
