#pragma once

#include "dns/shared_streak/SharedStreak.h"
#include "utils/Handle.h"
#include "utils/OwnedLock.h"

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

    // Tests: open the section `name` backed by `file` instead of the session's. Before the
    // first Get.
    void UseSection(const wchar_t* name, const wchar_t* file) noexcept {
        m_givenSection = name;
        m_givenFile = file;
    }

    // The shared streak while it is usable; null when it could not be opened or turned out
    // malformed, which has then been said once in the error log. The open is claimed through
    // an owned lock: threads that arrive while another opens it yield until that is done, and
    // the first to find the opener ended (killed inside the open) opens it again.
    CSharedStreak* Get() noexcept {
        if (m_phase.load(std::memory_order_acquire) == READY) {
            return m_streak && m_streak->Usable() ? &*m_streak : nullptr;
        }
        return OpenSlow();
    }

private:
    enum : LONG { UNOPENED, READY };

    CSharedStreak* OpenSlow() noexcept;
    // Under the opener's lock.
    void Open() noexcept;

    std::atomic<LONG> m_phase{UNOPENED};
    utils::COwnedLock m_opener;
    const wchar_t* m_givenSection = nullptr;
    const wchar_t* m_givenFile = nullptr;
    CSharedStreakLayout* m_givenState = nullptr;
    CProbeOwners* m_givenOwners = nullptr;
    utils::CHandle m_section;
    utils::CMappedView m_view;
    CSystemProbeOwners m_systemOwners;
    std::optional<CSharedStreak> m_streak;
};
