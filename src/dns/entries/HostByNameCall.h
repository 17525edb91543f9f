#pragma once

#include "dns/gate/DnsCenter.h"
#include "dns/signatures/ResolverSignatures.h"

// gethostbyname through the gate, with the real function it calls. Same contract as
// gethostbyname: a lookup that is let through returns the real function's result and leaves
// its last-error value; a refused one returns null and leaves the caller's last-error value as
// it was.
hostent* GateGetHostByName(CDnsCenter& gate, GetHostByNameFn real, const char* name) noexcept;
