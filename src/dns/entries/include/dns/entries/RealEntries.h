#pragma once

#include "dns/signatures/ResolverSignatures.h"

// The ways to the real name-service entries. Each is set from this module's import before
// the entry point runs; the interception later rewrites it to lead to a working copy of the
// real entry, so it is read afresh on every call and the import itself is never called.
extern GetHostByNameFn g_realGetHostByName;
extern GetAddrInfoFn g_realGetAddrInfo;
extern GetAddrInfoWFn g_realGetAddrInfoW;
extern GetAddrInfoExWFn g_realGetAddrInfoExW;
extern GetHostByAddrFn g_realGetHostByAddr;
extern GetNameInfoFn g_realGetNameInfo;
extern GetNameInfoWFn g_realGetNameInfoW;
