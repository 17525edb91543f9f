#include "dns/RealFunctions.h"

namespace {

// This module's import slot of gethostbyname, which the loader fills with the address inside
// ws2_32. Taking &::gethostbyname instead would give this module's own jump stub, a link-time
// constant that leads through the slot, and so back into the gate once the interception
// rewrites the slot's target.
// x86 decorates the stdcall name; x64 has one calling convention and no decoration.
#ifdef _WIN64
extern "C" GetHostByNameFn g_boundImport __asm__("__imp_gethostbyname");
#else
extern "C" GetHostByNameFn g_boundImport __asm__("__imp__gethostbyname@4");
#endif

}  // namespace

// Read by a static initialiser, which the runtime runs before the entry point sees process
// attach.
GetHostByNameFn g_realGetHostByName = g_boundImport;
