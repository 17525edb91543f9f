#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// The address of a reverse lookup, as the gate reads it from a call's arguments: its family
// and its bytes (4 of them for IPv4), which key the remembered answers too.
struct CReverseAddress {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};

    int Length() const noexcept { return family == AF_INET ? 4 : 16; }
    bool operator==(const CReverseAddress& other) const noexcept;
};

// The address that gethostbyaddr's arguments name; false when they are wrong (a null address,
// a type other than AF_INET or AF_INET6, a length that does not fit the type): such a call is
// the real function's to answer.
bool ReverseAddressOf(const char* address, int length, int type, CReverseAddress* out) noexcept;

// The same for getnameinfo's socket address; false for a null one, a family other than
// AF_INET or AF_INET6, or a length shorter than the family's structure.
bool ReverseAddressOf(const sockaddr* address, socklen_t length, CReverseAddress* out) noexcept;

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: answered by the hosts file or the system
// itself, never by the name service.
bool IsLoopback(const CReverseAddress& address) noexcept;
