#include "transaction_state.h"

#include <cstring>

#include "code_patch.h"
#include "intercept/intercept.h"

namespace intercept {

namespace {

// A hot-patch relay's pointer, aimed at a replacement; nothing to do for the other forms or
// when it already holds the value.
bool aim_relay(const entry_plan& plan, void* value) {
    if (plan.relay_slot == nullptr || *plan.relay_slot == value) {
        return true;
    }
    return stub_pool::write_pointer(plan.relay_slot, value);
}

// The pointer leads to the stub before the entry leads to the replacement, so the
// replacement never finds its way back pointing at the patched entry; a hot-patch relay is
// aimed before the entry leads to it. On removal the entry is restored first for the same
// reason.
bool apply(bool attach, void** pointer, entry_plan& plan) {
    if (attach) {
        ::InterlockedExchangePointer(pointer, plan.real_entry);
        if (!aim_relay(plan, plan.slot_value) ||
            !replace_code(plan.patch_at, plan.original, plan.patched, plan.patch_length)) {
            aim_relay(plan, plan.slot_before);
            ::InterlockedExchangePointer(pointer, plan.target);
            return false;
        }
        return true;
    }
    if (!replace_code(plan.patch_at, plan.patched, plan.restored, plan.patch_length)) {
        return false;
    }
    ::InterlockedExchangePointer(pointer, plan.target);
    return true;
}

// Takes back an applied operation. An attach undone leaves a hot-patch padding's jump in
// place, as a detach does: a caller may be standing on it.
void undo(bool attach, void** pointer, entry_plan& plan) {
    if (attach) {
        replace_code(plan.patch_at, plan.patched, plan.restored, plan.patch_length);
        aim_relay(plan, plan.slot_before);
        ::InterlockedExchangePointer(pointer, plan.target);
    } else {
        ::InterlockedExchangePointer(pointer, plan.real_entry);
        replace_code(plan.patch_at, plan.restored, plan.patched, plan.patch_length);
    }
}

}  // namespace

bool transaction_state::owned_by_caller() const noexcept {
    return m_owner_thread != 0 && static_cast<DWORD>(m_owner_thread) == ::GetCurrentThreadId();
}

LONG transaction_state::fail(LONG error) noexcept {
    if (m_pending_error == 0) {
        m_pending_error = error;
    }
    return error;
}

void transaction_state::end() noexcept {
    m_pending_count = 0;
    m_pending_error = 0;
    ::InterlockedExchange(&m_owner_thread, 0);
}

LONG transaction_state::begin() noexcept {
    const LONG self = static_cast<LONG>(::GetCurrentThreadId());
    if (::InterlockedCompareExchange(&m_owner_thread, self, 0) != 0) {
        return ERROR_INVALID_OPERATION;
    }
    m_pending_count = 0;
    m_pending_error = 0;
    return 0;
}

LONG transaction_state::update_thread(HANDLE thread) noexcept {
    if (!owned_by_caller()) {
        return ERROR_INVALID_OPERATION;
    }
    if (thread == ::GetCurrentThread() || ::GetThreadId(thread) == ::GetCurrentThreadId()) {
        return 0;
    }
    return fail(thread == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
}

LONG transaction_state::record(bool attach, void** pointer, void* detour) noexcept {
    if (!owned_by_caller()) {
        return ERROR_INVALID_OPERATION;
    }
    if (pointer == nullptr || *pointer == nullptr || detour == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (m_pending_count == MAX_PENDING) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_pending[m_pending_count++] = {attach, pointer, detour};
    return 0;
}

LONG transaction_state::commit() noexcept {
    if (!owned_by_caller()) {
        return ERROR_INVALID_OPERATION;
    }
    const LONG error = m_pending_error != 0 ? m_pending_error : commit_pending();
    end();
    return error;
}

transaction_state::hook_record* transaction_state::find_active(const void* real_entry,
                                                               const void* detour) noexcept {
    for (unsigned i = 0; i < m_record_count; ++i) {
        hook_record& record = m_records[i];
        if (record.active && record.plan.real_entry == real_entry && record.detour == detour) {
            return &record;
        }
    }
    return nullptr;
}

// Plans of removed interceptions of target, newest first: their stubs may serve again.
unsigned transaction_state::earlier_plans(const std::uint8_t* target,
                                          const entry_plan** plans) const noexcept {
    unsigned count = 0;
    for (unsigned i = m_record_count; i-- > 0 && count < MAX_REUSE_CANDIDATES;) {
        const hook_record& record = m_records[i];
        if (!record.active && record.target == target && record.plan.form == patch_form::jump5) {
            plans[count++] = &record.plan;
        }
    }
    return count;
}

transaction_state::hook_record* transaction_state::free_record() noexcept {
    if (m_record_count < MAX_RECORDS) {
        return &m_records[m_record_count++];
    }
    // Full: an inactive record's stubs stay allocated, only their reuse is forgotten.
    for (unsigned i = 0; i < m_record_count; ++i) {
        if (!m_records[i].active) {
            return &m_records[i];
        }
    }
    return nullptr;
}

void transaction_state::abandon(prepared_operation* prepared, unsigned count) noexcept {
    for (unsigned i = 0; i < count; ++i) {
        if (prepared[i].attach) {
            m_stubs.release_unused(prepared[i].plan.fresh_trampoline);
            m_stubs.release_unused(prepared[i].plan.fresh_relay);
        }
    }
}

LONG transaction_state::prepare(const pending_operation& op, prepared_operation* out,
                                const prepared_operation* earlier,
                                unsigned earlier_count) noexcept {
    out->attach = op.attach;
    out->pointer = op.pointer;
    out->detour = op.detour;
    out->record = nullptr;
    std::uint8_t* current = static_cast<std::uint8_t*>(*op.pointer);
    LONG error = 0;
    if (op.attach) {
        const entry_plan* plans[MAX_REUSE_CANDIDATES];
        const unsigned plan_count = earlier_plans(current, plans);
        error = plan_attach(current, op.detour, m_stubs, plans, plan_count, &out->plan);
    } else if (hook_record* record = find_active(current, op.detour)) {
        if (std::memcmp(record->plan.patch_at, record->plan.patched, record->plan.patch_length) !=
            0) {
            return ERROR_INVALID_DATA;
        }
        out->plan = record->plan;
        out->plan.fresh_trampoline = nullptr;
        out->plan.fresh_relay = nullptr;
        out->record = record;
    } else {
        return ERROR_NOT_FOUND;
    }
    // Two operations on one function would each plan from bytes the other changes.
    for (unsigned i = 0; error == 0 && i < earlier_count; ++i) {
        if (earlier[i].pointer == op.pointer || earlier[i].plan.target == out->plan.target) {
            abandon(out, 1);
            error = ERROR_INVALID_OPERATION;
        }
    }
    return error;
}

void transaction_state::keep(const prepared_operation* prepared, unsigned count) noexcept {
    for (unsigned i = 0; i < count; ++i) {
        const prepared_operation& op = prepared[i];
        if (!op.attach) {
            op.record->active = false;
            continue;
        }
        hook_record* record = free_record();
        if (record != nullptr) {
            *record = {true, op.plan.target, op.detour, op.plan};
        }
    }
}

LONG transaction_state::commit_pending() noexcept {
    prepared_operation prepared[MAX_PENDING];
    unsigned count = 0;
    for (; count < m_pending_count; ++count) {
        const LONG error = prepare(m_pending[count], &prepared[count], prepared, count);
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
        if (!apply(prepared[i].attach, prepared[i].pointer, prepared[i].plan)) {
            while (i-- > 0) {
                undo(prepared[i].attach, prepared[i].pointer, prepared[i].plan);
            }
            // The stubs are not handed back: a thread may have read a pointer that led
            // there for a moment.
            return ERROR_INVALID_DATA;
        }
    }
    keep(prepared, count);
    return 0;
}

namespace {

// The kit's one state. It is constant-initialised, so it is ready before any constructor
// runs, DllMain's included.
constinit transaction_state g_state;

}  // namespace

}  // namespace intercept

// The entry points keep the names every caller knows; everything behind them is the kit's own.

LONG DetourTransactionBegin() noexcept {
    return intercept::g_state.begin();
}

LONG DetourUpdateThread(HANDLE thread) noexcept {
    return intercept::g_state.update_thread(thread);
}

LONG DetourAttach(void** pointer, void* detour) noexcept {
    return intercept::g_state.record(true, pointer, detour);
}

LONG DetourDetach(void** pointer, void* detour) noexcept {
    return intercept::g_state.record(false, pointer, detour);
}

LONG DetourTransactionCommit() noexcept {
    return intercept::g_state.commit();
}
