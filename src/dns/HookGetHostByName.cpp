#include "dns/HookGetHostByName.h"

#include "dns/DnsCenter.h"

hostent* WSAAPI HookGetHostByName(const char* name) noexcept {
    try {
        return CDnsCenter::GetInstance()->GetHostByName(name);
    } catch (...) {
        // Whatever the gate or its construction might ever throw, the host sees a failed
        // lookup rather than an exception unwinding its own frames.
        return nullptr;
    }
}
