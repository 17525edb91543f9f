#pragma once

#include <cstddef>
#include <cstdint>

namespace intercept {

// Room for the longest relocated entry (five moved instructions, each widened to six bytes,
// or a moved call in its 64-bit form) and the jump back.
constexpr std::size_t STUB_SIZE = 64;

// Stub slots in executable memory. Slots are never returned to the system: a thread may
// still be running in one long after its interception was removed. Only the owner of the
// open transaction uses the pool, which is what serialises it.
class stub_pool {
public:
    constexpr stub_pool() noexcept = default;
    stub_pool(const stub_pool&) = delete;
    stub_pool& operator=(const stub_pool&) = delete;

    // A slot from which a rel32 reaches `nearby` with room to spare, so that code in it can
    // jump back into the function at `nearby` and address what that function addresses.
    // Null when no such memory can be had.
    std::uint8_t* allocate(const void* nearby) noexcept;

    // Hands back a slot that was never reached by any thread (its interception was abandoned
    // before anything pointed at it), for the next allocation.
    void release_unused(std::uint8_t* stub) noexcept;

    // Writes code into a slot and leaves its page execute-read. The other slots of the page
    // stay executable while this happens.
    static bool write(std::uint8_t* stub, const std::uint8_t* code, std::size_t length) noexcept;

    // Replaces an aligned pointer inside a slot in one locked write, so that a thread reading
    // it meanwhile gets the old value or the new one. The page stays executable throughout
    // and is execute-read again afterwards.
    static bool write_pointer(void* volatile* slot, void* value) noexcept;

    // Whether stub is the start of a slot this pool handed out (and may since have taken
    // back): code found in one was written by this kit.
    bool owns(const std::uint8_t* stub) const noexcept;

private:
    static constexpr std::size_t MAX_REGIONS = 32;
    static constexpr std::size_t MAX_FREE_STUBS = 64;

    struct region {
        std::uint8_t* base;
        std::size_t used;
    };

    std::uint8_t* take_free(const void* nearby) noexcept;
    std::uint8_t* carve(const void* nearby) noexcept;

    region m_regions[MAX_REGIONS] = {};
    std::size_t m_region_count = 0;
    std::uint8_t* m_free[MAX_FREE_STUBS] = {};
    std::size_t m_free_count = 0;
};

// Whether a slot at stub serves code at `nearby` (always so in 32-bit code, where the
// address space wraps).
bool stub_in_reach(const std::uint8_t* stub, const void* nearby) noexcept;

}  // namespace intercept
