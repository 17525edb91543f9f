#include "WinsockImage.h"

#include "utils/LastErrorSaver.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

struct CImageBounds {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// ws2_32 is loaded before any of its entries can be called, and the module that holds the
// interception keeps it: the bounds do not change once read.
CImageBounds ReadBounds() noexcept {
    utils::CLastErrorSaver callerError;
    const HMODULE module = ::GetModuleHandleW(L"ws2_32.dll");
    if (module == nullptr) {
        return {};
    }
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

std::atomic<std::uintptr_t> g_begin{0};
std::atomic<std::uintptr_t> g_end{0};

}  // namespace

bool IsInsideWinsock(const void* address) noexcept {
    std::uintptr_t end = g_end.load(std::memory_order_acquire);
    std::uintptr_t begin = 0;
    if (end == 0) {
        // Threads that race here all read the same bounds.
        const CImageBounds bounds = ReadBounds();
        g_begin.store(bounds.begin, std::memory_order_relaxed);
        g_end.store(bounds.end, std::memory_order_release);
        begin = bounds.begin;
        end = bounds.end;
    } else {
        begin = g_begin.load(std::memory_order_relaxed);
    }
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= begin && at < end;
}
