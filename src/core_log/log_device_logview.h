#pragma once

#include "base_log_device.h"
#include "core_log/wire/log_view_window.h"

#include <windows.h>

#include <cstdint>

namespace core_log {

// How long one line may hold the writer while the viewer's window processes it.
inline constexpr UINT LOG_VIEW_SEND_TIMEOUT_MS = 15000;

// Sends each line to the viewer's window as WM_COPYDATA, without a terminator. The window is looked
// up once, by find_window: a viewer started later is never found. The handle is not owned.
//
// user32, which the lookup and the sends need, is loaded by find_window and not imported:
// on Windows it connects the process to a desktop, which a host that never takes the window
// route (a service, say) should not pay for. The manager calls find_window only on the
// window route, never inside DllMain.
class log_device_logview final : public base_log_device {
public:
    // Built without a window; until find_window finds one, every write returns at once.
    log_device_logview() noexcept = default;
    ~log_device_logview() override = default;

    log_device_logview(const log_device_logview&) = delete;
    log_device_logview& operator=(const log_device_logview&) = delete;

    // Loads user32 and looks up the viewer's window. Call it once, outside the loader's lock.
    void find_window() noexcept;

    // Sends exactly the line's length bytes; blocks until the window has processed them, or
    // for the time-out at most.
    void write(const log_line_record& record) noexcept override;

    HWND window() const noexcept { return m_hwnd; }

private:
    using send_message_timeout_fn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT,
                                                     PDWORD_PTR);

    HWND m_hwnd = nullptr;
    send_message_timeout_fn m_send = nullptr;
};

}  // namespace core_log
