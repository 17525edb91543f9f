#include "intercept/intercept.h"
#include "intercept/transaction_state.h"

namespace {

// The kit's one state. It is constant-initialised, so it is ready before any constructor
// runs, DllMain's included.
constinit intercept::transaction_state g_state;

}  // namespace

LONG DetourTransactionBegin() noexcept {
    return g_state.begin();
}

LONG DetourUpdateThread(HANDLE thread) noexcept {
    return g_state.update_thread(thread);
}

LONG DetourAttach(void** pointer, void* detour) noexcept {
    return g_state.record(true, pointer, detour);
}

LONG DetourDetach(void** pointer, void* detour) noexcept {
    return g_state.record(false, pointer, detour);
}

LONG DetourTransactionCommit() noexcept {
    return g_state.commit();
}
