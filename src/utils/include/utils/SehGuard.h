#pragma once

#include "utils/SehFilter.h"

#include <windows.h>

namespace utils {

// The guarded work; context is the caller's own.
using SehBody = void (*)(void* context);

// Runs body(context) under a frame-based structured exception handler (mingw has no
// __try). Returns true when the body returned. When the body raises a structured exception
// that filter(record, filterContext) accepts, the frames in between are unwound, the body is
// abandoned at that point, *caughtCode receives the code and the result is false;
// exceptions the filter declines go on to outer handlers. The body must not let a C++
// exception escape: that unwinding does not pass through the guard's frame record.
bool CallGuarded(SehBody body, void* context, SehFilter filter, const void* filterContext,
                 DWORD* caughtCode) noexcept;

#if defined(__i386__) || defined(_M_IX86)
// The head of the calling thread's handler chain; the guard leaves it as it found it. x64 has
// no such chain: its handlers are found from the functions' unwind tables.
const void* SehChainHead() noexcept;
#endif

// The same for a callable, for call sites that keep their state in locals.
template <class Fn>
bool Guarded(Fn& fn, SehFilter filter, const void* filterContext, DWORD* caughtCode) noexcept {
    return CallGuarded([](void* context) { (*static_cast<Fn*>(context))(); }, &fn, filter,
                       filterContext, caughtCode);
}

template <class Fn>
bool Guarded(Fn& fn, SehFilter filter, DWORD* caughtCode) noexcept {
    return Guarded(fn, filter, nullptr, caughtCode);
}

}  // namespace utils
