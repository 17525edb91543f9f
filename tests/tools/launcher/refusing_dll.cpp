// A DLL whose attach refuses, as one whose start-up fails would: LoadLibraryW of it fails in
// any process, which is how the launcher's tests make the DLL fail to load inside a program.

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) noexcept {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
