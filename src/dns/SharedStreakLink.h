#pragma once

#include "dns/SharedStreak.h"
#include "utils/Handle.h"

#include <windows.h>

#include <atomic>
#include <optional>

// A gate's way to the session's shared streak: opened at the first lookup that asks, with the
// setting on, and kept for the gate's life. A gate whose setting is off never asks, and then
// nothing of it exists in the process but this empty object.
class CSharedStreakLink {
public:
    constexpr CSharedStreakLink() = default;
    CSharedStreakLink(const CSharedStreakLink&) = delete;
    CSharedStreakLink& operator=(const CSharedStreakLink&) = delete;

    // Tests: share `state` with `owners` instead of the session's section. Before the first Get.
    void UseState(CSharedStreakLayout& state, CProbeOwners& owners) noexcept {
        m_givenState = &state;
        m_givenOwners = &owners;
    }

    // The shared streak while it is usable; null when it could not be opened or turned out
    // malformed, which has then been said once in the error log. Threads that arrive while
    // another opens it yield until that is done.
    CSharedStreak* Get() noexcept {
        if (m_phase.load(std::memory_order_acquire) == READY) {
            return m_streak && m_streak->Usable() ? &*m_streak : nullptr;
        }
        return OpenSlow();
    }

private:
    enum : LONG { UNOPENED, OPENING, READY };

    CSharedStreak* OpenSlow() noexcept;

    std::atomic<LONG> m_phase{UNOPENED};
    CSharedStreakLayout* m_givenState = nullptr;
    CProbeOwners* m_givenOwners = nullptr;
    utils::CHandle m_section;
    utils::CMappedView m_view;
    CSystemProbeOwners m_systemOwners;
    std::optional<CSharedStreak> m_streak;
};
