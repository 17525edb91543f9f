#include <winsock2.h>
#include <windows.h>

#include "dns/DnsCenter.h"
#include "dns/HookGetHostByName.h"
#include "intercept/intercept.h"

// The loader calls this under its lock: only the gate's accessor and the kit's calls happen
// here, and nothing escapes as an exception.

namespace {

void** RealFunctionPointer() noexcept {
    return reinterpret_cast<void**>(&g_realGetHostByName);
}
void* Replacement() noexcept {
    return reinterpret_cast<void*>(&HookGetHostByName);
}

// Builds the gate at the first call and returns the existing one afterwards. False when
// building it threw; the next call tries again.
bool TouchGate() noexcept {
    try {
        CDnsCenter::GetInstance();
        return true;
    } catch (...) {
        return false;
    }
}

LONG RunTransaction(bool attach) noexcept {
    DetourTransactionBegin();
    DetourUpdateThread(::GetCurrentThread());
    if (attach) {
        DetourAttach(RealFunctionPointer(), Replacement());
    } else {
        DetourDetach(RealFunctionPointer(), Replacement());
    }
    return DetourTransactionCommit();
}

// Once the entry of gethostbyname leads here, this module's code must stay mapped for as
// long as anything can reach it, including lookups still inside the gate when the host
// calls FreeLibrary. Pinning keeps the module until the process ends; failing that, a
// reference that is never released does the same. If neither can be had, the interception
// comes off again at once rather than outlive the code it leads to.
void KeepLoaded() noexcept {
    HMODULE self = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(&HookGetHostByName);
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             address, &self)) {
        return;
    }
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &self)) {
        return;
    }
    RunTransaction(false);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) noexcept {
    switch (reason) {
        case DLL_PROCESS_DETACH:
            TouchGate();
            // Fails and writes nothing when the attach at load did not happen.
            RunTransaction(false);
            break;
        case DLL_PROCESS_ATTACH:
            // A gate that cannot be built gets no interception: the process keeps the real
            // gethostbyname.
            if (TouchGate() && RunTransaction(true) == 0) {
                KeepLoaded();
            }
            break;
        case DLL_THREAD_ATTACH:
            TouchGate();
            break;
        case DLL_THREAD_DETACH:
            // A thread that ends normally closes the handle the gate keeps to it; one that is
            // killed never comes here, and the gate gives its place back by itself.
            if (TouchGate()) {
                CDnsCenter::GetInstance()->OnThreadDetach();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
