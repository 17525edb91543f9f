#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace utils {

// One block of zeroed pages straight from the system, allocated at its first use and freed
// with its owner: a feature never used costs no memory, and no heap lock is taken, which a
// thread killed inside would keep. Threads that allocate at once publish one block by
// compare-exchange; a loser frees its own.
class CFreshPagesBlock {
public:
    constexpr CFreshPagesBlock() = default;
    ~CFreshPagesBlock();

    CFreshPagesBlock(const CFreshPagesBlock&) = delete;
    CFreshPagesBlock& operator=(const CFreshPagesBlock&) = delete;

    // The block, null until allocated; never allocates.
    void* Existing() const noexcept { return m_block.load(std::memory_order_acquire); }
    // The block, allocated if need be; null when no memory can be had. Leaves the thread's
    // last-error value as it was.
    void* Get(std::size_t bytes) noexcept {
        void* block = Existing();
        return block != nullptr ? block : Allocate(bytes);
    }

private:
    void* Allocate(std::size_t bytes) noexcept;

    std::atomic<void*> m_block{nullptr};
};

// The same for one object of a type whose all-zero bytes are a valid value.
template <class T>
class CFreshPages {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "fresh pages are zeroed bytes: nothing is constructed in them, nor destroyed");

public:
    T* Existing() const noexcept { return static_cast<T*>(m_block.Existing()); }
    T* Get() noexcept { return static_cast<T*>(m_block.Get(sizeof(T))); }

private:
    CFreshPagesBlock m_block;
};

}  // namespace utils
