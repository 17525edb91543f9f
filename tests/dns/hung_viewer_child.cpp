// A viewer window in a second process that stops answering: the helper program of the hung
// viewer's tests.
//
//   hung_viewer_child <ready event> <stop event> <sent event>
//
// Registers the viewer's window class, signals the ready event, and answers messages until
// the stop event is set; from then on its thread never takes a message again, and it signals
// the sent event once a message sent to it waits in its queue. The test ends it with
// TerminateProcess; after two minutes it ends by itself.

#include <windows.h>

#include <cstring>

namespace {

constexpr DWORD LIFETIME_MS = 120000;

LRESULT CALLBACK view_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 1;
    }
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = view_window_proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"LogView_ardentia";
    if (::RegisterClassW(&window_class) == 0) {
        return 10;
    }
    // A hidden top-level window: FindWindowA does not see message-only windows.
    HWND window =
        ::CreateWindowExW(0, L"LogView_ardentia", L"hung log view (test)", WS_OVERLAPPED, 0, 0, 100,
                          100, nullptr, nullptr, window_class.hInstance, nullptr);
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE stop = ::OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    HANDLE sent = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (window == nullptr || ready == nullptr || stop == nullptr || sent == nullptr ||
        !::SetEvent(ready)) {
        return 11;
    }
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < LIFETIME_MS) {
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &stop, FALSE, 1000, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) {
            // The queue's state only: a sent message stays where it is, not taken.
            while (HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) == 0) {
                if (::GetTickCount() - start >= LIFETIME_MS) {
                    return 0;
                }
                ::Sleep(5);
            }
            ::SetEvent(sent);
            ::Sleep(LIFETIME_MS);
            return 0;
        }
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageW(&message);
        }
    }
    return 0;
}
