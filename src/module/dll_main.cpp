#include <winsock2.h>
#include <windows.h>

#include "dns/entries/Entries.h"
#include "core_log/log_device_manager.h"
#include "intercept/intercept.h"

// The loader calls this under its lock: only the gate's accessor and the kit's calls happen
// here, and nothing escapes as an exception.

namespace {

// One intercepted entry: the variable that leads to the real function, and its replacement.
struct CEntry {
    void** real;
    void* replacement;
};

CEntry GetHostByNameEntry() noexcept {
    return {reinterpret_cast<void**>(&g_realGetHostByName),
            reinterpret_cast<void*>(&HookGetHostByName)};
}

// The other forward lookups. Each goes in a transaction of its own, after gethostbyname's:
// an entry the kit refuses costs neither gethostbyname nor the others their interception.
// With the setting off their replacements pass every call straight on.
constexpr int ADDR_INFO_ENTRIES = 3;
CEntry AddrInfoEntry(int index) noexcept {
    switch (index) {
        case 0:
            return {reinterpret_cast<void**>(&g_realGetAddrInfo),
                    reinterpret_cast<void*>(&HookGetAddrInfo)};
        case 1:
            return {reinterpret_cast<void**>(&g_realGetAddrInfoW),
                    reinterpret_cast<void*>(&HookGetAddrInfoW)};
        default:
            return {reinterpret_cast<void**>(&g_realGetAddrInfoExW),
                    reinterpret_cast<void*>(&HookGetAddrInfoExW)};
    }
}

// The reverse lookups, each in a transaction of its own after the forward ones, for the same
// reason; with their setting off their replacements pass every call straight on.
constexpr int REVERSE_ENTRIES = 3;
CEntry ReverseEntry(int index) noexcept {
    switch (index) {
        case 0:
            return {reinterpret_cast<void**>(&g_realGetHostByAddr),
                    reinterpret_cast<void*>(&HookGetHostByAddr)};
        case 1:
            return {reinterpret_cast<void**>(&g_realGetNameInfo),
                    reinterpret_cast<void*>(&HookGetNameInfo)};
        default:
            return {reinterpret_cast<void**>(&g_realGetNameInfoW),
                    reinterpret_cast<void*>(&HookGetNameInfoW)};
    }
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

LONG RunTransaction(const CEntry& entry, bool attach) noexcept {
    DetourTransactionBegin();
    DetourUpdateThread(::GetCurrentThread());
    if (attach) {
        DetourAttach(entry.real, entry.replacement);
    } else {
        DetourDetach(entry.real, entry.replacement);
    }
    return DetourTransactionCommit();
}

// Which entries lead into the module now: bit 0 gethostbyname, bits 1 to 3 the getaddrinfo
// family, bits 4 to 6 the reverse lookups. Written only inside DllMain, which the loader
// serialises.
unsigned g_attached = 0;

constexpr unsigned GET_HOST_BY_NAME_BIT = 1u;
constexpr unsigned AddrInfoBit(int index) noexcept {
    return 2u << index;
}
constexpr unsigned ReverseBit(int index) noexcept {
    return AddrInfoBit(ADDR_INFO_ENTRIES) << index;
}

// Takes out every entry that leads into the module; true when none is left.
bool DetachAll() noexcept {
    for (int i = REVERSE_ENTRIES - 1; i >= 0; --i) {
        if ((g_attached & ReverseBit(i)) != 0 && RunTransaction(ReverseEntry(i), false) == 0) {
            g_attached &= ~ReverseBit(i);
        }
    }
    for (int i = ADDR_INFO_ENTRIES - 1; i >= 0; --i) {
        if ((g_attached & AddrInfoBit(i)) != 0 && RunTransaction(AddrInfoEntry(i), false) == 0) {
            g_attached &= ~AddrInfoBit(i);
        }
    }
    if ((g_attached & GET_HOST_BY_NAME_BIT) != 0 &&
        RunTransaction(GetHostByNameEntry(), false) == 0) {
        g_attached &= ~GET_HOST_BY_NAME_BIT;
    }
    return g_attached == 0;
}

// Once an entry leads here, this module's code must stay mapped for as long as anything can
// reach it, including lookups still inside the gate when the host calls FreeLibrary.
// Pinning keeps the module until the process ends; failing that, a reference that is never
// released does the same. If neither can be had, the interception comes off again at once
// rather than outlive the code it leads to.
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
    DetachAll();
}

void AttachAll() noexcept {
    if (RunTransaction(GetHostByNameEntry(), true) == 0) {
        g_attached |= GET_HOST_BY_NAME_BIT;
    }
    for (int i = 0; i < ADDR_INFO_ENTRIES; ++i) {
        if (RunTransaction(AddrInfoEntry(i), true) == 0) {
            g_attached |= AddrInfoBit(i);
        }
    }
    for (int i = 0; i < REVERSE_ENTRIES; ++i) {
        if (RunTransaction(ReverseEntry(i), true) == 0) {
            g_attached |= ReverseBit(i);
        }
    }
    if (g_attached != 0) {
        KeepLoaded();
    }
}

// FreeLibrary unloads the module: it was never pinned (or the interception came off at once).
// What a replacement can reach is destroyed only once no entry leads here any more; with one
// left, everything stays alive, and the code stays mapped no less than an entry needs it.
void Unload() noexcept {
    if (!DetachAll()) {
        return;
    }
    core_log::log_device_manager::destroy_instance();
    CProcessReverseGate::DestroyInstance();
    CDnsCenter::DestroyInstance();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) noexcept {
    switch (reason) {
        case DLL_PROCESS_DETACH:
            // The process is ending (reserved not null): its other threads were ended
            // wherever they stood and may hold any lock, and its memory goes with it. Nothing
            // is rewritten and nothing destroyed.
            if (reserved == nullptr) {
                Unload();
            }
            break;
        case DLL_PROCESS_ATTACH:
            // What the first read of the settings corrects goes to the error log (one store).
            utils::ProcessSettingsOnce().SetReport(&ReportSettings);
            // A gate that cannot be built gets no interception: the process keeps the real
            // gethostbyname.
            if (TouchGate()) {
                AttachAll();
            }
            break;
        case DLL_THREAD_ATTACH:
            TouchGate();
            break;
        case DLL_THREAD_DETACH:
            // A thread that ends normally closes the handle the gate keeps to it; one that is
            // killed never comes here, and the gate gives its place back by itself. A gate
            // that was never built has nothing of the thread's. Each gate keeps its own places
            // and its own word per thread.
            if (CProcessReverseGate* reverse = CProcessReverseGate::IfBuilt()) {
                reverse->Gate().OnThreadDetach();
            }
            if (CDnsCenter* gate = CDnsCenter::Existing()) {
                gate->OnThreadDetach();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
