#pragma once

#include <windows.h>

// Whether a node name is an address literal (IPv4, in any form the resolver takes, or IPv6
// with an optional scope), which getaddrinfo answers without the name service. A name that
// is long, empty or not plain ASCII is not one. Leaves the last-error value as it was.
bool IsNumericHost(const char* node) noexcept;
bool IsNumericHost(const wchar_t* node) noexcept;
