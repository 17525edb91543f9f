#pragma once

#include "dns/entries/RealEntries.h"
#include "dns/signatures/ResolverSignatures.h"

// The replacement for gethostbyname: every lookup of the process passes the gate. Nothing is
// thrown into the caller's frames.
hostent* WSAAPI HookGetHostByName(const char* name) noexcept;
