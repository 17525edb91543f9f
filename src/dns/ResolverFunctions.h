#pragma once

#include <winsock2.h>
#include <windows.h>

// The shapes of the name-service entries that the gate stands in front of. The gate takes
// the real functions as pointers of these types and knows nothing of how they were found.
using GetHostByNameFn = hostent*(WSAAPI*)(const char* name);
