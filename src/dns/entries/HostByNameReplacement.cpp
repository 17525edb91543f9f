#include "dns/entries/HostByNameReplacement.h"

#include "HostByNameCall.h"

hostent* WSAAPI HookGetHostByName(const char* name) noexcept {
    try {
        return GateGetHostByName(*CDnsCenter::GetInstance(), g_realGetHostByName, name);
    } catch (...) {
        // Whatever the gate or its construction might ever throw, the host sees a failed
        // lookup rather than an exception unwinding its own frames.
        return nullptr;
    }
}
