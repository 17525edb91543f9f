#pragma once

#include <winsock2.h>
#include <windows.h>

using GetHostByNameFn = hostent*(WSAAPI*)(const char* name);

// The way to the real gethostbyname. Set from this module's import before the entry point
// runs; the interception later rewrites it to lead to a working copy of the real entry, so
// it is read afresh on every call and the import itself is never called.
extern GetHostByNameFn g_realGetHostByName;

// The replacement for gethostbyname: every lookup of the process passes the gate. Nothing is
// thrown into the caller's frames.
hostent* WSAAPI HookGetHostByName(const char* name) noexcept;
