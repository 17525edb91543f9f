#include <winsock2.h>
#include <windows.h>

#include "dns/entries/Entries.h"
#include "core_log/log_api.h"
#include "entry_table.h"

// The loader calls this under its lock: only the gate's accessor and the kit's calls happen
// here, and nothing escapes as an exception.

namespace {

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

// Which entries lead into the module now. Written only inside DllMain, which the loader
// serialises.
CEntryAttachment g_attachment;

// Once an entry leads here, this module's code must stay mapped for as long as anything can
// reach it, including lookups still inside the gate when the host calls FreeLibrary.
// Pinning keeps the module until the process ends; failing that, a reference that is never
// released does the same. If neither can be had, the interception comes off again at once
// rather than outlive the code it leads to.
void KeepLoaded() noexcept {
    HMODULE self = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(&KeepLoaded);
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             address, &self)) {
        return;
    }
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &self)) {
        return;
    }
    g_attachment.DetachAll();
}

void AttachAll() noexcept {
    g_attachment.AttachAll();
    if (g_attachment.AnyAttached()) {
        KeepLoaded();
    }
}

// FreeLibrary unloads the module: it was never pinned (or the interception came off at once).
// What a replacement can reach is destroyed only once no entry leads here any more; with one
// left, everything stays alive, and the code stays mapped no less than an entry needs it.
void Unload() noexcept {
    if (!g_attachment.DetachAll()) {
        return;
    }
    core_log::close_log();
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
