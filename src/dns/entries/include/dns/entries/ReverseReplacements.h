#pragma once

#include "dns/entries/RealEntries.h"
#include "dns/signatures/ResolverSignatures.h"

// The replacements for gethostbyaddr, getnameinfo and GetNameInfoW. With the setting
// GateReverseLookups off, and for every call that comes from inside ws2_32, each passes
// straight to the real function, untouched; otherwise the call goes through the process's
// reverse gate. Nothing is thrown into the caller's frames.
hostent* WSAAPI HookGetHostByAddr(const char* address, int length, int type) noexcept;
INT WSAAPI HookGetNameInfo(const sockaddr* address, socklen_t addressLength, PCHAR host,
                           DWORD hostLength, PCHAR service, DWORD serviceLength,
                           INT flags) noexcept;
INT WSAAPI HookGetNameInfoW(const sockaddr* address, socklen_t addressLength, PWCHAR host,
                            DWORD hostLength, PWCHAR service, DWORD serviceLength,
                            INT flags) noexcept;
