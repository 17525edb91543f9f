#include "dns/entries/ReverseReplacements.h"

#include "ReverseCalls.h"
#include "dns/entries/ProcessReverseGate.h"
#include "WinsockImage.h"
#include "utils/Settings.h"

namespace {

// The setting is read at the first intercepted call, outside the loader's lock.
bool Gated(const void* caller) noexcept {
    return utils::ProcessSettings().gateReverseLookups && !IsInsideWinsock(caller);
}

// The process's reverse gate, or null when it cannot be built; the call then goes to the
// real function as if the gate were not there.
CProcessReverseGate* ProcessReverseGate() noexcept {
    try {
        return CProcessReverseGate::GetInstance();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

hostent* WSAAPI HookGetHostByAddr(const char* address, int length, int type) noexcept {
    const GetHostByAddrFn real = g_realGetHostByAddr;
    CProcessReverseGate* reverse = nullptr;
    if (!Gated(__builtin_return_address(0)) || (reverse = ProcessReverseGate()) == nullptr) {
        CLiveState::ProcessReverse().CountUngated(live_state::ENTRY_GETHOSTBYADDR);
        return real(address, length, type);
    }
    return GateGetHostByAddr(reverse->Gate(), reverse->Stale(), real, address, length, type);
}

INT WSAAPI HookGetNameInfo(const sockaddr* address, socklen_t addressLength, PCHAR host,
                           DWORD hostLength, PCHAR service, DWORD serviceLength,
                           INT flags) noexcept {
    const GetNameInfoFn real = g_realGetNameInfo;
    CProcessReverseGate* reverse = nullptr;
    if (!Gated(__builtin_return_address(0)) || (reverse = ProcessReverseGate()) == nullptr) {
        CLiveState::ProcessReverse().CountUngated(live_state::ENTRY_GETNAMEINFO);
        return real(address, addressLength, host, hostLength, service, serviceLength, flags);
    }
    return GateGetNameInfo(reverse->Gate(), reverse->Stale(), real, address, addressLength, host,
                           hostLength, service, serviceLength, flags);
}

INT WSAAPI HookGetNameInfoW(const sockaddr* address, socklen_t addressLength, PWCHAR host,
                            DWORD hostLength, PWCHAR service, DWORD serviceLength,
                            INT flags) noexcept {
    const GetNameInfoWFn real = g_realGetNameInfoW;
    CProcessReverseGate* reverse = nullptr;
    if (!Gated(__builtin_return_address(0)) || (reverse = ProcessReverseGate()) == nullptr) {
        CLiveState::ProcessReverse().CountUngated(live_state::ENTRY_GETNAMEINFOW);
        return real(address, addressLength, host, hostLength, service, serviceLength, flags);
    }
    return GateGetNameInfoW(reverse->Gate(), reverse->Stale(), real, address, addressLength, host,
                            hostLength, service, serviceLength, flags);
}
