#include "log_device_logview.h"

#include "utils/LastErrorSaver.h"

namespace core_log {

namespace {

using find_window_fn = HWND(WINAPI*)(LPCSTR, LPCSTR);

// The system's own user32, never a copy found on the search path. The module stays loaded
// for the life of the process: the window handle and the send function come from it.
HMODULE load_user32() noexcept {
    return ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <class Fn>
Fn function_of(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

void log_device_logview::find_window() noexcept {
    utils::CLastErrorSaver last_error;
    const HMODULE user32 = load_user32();
    if (user32 == nullptr) {
        return;
    }
    const auto find = function_of<find_window_fn>(user32, "FindWindowA");
    const auto send = function_of<send_message_timeout_fn>(user32, "SendMessageTimeoutW");
    if (find == nullptr || send == nullptr) {
        return;
    }
    m_send = send;
    m_hwnd = find(LOG_VIEW_WINDOW_CLASS, nullptr);
}

void log_device_logview::write(const log_line_record& record) noexcept {
    if (m_hwnd == nullptr) {
        return;
    }
    utils::CLastErrorSaver last_error;
    COPYDATASTRUCT copy_data{};
    copy_data.dwData = 0;
    copy_data.cbData = record.length;
    copy_data.lpData = const_cast<char*>(record.line);
    DWORD_PTR result = 0;
    // A viewer that has taken no message for seconds loses the line at once rather than hold
    // the writer for the whole time-out; a merely busy one still gets it if it catches up.
    m_send(m_hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy_data),
           SMTO_BLOCK | SMTO_ABORTIFHUNG, LOG_VIEW_SEND_TIMEOUT_MS, &result);
}

}  // namespace core_log
