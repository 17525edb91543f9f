#include "exec_memory.h"

#include <windows.h>

#include <cstring>

#include "stub_region.h"

namespace intercept {

namespace {

constexpr std::size_t REGION_SIZE = 64 * 1024;

std::uint64_t distance(const void* a, const void* b) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x > y ? x - y : y - x;
}

bool region_in_reach(const std::uint8_t* base, const void* nearby) {
    return stub_in_reach(base, nearby) && stub_in_reach(base + REGION_SIZE, nearby);
}

}  // namespace

bool stub_in_reach(const std::uint8_t* stub, const void* nearby) noexcept {
    if constexpr (sizeof(void*) == 4) {
        return true;
    }
    return distance(stub, nearby) <= STUB_REACH;
}

std::uint8_t* stub_pool::take_free(const void* nearby) noexcept {
    for (std::size_t i = m_free_count; i-- > 0;) {
        std::uint8_t* stub = m_free[i];
        if (stub_in_reach(stub, nearby)) {
            m_free[i] = m_free[--m_free_count];
            return stub;
        }
    }
    return nullptr;
}

std::uint8_t* stub_pool::carve(const void* nearby) noexcept {
    for (std::size_t i = m_region_count; i-- > 0;) {
        region& r = m_regions[i];
        if (r.used + STUB_SIZE <= REGION_SIZE && region_in_reach(r.base, nearby)) {
            std::uint8_t* stub = r.base + r.used;
            r.used += STUB_SIZE;
            return stub;
        }
    }
    if (m_region_count == MAX_REGIONS) {
        return nullptr;
    }
    // Written first, made execute-read once each stub is in place.
    std::uint8_t* base = allocate_stub_region(nearby, REGION_SIZE);
    if (base == nullptr) {
        return nullptr;
    }
    m_regions[m_region_count++] = {base, STUB_SIZE};
    return base;
}

std::uint8_t* stub_pool::allocate(const void* nearby) noexcept {
    if (std::uint8_t* stub = take_free(nearby)) {
        return stub;
    }
    return carve(nearby);
}

void stub_pool::release_unused(std::uint8_t* stub) noexcept {
    if (stub != nullptr && m_free_count < MAX_FREE_STUBS) {
        m_free[m_free_count++] = stub;
    }
}

bool stub_pool::write(std::uint8_t* stub, const std::uint8_t* code, std::size_t length) noexcept {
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

bool stub_pool::write_pointer(void* volatile* slot, void* value) noexcept {
    DWORD old_protection = 0;
    if (!::VirtualProtect(const_cast<void**>(slot), sizeof(void*), PAGE_EXECUTE_READWRITE,
                          &old_protection)) {
        return false;
    }
    ::InterlockedExchangePointer(slot, value);
    DWORD unused = 0;
    return ::VirtualProtect(const_cast<void**>(slot), sizeof(void*), PAGE_EXECUTE_READ, &unused) !=
           FALSE;
}

bool stub_pool::owns(const std::uint8_t* stub) const noexcept {
    for (std::size_t i = 0; i < m_region_count; ++i) {
        const region& r = m_regions[i];
        if (stub >= r.base && stub < r.base + r.used &&
            static_cast<std::size_t>(stub - r.base) % STUB_SIZE == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace intercept
