#pragma once

#include <windows.h>

#include <cstdint>

#include "exec_memory.h"
#include "trampoline.h"

namespace intercept {

// Everything the kit keeps between calls. The owner word is claimed by compare-exchange in
// begin(); every other member is touched only by the thread that holds it, which is what
// serialises the pending list, the records and the stub pool without a lock.
class transaction_state {
public:
    constexpr transaction_state() noexcept = default;
    transaction_state(const transaction_state&) = delete;
    transaction_state& operator=(const transaction_state&) = delete;

    LONG begin() noexcept;
    LONG update_thread(HANDLE thread) noexcept;
    LONG record(bool attach, void** pointer, void* detour) noexcept;
    LONG commit() noexcept;

private:
    static constexpr unsigned MAX_PENDING = 16;
    static constexpr unsigned MAX_RECORDS = 256;
    static constexpr unsigned MAX_REUSE_CANDIDATES = 8;

    struct pending_operation {
        bool attach;
        void** pointer;
        void* detour;
    };

    // One interception this kit made, kept after its removal so that its stubs can be
    // reused.
    struct hook_record {
        bool active;
        std::uint8_t* target;
        void* detour;
        entry_plan plan;
    };

    // One recorded operation, worked out and checked before anything is written.
    struct prepared_operation {
        bool attach;
        void** pointer;
        void* detour;
        entry_plan plan;
        hook_record* record;  // detach: the interception it removes
    };

    bool owned_by_caller() const noexcept;
    LONG fail(LONG error) noexcept;
    void end() noexcept;

    LONG commit_pending() noexcept;
    LONG prepare(const pending_operation& op, prepared_operation* out,
                 const prepared_operation* earlier, unsigned earlier_count) noexcept;
    void abandon(prepared_operation* prepared, unsigned count) noexcept;
    void keep(const prepared_operation* prepared, unsigned count) noexcept;
    hook_record* find_active(const void* real_entry, const void* detour) noexcept;
    unsigned earlier_plans(const std::uint8_t* target, const entry_plan** plans) const noexcept;
    hook_record* free_record() noexcept;

    volatile LONG m_owner_thread = 0;
    pending_operation m_pending[MAX_PENDING] = {};
    unsigned m_pending_count = 0;
    LONG m_pending_error = 0;
    hook_record m_records[MAX_RECORDS] = {};
    unsigned m_record_count = 0;
    stub_pool m_stubs;
};

}  // namespace intercept
