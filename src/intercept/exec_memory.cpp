#include "intercept/exec_memory.h"

#include <windows.h>

#include <cstring>

// All of this is touched only by the thread that owns the open transaction, so it needs no
// lock of its own.

namespace intercept {

namespace {

constexpr std::size_t REGION_SIZE = 64 * 1024;
constexpr std::size_t MAX_FREE_STUBS = 64;

std::uint8_t* g_region = nullptr;
std::size_t g_region_used = 0;
std::uint8_t* g_free_stubs[MAX_FREE_STUBS];
std::size_t g_free_count = 0;

}  // namespace

std::uint8_t* allocate_stub() noexcept {
    if (g_free_count > 0) {
        return g_free_stubs[--g_free_count];
    }
    if (g_region == nullptr || g_region_used + STUB_SIZE > REGION_SIZE) {
        // Written first, made execute-read once each stub is in place.
        void* region =
            ::VirtualAlloc(nullptr, REGION_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (region == nullptr) {
            return nullptr;
        }
        g_region = static_cast<std::uint8_t*>(region);
        g_region_used = 0;
    }
    std::uint8_t* stub = g_region + g_region_used;
    g_region_used += STUB_SIZE;
    return stub;
}

void release_unused_stub(std::uint8_t* stub) noexcept {
    if (stub != nullptr && g_free_count < MAX_FREE_STUBS) {
        g_free_stubs[g_free_count++] = stub;
    }
}

bool write_stub(std::uint8_t* stub, const std::uint8_t* code, std::size_t length) noexcept {
    if (length > STUB_SIZE) {
        return false;
    }
    // Execute stays on while the page is writable, because other stubs in it may be running.
    DWORD old_protection = 0;
    if (!::VirtualProtect(stub, STUB_SIZE, PAGE_EXECUTE_READWRITE, &old_protection)) {
        return false;
    }
    std::memcpy(stub, code, length);
    std::memset(stub + length, 0xCC, STUB_SIZE - length);
    DWORD unused = 0;
    const bool sealed = ::VirtualProtect(stub, STUB_SIZE, PAGE_EXECUTE_READ, &unused) != FALSE;
    ::FlushInstructionCache(::GetCurrentProcess(), stub, STUB_SIZE);
    return sealed;
}

}  // namespace intercept
