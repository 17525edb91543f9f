#include "dns/entries/RealEntries.h"

namespace {

// This module's import slots, which the loader fills with the addresses inside ws2_32.
// Taking &::gethostbyname instead would give this module's own jump stub, a link-time
// constant that leads through the slot, and so back into the gate once the interception
// rewrites the slot's target. 32-bit names carry the stdcall decoration, 64-bit ones none.
#ifdef _WIN64
extern "C" GetHostByNameFn g_boundGetHostByName __asm__("__imp_gethostbyname");
extern "C" GetAddrInfoFn g_boundGetAddrInfo __asm__("__imp_getaddrinfo");
extern "C" GetAddrInfoWFn g_boundGetAddrInfoW __asm__("__imp_GetAddrInfoW");
extern "C" GetAddrInfoExWFn g_boundGetAddrInfoExW __asm__("__imp_GetAddrInfoExW");
extern "C" GetHostByAddrFn g_boundGetHostByAddr __asm__("__imp_gethostbyaddr");
extern "C" GetNameInfoFn g_boundGetNameInfo __asm__("__imp_getnameinfo");
extern "C" GetNameInfoWFn g_boundGetNameInfoW __asm__("__imp_GetNameInfoW");
#else
extern "C" GetHostByNameFn g_boundGetHostByName __asm__("__imp__gethostbyname@4");
extern "C" GetAddrInfoFn g_boundGetAddrInfo __asm__("__imp__getaddrinfo@16");
extern "C" GetAddrInfoWFn g_boundGetAddrInfoW __asm__("__imp__GetAddrInfoW@16");
extern "C" GetAddrInfoExWFn g_boundGetAddrInfoExW __asm__("__imp__GetAddrInfoExW@40");
extern "C" GetHostByAddrFn g_boundGetHostByAddr __asm__("__imp__gethostbyaddr@12");
extern "C" GetNameInfoFn g_boundGetNameInfo __asm__("__imp__getnameinfo@28");
extern "C" GetNameInfoWFn g_boundGetNameInfoW __asm__("__imp__GetNameInfoW@28");
#endif

}  // namespace

// Read by static initialisers, which the runtime runs before the entry point sees process
// attach.
GetHostByNameFn g_realGetHostByName = g_boundGetHostByName;
GetAddrInfoFn g_realGetAddrInfo = g_boundGetAddrInfo;
GetAddrInfoWFn g_realGetAddrInfoW = g_boundGetAddrInfoW;
GetAddrInfoExWFn g_realGetAddrInfoExW = g_boundGetAddrInfoExW;
GetHostByAddrFn g_realGetHostByAddr = g_boundGetHostByAddr;
GetNameInfoFn g_realGetNameInfo = g_boundGetNameInfo;
GetNameInfoWFn g_realGetNameInfoW = g_boundGetNameInfoW;
