#include "utils/FreshPages.h"

#include "utils/LastErrorSaver.h"

namespace utils {

CFreshPagesBlock::~CFreshPagesBlock() {
    if (void* block = m_block.load(std::memory_order_acquire)) {
        ::VirtualFree(block, 0, MEM_RELEASE);
    }
}

void* CFreshPagesBlock::Allocate(std::size_t bytes) noexcept {
    // Callers are inside an intercepted call, whose last-error value stays the caller's.
    CLastErrorSaver callerError;
    void* fresh = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (fresh == nullptr) {
        return nullptr;
    }
    void* published = nullptr;
    if (!m_block.compare_exchange_strong(published, fresh, std::memory_order_acq_rel)) {
        ::VirtualFree(fresh, 0, MEM_RELEASE);
        return published;
    }
    return fresh;
}

}  // namespace utils
