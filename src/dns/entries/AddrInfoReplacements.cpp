#include "dns/entries/AddrInfoReplacements.h"

#include "dns/gate/DnsCenter.h"
#include "AddrInfoCalls.h"
#include "WinsockImage.h"
#include "utils/Settings.h"

namespace {

// The setting is read at the first intercepted call, outside the loader's lock.
bool Gated(const void* caller) noexcept {
    return utils::ProcessSettings().gateAllLookups && !IsInsideWinsock(caller);
}

// The process's gate, or null when it cannot be built; the call then goes to the real
// function as if the gate were not there.
CDnsCenter* ProcessGate() noexcept {
    try {
        return CDnsCenter::GetInstance();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

INT WSAAPI HookGetAddrInfo(PCSTR node, PCSTR service, const ADDRINFOA* hints,
                           PADDRINFOA* result) noexcept {
    const GetAddrInfoFn real = g_realGetAddrInfo;
    CDnsCenter* gate = nullptr;
    if (!Gated(__builtin_return_address(0)) || (gate = ProcessGate()) == nullptr) {
        CLiveState::Process().CountUngated(live_state::ENTRY_GETADDRINFO);
        return real(node, service, hints, result);
    }
    return GateGetAddrInfo(*gate, real, node, service, hints, result);
}

INT WSAAPI HookGetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW* hints,
                            PADDRINFOW* result) noexcept {
    const GetAddrInfoWFn real = g_realGetAddrInfoW;
    CDnsCenter* gate = nullptr;
    if (!Gated(__builtin_return_address(0)) || (gate = ProcessGate()) == nullptr) {
        CLiveState::Process().CountUngated(live_state::ENTRY_GETADDRINFOW);
        return real(node, service, hints, result);
    }
    return GateGetAddrInfoW(*gate, real, node, service, hints, result);
}

INT WSAAPI HookGetAddrInfoExW(PCWSTR name, PCWSTR service, DWORD nameSpace, LPGUID nspId,
                              const ADDRINFOEXW* hints, PADDRINFOEXW* result, timeval* timeout,
                              LPOVERLAPPED overlapped,
                              LPLOOKUPSERVICE_COMPLETION_ROUTINE completion,
                              LPHANDLE nameHandle) noexcept {
    const GetAddrInfoExWFn real = g_realGetAddrInfoExW;
    CDnsCenter* gate = nullptr;
    if (!Gated(__builtin_return_address(0)) || (gate = ProcessGate()) == nullptr) {
        CLiveState::Process().CountUngated(live_state::ENTRY_GETADDRINFOEXW);
        return real(name, service, nameSpace, nspId, hints, result, timeout, overlapped, completion,
                    nameHandle);
    }
    return GateGetAddrInfoExW(*gate, real, name, service, nameSpace, nspId, hints, result, timeout,
                              overlapped, completion, nameHandle);
}
