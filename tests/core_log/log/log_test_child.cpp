// Helper program of the log call's tests, started by them as a second process.
//
//   window <report file> <ready event>  plays the viewer's window: registers the viewer's
//       class, signals the event, and appends every WM_COPYDATA it receives to the report
//       file (tag, length, bytes) before answering it. Ends on WM_CLOSE, or after a minute.
//   hung-window <ready event> <sent event>  a viewer window whose thread never processes a
//       message: signals the first event once the window exists and the second once a sent
//       message waits for it, then sleeps until it is ended (a minute at most).
//   after-exit  checks that is_log_enabled answers false once the module's exit list has
//       destroyed the log device manager.

#include "core_log/log_api.h"
#include "core_log/wire/log_view_window.h"
#include "log_test_support.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr UINT_PTR LIFETIME_TIMER = 1;
constexpr UINT LIFETIME_MS = 60000;

const char* g_report_path = nullptr;

void append_report(const COPYDATASTRUCT& copy_data) {
    utils::CFileHandle report(::CreateFileA(g_report_path, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, 0, nullptr));
    if (!report) {
        return;
    }
    std::uint32_t header[2] = {static_cast<std::uint32_t>(copy_data.dwData), copy_data.cbData};
    DWORD written = 0;
    ::WriteFile(report.get(), header, sizeof(header), &written, nullptr);
    if (copy_data.cbData != 0) {
        ::WriteFile(report.get(), copy_data.lpData, copy_data.cbData, &written, nullptr);
    }
}

LRESULT CALLBACK view_window_proc(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
    switch (message) {
        case WM_COPYDATA:
            append_report(*reinterpret_cast<const COPYDATASTRUCT*>(lparam));
            return TRUE;
        case WM_TIMER:
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

int run_view_window(const char* report_path, const char* ready_name) {
    g_report_path = report_path;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = view_window_proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = core_log::LOG_VIEW_WINDOW_CLASS_W.data();
    if (::RegisterClassW(&window_class) == 0) {
        return 10;
    }
    // A hidden top-level window: FindWindowA does not see message-only windows.
    HWND window = ::CreateWindowExW(0, core_log::LOG_VIEW_WINDOW_CLASS_W.data(), L"log view (test)",
                                    WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                    window_class.hInstance, nullptr);
    if (window == nullptr) {
        return 11;
    }
    ::SetTimer(window, LIFETIME_TIMER, LIFETIME_MS, nullptr);
    utils::CHandle ready(::OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name));
    if (!ready || !::SetEvent(ready.get())) {
        return 12;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::DispatchMessageW(&message);
    }
    return 0;
}

int run_hung_window(const char* ready_name, const char* sent_name) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = core_log::LOG_VIEW_WINDOW_CLASS_W.data();
    if (::RegisterClassW(&window_class) == 0) {
        return 10;
    }
    HWND window = ::CreateWindowExW(0, core_log::LOG_VIEW_WINDOW_CLASS_W.data(),
                                    L"hung log view (test)", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                    nullptr, window_class.hInstance, nullptr);
    utils::CHandle ready(::OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name));
    utils::CHandle sent(::OpenEventA(EVENT_MODIFY_STATE, FALSE, sent_name));
    if (window == nullptr || !ready || !sent || !::SetEvent(ready.get())) {
        return 11;
    }
    // The queue's state can be looked at without taking the message out of it.
    const DWORD begun = ::GetTickCount();
    while ((HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) == 0) {
        if (::GetTickCount() - begun > LIFETIME_MS) {
            return 12;
        }
        ::Sleep(5);
    }
    ::SetEvent(sent.get());
    ::Sleep(LIFETIME_MS);
    return 0;
}

// Registered with the program's exit list: it runs as the process ends, when the manager
// must still be whole (nothing destroys it at exit). Then the log is closed the way an
// unload by FreeLibrary does it, and must answer no.
void __cdecl check_after_exit() {
    if (!core_log::is_log_enabled()) {
        ::TerminateProcess(::GetCurrentProcess(), log_test::AFTER_EXIT_DESTROYED_AT_EXIT);
    }
    core_log::close_log();
    if (core_log::is_log_enabled()) {
        ::TerminateProcess(::GetCurrentProcess(), log_test::AFTER_EXIT_STILL_ENABLED);
    }
}

int run_after_exit() {
    std::atexit(check_after_exit);
    // The caller has switched the window route on, so a live manager says yes.
    if (!core_log::is_log_enabled()) {
        return log_test::AFTER_EXIT_NOT_ENABLED;
    }
    return log_test::AFTER_EXIT_PASSED;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], log_test::CHILD_MODE_WINDOW) == 0) {
        return run_view_window(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], log_test::CHILD_MODE_HUNG_WINDOW) == 0) {
        return run_hung_window(argv[2], argv[3]);
    }
    if (argc == 2 && std::strcmp(argv[1], log_test::CHILD_MODE_AFTER_EXIT) == 0) {
        return run_after_exit();
    }
    return 1;
}
