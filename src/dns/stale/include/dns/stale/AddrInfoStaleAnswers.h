#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "dns/signatures/ResolverSignatures.h"
#include "dns/stale/StaleCache.h"

// Stale answers for getaddrinfo and GetAddrInfoW, in the same cache as gethostbyname's.
//
// A success is remembered by its IPv4 addresses, in order and each once, under the node as
// asked; a wide node only when it is all ASCII, so that both entries share one name. A stale
// answer is built by the real function itself from the first remembered address, written out
// as a numeric host with AI_NUMERICHOST added to the caller's hints: the result is an
// ordinary list of one address that the caller frees with freeaddrinfo (FreeAddrInfoW), and
// the name service is never asked.

// Stamped with `tick`, the lookup's entry tick (CClock::Ticks64).
void RememberAddrInfo(CStaleCache& cache, PCSTR node, const ADDRINFOA* list,
                      ULONGLONG tick) noexcept;
void RememberAddrInfoW(CStaleCache& cache, PCWSTR node, const ADDRINFOW* list,
                       ULONGLONG tick) noexcept;

// True, with the real function's result in *result and its code in *code, when the node has
// an answer at most maxAgeMs old, the hints' family can take an IPv4 address, they do not
// ask for AI_CANONNAME, and the real function builds the list. False, with nothing changed,
// otherwise. The thread's last-error value is left as it was.
bool ServeStaleAddrInfo(CStaleCache& cache, DWORD maxAgeMs, GetAddrInfoFn real, PCSTR node,
                        PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result,
                        INT* code) noexcept;
bool ServeStaleAddrInfoW(CStaleCache& cache, DWORD maxAgeMs, GetAddrInfoWFn real, PCWSTR node,
                         PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result,
                         INT* code) noexcept;
