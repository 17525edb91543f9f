#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// The shapes of the name-service entries that the gate stands in front of. The gate takes
// the real functions as pointers of these types and knows nothing of how they were found.
using GetHostByNameFn = hostent*(WSAAPI*)(const char* name);
using GetAddrInfoFn = INT(WSAAPI*)(PCSTR node, PCSTR service, const ADDRINFOA* hints,
                                   PADDRINFOA* result);
using GetAddrInfoWFn = INT(WSAAPI*)(PCWSTR node, PCWSTR service, const ADDRINFOW* hints,
                                    PADDRINFOW* result);
using GetAddrInfoExWFn = INT(WSAAPI*)(PCWSTR name, PCWSTR service, DWORD nameSpace, LPGUID nspId,
                                      const ADDRINFOEXW* hints, PADDRINFOEXW* result,
                                      timeval* timeout, LPOVERLAPPED overlapped,
                                      LPLOOKUPSERVICE_COMPLETION_ROUTINE completion,
                                      LPHANDLE nameHandle);
// The reverse lookups.
using GetHostByAddrFn = hostent*(WSAAPI*)(const char* address, int length, int type);
using GetNameInfoFn = INT(WSAAPI*)(const sockaddr* address, socklen_t addressLength, PCHAR host,
                                   DWORD hostLength, PCHAR service, DWORD serviceLength, INT flags);
using GetNameInfoWFn = INT(WSAAPI*)(const sockaddr* address, socklen_t addressLength, PWCHAR host,
                                    DWORD hostLength, PWCHAR service, DWORD serviceLength,
                                    INT flags);
