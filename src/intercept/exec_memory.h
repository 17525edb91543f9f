#pragma once

#include <cstddef>
#include <cstdint>

namespace intercept {

// Room for the longest relocated entry (five moved instructions, each widened to six bytes)
// and the jump back.
constexpr std::size_t STUB_SIZE = 64;

// A stub slot in executable memory, or null when no memory can be had. Slots are never
// returned to the system: a thread may still be running in one long after its interception
// was removed.
std::uint8_t* allocate_stub() noexcept;

// Hands back a slot that was never reached by any thread (its interception was abandoned
// before anything pointed at it), for the next allocation.
void release_unused_stub(std::uint8_t* stub) noexcept;

// Writes code into a slot and leaves its page execute-read. The other slots of the page stay
// executable while this happens.
bool write_stub(std::uint8_t* stub, const std::uint8_t* code, std::size_t length) noexcept;

}  // namespace intercept
