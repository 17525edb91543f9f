#pragma once

#include "dns/gate/DnsCenter.h"
#include "dns/signatures/ResolverSignatures.h"
#include "dns/stale/ReverseStaleCache.h"

// gethostbyaddr, getnameinfo and GetNameInfoW through a gate (the reverse gate), each with the
// real function it calls and the pool of remembered reverse answers. Same contract as the real
// functions, with these additions:
// - never gated, counted or refused, passed straight to the real function: NI_NUMERICHOST, a
//   loopback address, and a call whose arguments are wrong (no address, a family or type
//   other than AF_INET and AF_INET6, a length that does not fit it, no host buffer);
// - getnameinfo and GetNameInfoW always ask the real function with NI_NAMEREQD added, so that a
//   missing name reads as a failure; a caller that did not ask for NI_NAMEREQD then gets the
//   numeric form, from a second real call with NI_NUMERICHOST, as the real function would
//   have given it;
// - a refused gethostbyaddr returns null and leaves the last-error value as it was; a refused
//   getnameinfo or GetNameInfoW returns WSATRY_AGAIN, with the thread's last-error value set to
//   it, when the caller asked for NI_NAMEREQD, and otherwise the numeric form at once; the
//   service part is always answered as the caller asked;
// - a structured exception inside the real call: gethostbyaddr null with the last-error value
//   of that moment, getnameinfo and GetNameInfoW WSANO_RECOVERY;
// - with stale answers on, a call the gate would refuse gets the name remembered for the
//   address when it is young enough (gethostbyaddr for IPv4 addresses only); a buffer too
//   small for it gets the real function's code for a buffer too small.
hostent* GateGetHostByAddr(CDnsCenter& gate, CReverseStaleCache& stale, GetHostByAddrFn real,
                           const char* address, int length, int type) noexcept;
INT GateGetNameInfo(CDnsCenter& gate, CReverseStaleCache& stale, GetNameInfoFn real,
                    const sockaddr* address, socklen_t addressLength, PCHAR host, DWORD hostLength,
                    PCHAR service, DWORD serviceLength, INT flags) noexcept;
INT GateGetNameInfoW(CDnsCenter& gate, CReverseStaleCache& stale, GetNameInfoWFn real,
                     const sockaddr* address, socklen_t addressLength, PWCHAR host,
                     DWORD hostLength, PWCHAR service, DWORD serviceLength, INT flags) noexcept;

// Whether a getnameinfo or gethostbyaddr code says only that the call's arguments were wrong.
bool IsNameInfoArgumentError(DWORD code) noexcept;
