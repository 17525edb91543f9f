#pragma once

#include "dns/gate/DnsCenter.h"
#include "dns/signatures/ResolverSignatures.h"

// getaddrinfo, GetAddrInfoW and the synchronous GetAddrInfoExW through the gate, each with
// the real function it calls. Same contract as the real functions, with these additions:
// - a null or empty node, a numeric host and AI_NUMERICHOST never reach the name service:
//   they go straight to the real function, uncounted; so do a null result pointer and an
//   asynchronous GetAddrInfoExW (an overlapped structure or a completion routine);
// - a refused call returns WSATRY_AGAIN ("try again later"), a call whose real function
//   raised a structured exception WSANO_RECOVERY; both set *result to null and the thread's
//   last-error value to the same code;
// - a failure about the arguments (bad flags, family, socket type or service, no memory)
//   neither ends nor prolongs a streak.
INT GateGetAddrInfo(CDnsCenter& gate, GetAddrInfoFn real, PCSTR node, PCSTR service,
                    const ADDRINFOA* hints, PADDRINFOA* result) noexcept;
INT GateGetAddrInfoW(CDnsCenter& gate, GetAddrInfoWFn real, PCWSTR node, PCWSTR service,
                     const ADDRINFOW* hints, PADDRINFOW* result) noexcept;
INT GateGetAddrInfoExW(CDnsCenter& gate, GetAddrInfoExWFn real, PCWSTR name, PCWSTR service,
                       DWORD nameSpace, LPGUID nspId, const ADDRINFOEXW* hints,
                       PADDRINFOEXW* result, timeval* timeout, LPOVERLAPPED overlapped,
                       LPLOOKUPSERVICE_COMPLETION_ROUTINE completion, LPHANDLE nameHandle) noexcept;

// Whether a getaddrinfo-family code says only that the call's arguments were wrong. Compared
// by number: the SDKs do not agree on the names' values (EAI_NODATA).
bool IsAddrInfoArgumentError(INT code) noexcept;
