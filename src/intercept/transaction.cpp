#include <windows.h>

#include <cstring>

#include "intercept/code_patch.h"
#include "intercept/exec_memory.h"
#include "intercept/intercept.h"
#include "intercept/trampoline.h"

// The transaction's owner is claimed by compare-exchange; everything else here is touched
// only by that owner, which is what serialises it.

namespace intercept {

namespace {

constexpr unsigned MAX_PENDING = 16;
constexpr unsigned MAX_RECORDS = 256;

struct pending_operation {
    bool attach;
    void** pointer;
    void* detour;
};

// One interception this kit made, kept after its removal so that its stub can be reused.
struct hook_record {
    bool active;
    std::uint8_t* target;
    void* detour;
    entry_plan plan;
};

volatile LONG g_owner_thread = 0;
pending_operation g_pending[MAX_PENDING];
unsigned g_pending_count = 0;
LONG g_pending_error = 0;

hook_record g_records[MAX_RECORDS];
unsigned g_record_count = 0;

bool owns_transaction() {
    return g_owner_thread != 0 && static_cast<DWORD>(g_owner_thread) == ::GetCurrentThreadId();
}

void end_transaction() {
    g_pending_count = 0;
    g_pending_error = 0;
    ::InterlockedExchange(&g_owner_thread, 0);
}

LONG fail_transaction(LONG error) {
    if (g_pending_error == 0) {
        g_pending_error = error;
    }
    return error;
}

LONG record_operation(bool attach, void** pointer, void* detour) {
    if (!owns_transaction()) {
        return ERROR_INVALID_OPERATION;
    }
    if (pointer == nullptr || *pointer == nullptr || detour == nullptr) {
        return fail_transaction(ERROR_INVALID_PARAMETER);
    }
    if (g_pending_count == MAX_PENDING) {
        return fail_transaction(ERROR_NOT_ENOUGH_MEMORY);
    }
    g_pending[g_pending_count++] = {attach, pointer, detour};
    return 0;
}

hook_record* find_active(const void* real_entry, const void* detour) {
    for (unsigned i = 0; i < g_record_count; ++i) {
        hook_record& record = g_records[i];
        if (record.active && record.plan.real_entry == real_entry && record.detour == detour) {
            return &record;
        }
    }
    return nullptr;
}

constexpr unsigned MAX_REUSE_CANDIDATES = 8;

// Stubs of removed interceptions of target, newest first.
unsigned reusable_stubs(const std::uint8_t* target, std::uint8_t** stubs) {
    unsigned count = 0;
    for (unsigned i = g_record_count; i-- > 0 && count < MAX_REUSE_CANDIDATES;) {
        const hook_record& record = g_records[i];
        if (!record.active && record.target == target && record.plan.form == patch_form::jump5) {
            stubs[count++] = record.plan.real_entry;
        }
    }
    return count;
}

hook_record* free_record() {
    if (g_record_count < MAX_RECORDS) {
        return &g_records[g_record_count++];
    }
    // Full: an inactive record's stub stays allocated, only its reuse is forgotten.
    for (unsigned i = 0; i < g_record_count; ++i) {
        if (!g_records[i].active) {
            return &g_records[i];
        }
    }
    return nullptr;
}

// One recorded operation, worked out and checked before anything is written.
struct prepared_operation {
    bool attach;
    void** pointer;
    void* detour;
    entry_plan plan;
    hook_record* record;  // detach: the interception it removes
};

void abandon(prepared_operation* prepared, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (prepared[i].attach) {
            release_unused_stub(prepared[i].plan.stub);
        }
    }
}

LONG prepare(const pending_operation& op, prepared_operation* out,
             const prepared_operation* earlier, unsigned earlier_count) {
    out->attach = op.attach;
    out->pointer = op.pointer;
    out->detour = op.detour;
    out->record = nullptr;
    std::uint8_t* current = static_cast<std::uint8_t*>(*op.pointer);
    LONG error = 0;
    if (op.attach) {
        std::uint8_t* stubs[MAX_REUSE_CANDIDATES];
        const unsigned stub_count = reusable_stubs(current, stubs);
        error = plan_attach(current, op.detour, stubs, stub_count, &out->plan);
    } else if (hook_record* record = find_active(current, op.detour)) {
        if (std::memcmp(record->plan.patch_at, record->plan.patched, record->plan.patch_length) !=
            0) {
            return ERROR_INVALID_DATA;
        }
        out->plan = record->plan;
        out->plan.stub = nullptr;
        out->record = record;
    } else {
        return ERROR_NOT_FOUND;
    }
    // Two operations on one function would each plan from bytes the other changes.
    for (unsigned i = 0; error == 0 && i < earlier_count; ++i) {
        if (earlier[i].pointer == op.pointer || earlier[i].plan.target == out->plan.target) {
            release_unused_stub(out->plan.stub);
            error = ERROR_INVALID_OPERATION;
        }
    }
    return error;
}

// The pointer leads to the stub before the entry leads to the replacement, so the
// replacement never finds its way back pointing at the patched entry; on removal the entry
// is restored first for the same reason.
bool apply(prepared_operation& op) {
    entry_plan& plan = op.plan;
    if (op.attach) {
        ::InterlockedExchangePointer(op.pointer, plan.real_entry);
        if (!replace_code(plan.patch_at, plan.original, plan.patched, plan.patch_length)) {
            ::InterlockedExchangePointer(op.pointer, plan.target);
            return false;
        }
        return true;
    }
    if (!replace_code(plan.patch_at, plan.patched, plan.original, plan.patch_length)) {
        return false;
    }
    ::InterlockedExchangePointer(op.pointer, plan.target);
    return true;
}

void undo(prepared_operation& op) {
    entry_plan& plan = op.plan;
    if (op.attach) {
        replace_code(plan.patch_at, plan.patched, plan.original, plan.patch_length);
        ::InterlockedExchangePointer(op.pointer, plan.target);
    } else {
        ::InterlockedExchangePointer(op.pointer, plan.real_entry);
        replace_code(plan.patch_at, plan.original, plan.patched, plan.patch_length);
    }
}

LONG commit() {
    prepared_operation prepared[MAX_PENDING];
    unsigned count = 0;
    for (; count < g_pending_count; ++count) {
        const LONG error = prepare(g_pending[count], &prepared[count], prepared, count);
        if (error != 0) {
            abandon(prepared, count);
            return error;
        }
    }

    // Every entry is made writable before the first byte is written, so that a refusal
    // of the system leaves nothing half done.
    writable_code writable[MAX_PENDING];
    for (unsigned i = 0; i < count; ++i) {
        const LONG error =
            writable[i].open(prepared[i].plan.patch_at, prepared[i].plan.patch_length);
        if (error != 0) {
            abandon(prepared, count);
            return error;
        }
    }

    for (unsigned i = 0; i < count; ++i) {
        if (!apply(prepared[i])) {
            while (i-- > 0) {
                undo(prepared[i]);
            }
            // The stubs are not handed back: a thread may have read a pointer that led
            // there for a moment.
            return ERROR_INVALID_DATA;
        }
    }

    for (unsigned i = 0; i < count; ++i) {
        prepared_operation& op = prepared[i];
        if (!op.attach) {
            op.record->active = false;
            continue;
        }
        hook_record* record = free_record();
        if (record != nullptr) {
            *record = {true, op.plan.target, op.detour, op.plan};
        }
    }
    return 0;
}

}  // namespace

}  // namespace intercept

using namespace intercept;

LONG DetourTransactionBegin() noexcept {
    const LONG self = static_cast<LONG>(::GetCurrentThreadId());
    if (::InterlockedCompareExchange(&g_owner_thread, self, 0) != 0) {
        return ERROR_INVALID_OPERATION;
    }
    g_pending_count = 0;
    g_pending_error = 0;
    return 0;
}

LONG DetourUpdateThread(HANDLE thread) noexcept {
    if (!owns_transaction()) {
        return ERROR_INVALID_OPERATION;
    }
    if (thread == ::GetCurrentThread() || ::GetThreadId(thread) == ::GetCurrentThreadId()) {
        return 0;
    }
    return fail_transaction(thread == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
}

LONG DetourAttach(void** pointer, void* detour) noexcept {
    return record_operation(true, pointer, detour);
}

LONG DetourDetach(void** pointer, void* detour) noexcept {
    return record_operation(false, pointer, detour);
}

LONG DetourTransactionCommit() noexcept {
    if (!owns_transaction()) {
        return ERROR_INVALID_OPERATION;
    }
    const LONG error = g_pending_error != 0 ? g_pending_error : commit();
    end_transaction();
    return error;
}
