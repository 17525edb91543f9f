#pragma once

#include "dns/RealFunctions.h"
#include "dns/ResolverFunctions.h"

// The replacement for gethostbyname: every lookup of the process passes the gate. Nothing is
// thrown into the caller's frames.
hostent* WSAAPI HookGetHostByName(const char* name) noexcept;
