#include "log_ring_claim.h"

#include "core_log/wire/log_ring_format.h"

namespace core_log {

LONG interlocked_compare_exchange(volatile LONG* word, LONG exchange, LONG comparand) noexcept {
    return ::InterlockedCompareExchange(word, exchange, comparand);
}

bool reserve_ring_space(volatile LONG* write_offset, std::uint32_t size, std::uint32_t capacity,
                        std::uint32_t* start, ring_compare_exchange exchange) noexcept {
    std::uint32_t old_offset = static_cast<std::uint32_t>(*write_offset);
    for (int attempt = 0; attempt < LOG_RING_CLAIM_ATTEMPTS; ++attempt) {
        std::uint32_t new_offset = old_offset + size;
        if (old_offset >= capacity || new_offset >= capacity) {
            new_offset = 0;
        }
        const auto seen = static_cast<std::uint32_t>(
            exchange(write_offset, static_cast<LONG>(new_offset), static_cast<LONG>(old_offset)));
        if (seen == old_offset) {
            *start = old_offset;
            return true;
        }
        old_offset = seen;
    }
    return false;
}

log_ring_claim claim_record_space(volatile LONG* write_offset, std::uint32_t size,
                                  std::uint32_t capacity) noexcept {
    log_ring_claim claim{false, false, 0, size};
    for (int attempt = 0; attempt < 2 && !claim.claimed; ++attempt) {
        if (!reserve_ring_space(write_offset, size, capacity, &claim.start)) {
            return {false, false, 0, 0};
        }
        if (claim.start >= capacity) {
            // A start the viewer put out of range: the claim has reset the offset to 0, but
            // this space is not ours to write.
            claim.wrapped = true;
            continue;
        }
        // In 64 bits: a 64-bit viewer may make an area of more than 2 GiB.
        const std::uint64_t end = std::uint64_t{claim.start} + size;
        if (end < capacity) {
            claim.claimed = true;
        } else if (end == capacity) {
            claim.wrapped = true;
            claim.claimed = true;
        } else {
            claim.wrapped = true;
            const std::uint32_t room = (capacity - claim.start) & ~(LOG_RING_RECORD_ALIGN - 1);
            if (room != 0) {
                claim.size = room;
                claim.claimed = true;
            }
        }
    }
    return claim;
}

}  // namespace core_log
