// A DLL whose attach never finishes, as one stuck in its start-up would: the launcher's wait
// for the load runs out, and the program must be ended rather than left suspended.

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) noexcept {
    if (reason == DLL_PROCESS_ATTACH) {
        ::Sleep(INFINITE);
    }
    return TRUE;
}
