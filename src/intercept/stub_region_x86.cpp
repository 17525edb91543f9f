#include <windows.h>

#include "stub_region.h"

namespace intercept {

// A rel32 reaches every address of a 32-bit process, so any region will do.
std::uint8_t* allocate_stub_region(const void*, std::size_t size) noexcept {
    return static_cast<std::uint8_t*>(
        ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

}  // namespace intercept
