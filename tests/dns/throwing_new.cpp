#include "throwing_new.h"

#include <cstdlib>
#include <new>

namespace {

volatile DWORD g_failingThread = 0;
volatile LONG g_refused = 0;

}  // namespace

// Replaces the runtime's operator new for the whole test program; the array and nothrow
// forms of the runtime call this one.
void* operator new(std::size_t size) {
    if (g_failingThread != 0 && g_failingThread == ::GetCurrentThreadId()) {
        ::InterlockedIncrement(&g_refused);
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace test_dns {

CFailAllocations::CFailAllocations() noexcept : m_refusedAtStart(g_refused) {
    g_failingThread = ::GetCurrentThreadId();
}

CFailAllocations::~CFailAllocations() {
    g_failingThread = 0;
}

LONG CFailAllocations::Refused() const noexcept {
    return g_refused - m_refusedAtStart;
}

}  // namespace test_dns
