#pragma once

#include <windows.h>

#include <cstdint>

// How a writer claims space in the ring's data area. Writers of any number of processes
// share the header's write offset and move it only by compare-exchange.
namespace core_log {

// Failed compare-exchanges after which a claim gives up and its line is dropped. A real
// writer loses a race now and then; a process that keeps rewriting the offset must not keep
// this one, which holds the manager's lock, in the loop.
inline constexpr int LOG_RING_CLAIM_ATTEMPTS = 64;

// The compare-exchange of the claim, a seam for the tests; returns what the word held.
using ring_compare_exchange = LONG (*)(volatile LONG* word, LONG exchange, LONG comparand) noexcept;
LONG interlocked_compare_exchange(volatile LONG* word, LONG exchange, LONG comparand) noexcept;

// One claim of size bytes: moves the offset on by size, or to 0 when the claim reaches or
// passes capacity (or the offset already lay outside the area). True with *start at the
// old offset once a compare-exchange has made the claim; false, offset untouched by this
// call, after LOG_RING_CLAIM_ATTEMPTS failed ones.
bool reserve_ring_space(volatile LONG* write_offset, std::uint32_t size, std::uint32_t capacity,
                        std::uint32_t* start,
                        ring_compare_exchange exchange = &interlocked_compare_exchange) noexcept;

// Where a record goes: size bytes at start of the data area, cut to the room left before
// its end; wrapped when the claim took the offset back to 0.
struct log_ring_claim {
    bool claimed;
    bool wrapped;
    std::uint32_t start;
    std::uint32_t size;
};

// The record's claim: at most two reservations, because one that finds no room before the
// end (or a start the viewer put out of range) has set the offset back to 0 and the next
// normally starts there. size is at least 1 and at most capacity. A reservation that gives
// up ends the claim: nothing claimed, nothing wrapped.
log_ring_claim claim_record_space(volatile LONG* write_offset, std::uint32_t size,
                                  std::uint32_t capacity) noexcept;

}  // namespace core_log
