// Loaded before dnsgate.dll, so the loader tells it of the process's end after dnsgate.dll:
// it says whether gethostbyname's entry is still the one the interception wrote, or back to
// the bytes it had before dnsgate.dll was loaded.

#include <windows.h>

#include <cstring>

namespace {

constexpr size_t ENTRY_BYTES = 8;
const BYTE* g_entry = nullptr;
BYTE g_before[ENTRY_BYTES];

void Say(const char* text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
                &written, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        const HMODULE winsock = ::GetModuleHandleW(L"ws2_32.dll");
        g_entry = winsock == nullptr
                      ? nullptr
                      : reinterpret_cast<const BYTE*>(::GetProcAddress(winsock, "gethostbyname"));
        if (g_entry != nullptr) {
            std::memcpy(g_before, g_entry, ENTRY_BYTES);
        }
    } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr && g_entry != nullptr) {
        Say(std::memcmp(g_before, g_entry, ENTRY_BYTES) == 0
                ? "at exit: gethostbyname as before the gate\n"
                : "at exit: gethostbyname still intercepted\n");
    }
    return TRUE;
}
