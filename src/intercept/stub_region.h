#pragma once

#include <cstddef>
#include <cstdint>

namespace intercept {

// How far code in a stub may lie from the function it serves: a rel32 reaches ±2 GB, less
// a margin for the bytes around the entry that relocated code still addresses.
constexpr std::uint64_t STUB_REACH = 0x7FFF0000;

// Reserves and commits size bytes of read-write memory from which code can reach `nearby` by
// a rel32 (anywhere in 32-bit code; within STUB_REACH of it in 64-bit code), or null.
std::uint8_t* allocate_stub_region(const void* nearby, std::size_t size) noexcept;

}  // namespace intercept
