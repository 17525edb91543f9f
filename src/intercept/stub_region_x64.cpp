#include <windows.h>

#include "stub_region.h"

// A 64-bit function may lie anywhere (Wine puts its system DLLs above 4 GB), and the stubs
// that serve it must lie within rel32 reach of it. Free address space is looked for at the
// allocation granularity, downwards from the function and then upwards, no further away
// than STUB_REACH.

namespace intercept {

namespace {

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t granularity) {
    return value - value % granularity;
}

std::uintptr_t align_up(std::uintptr_t value, std::uintptr_t granularity) {
    return align_down(value + granularity - 1, granularity);
}

struct search_bounds {
    std::uintptr_t granularity;
    std::uintptr_t lowest;   // no region starts below this
    std::uintptr_t highest;  // no region ends above this
};

search_bounds bounds_around(std::uintptr_t nearby, std::size_t size) {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    search_bounds bounds;
    bounds.granularity = system.dwAllocationGranularity;
    const auto min_app = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto max_app = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    bounds.lowest = nearby > min_app + STUB_REACH ? nearby - STUB_REACH : min_app;
    bounds.lowest = align_up(bounds.lowest, bounds.granularity);
    bounds.highest = nearby < max_app - STUB_REACH ? nearby + STUB_REACH : max_app;
    bounds.highest -= size;
    return bounds;
}

std::uint8_t* try_at(std::uintptr_t at, std::size_t size) {
    return static_cast<std::uint8_t*>(::VirtualAlloc(reinterpret_cast<void*>(at), size,
                                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// A free stretch holds [at, at + size) when at lies in it and the stretch runs on far enough.
// info describes the stretch at `at` afterwards (zeroed when it cannot be queried).
bool free_from(std::uintptr_t at, std::size_t size, MEMORY_BASIC_INFORMATION* info) {
    *info = MEMORY_BASIC_INFORMATION();
    if (::VirtualQuery(reinterpret_cast<void*>(at), info, sizeof *info) != sizeof *info) {
        *info = MEMORY_BASIC_INFORMATION();
        return false;
    }
    const auto end = reinterpret_cast<std::uintptr_t>(info->BaseAddress) + info->RegionSize;
    return info->State == MEM_FREE && at + size <= end;
}

std::uint8_t* search_down(std::uintptr_t nearby, std::size_t size, const search_bounds& bounds) {
    std::uintptr_t at = align_down(nearby, bounds.granularity);
    while (at >= bounds.lowest && at <= bounds.highest) {
        MEMORY_BASIC_INFORMATION info;
        if (free_from(at, size, &info)) {
            if (std::uint8_t* region = try_at(at, size)) {
                return region;
            }
        }
        // Skip the whole allocation that holds at; free space is stepped through.
        std::uintptr_t below = at;
        if (info.State != MEM_FREE && info.AllocationBase != nullptr) {
            below = align_down(reinterpret_cast<std::uintptr_t>(info.AllocationBase),
                               bounds.granularity);
        }
        if (below < bounds.granularity) {
            break;
        }
        at = below - bounds.granularity;
    }
    return nullptr;
}

std::uint8_t* search_up(std::uintptr_t nearby, std::size_t size, const search_bounds& bounds) {
    std::uintptr_t at = align_up(nearby, bounds.granularity);
    while (at >= bounds.lowest && at <= bounds.highest) {
        MEMORY_BASIC_INFORMATION info;
        if (free_from(at, size, &info)) {
            if (std::uint8_t* region = try_at(at, size)) {
                return region;
            }
            at += bounds.granularity;
            continue;
        }
        // Past the stretch that holds at.
        const std::uintptr_t end =
            reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        at = align_up(end > at ? end : at + 1, bounds.granularity);
    }
    return nullptr;
}

}  // namespace

std::uint8_t* allocate_stub_region(const void* nearby, std::size_t size) noexcept {
    const auto from = reinterpret_cast<std::uintptr_t>(nearby);
    const search_bounds bounds = bounds_around(from, size);
    if (std::uint8_t* region = search_down(from, size, bounds)) {
        return region;
    }
    return search_up(from, size, bounds);
}

}  // namespace intercept
