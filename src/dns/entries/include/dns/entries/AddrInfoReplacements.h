#pragma once

#include "dns/entries/RealEntries.h"
#include "dns/signatures/ResolverSignatures.h"

// The replacements for getaddrinfo, GetAddrInfoW and GetAddrInfoExW. With the setting
// GateAllLookups off, and for every call that comes from inside ws2_32, each passes straight
// to the real function, untouched; otherwise the call goes through the process's gate.
// Nothing is thrown into the caller's frames.
INT WSAAPI HookGetAddrInfo(PCSTR node, PCSTR service, const ADDRINFOA* hints,
                           PADDRINFOA* result) noexcept;
INT WSAAPI HookGetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW* hints,
                            PADDRINFOW* result) noexcept;
INT WSAAPI HookGetAddrInfoExW(PCWSTR name, PCWSTR service, DWORD nameSpace, LPGUID nspId,
                              const ADDRINFOEXW* hints, PADDRINFOEXW* result, timeval* timeout,
                              LPOVERLAPPED overlapped,
                              LPLOOKUPSERVICE_COMPLETION_ROUTINE completion,
                              LPHANDLE nameHandle) noexcept;
