#include "dns/shared_streak/SharedStreakLink.h"

#include "core_log/log_api.h"
#include "SharedStreakSection.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"

#include <iterator>

namespace {
constexpr core_log::log_source_path SHARED_LINK_SOURCE{__FILE__};
}

CSharedStreak* CSharedStreakLink::OpenSlow() noexcept {
    for (;;) {
        {
            utils::COwnedLockGuard opening = m_opener.TryLock();
            if (opening.Owns()) {
                if (m_phase.load(std::memory_order_acquire) != READY) {
                    Open();
                    m_phase.store(READY, std::memory_order_release);
                }
                break;
            }
        }
        // A live thread opens it; one that was killed opening it is found ended by the next
        // try, which opens it again.
        ::SwitchToThread();
        if (m_phase.load(std::memory_order_acquire) == READY) {
            break;
        }
    }
    return Get();
}

void CSharedStreakLink::Open() noexcept {
    utils::CLastErrorSaver callerError;
    // Whatever an opener killed half-way made goes first, each taken out of its owner before it
    // is closed: an opener killed in turn leaves it leaked once at worst, never closed twice,
    // and nothing half-made is used.
    m_streak.reset();
    { utils::CMappedView dead(m_view.release()); }
    { utils::CHandle dead(m_section.release()); }
    CSharedStreakLayout* state = m_givenState;
    CProbeOwners* owners = m_givenOwners;
    if (state == nullptr) {
        const char* reason = "";
        wchar_t file[MAX_PATH + 1];
        const wchar_t* name = m_givenSection;
        const wchar_t* path = m_givenFile;
        if (path == nullptr) {
            const DWORD folder = ::GetTempPathW(MAX_PATH + 1, file);
            if (folder == 0 || folder + std::size(SHARED_STREAK_FILE) > MAX_PATH + 1) {
                reason = "the user's temporary folder is unknown";
            } else {
                ::lstrcpyW(file + folder, SHARED_STREAK_FILE);
                name = SHARED_STREAK_SECTION;
                path = file;
            }
        }
        if (path != nullptr) {
            state = OpenSharedStreakSection(name, path, m_systemOwners.BootTime(), &m_section,
                                            &m_view, &reason);
        }
        owners = &m_systemOwners;
        if (state == nullptr) {
            core_log::write_log(SHARED_LINK_SOURCE.text,
                                core_log::LOG_ERROR_FILE | core_log::LOG_MODULE_SELF,
                                "dnsgate: the session's shared streak "
                                "(Local\\dnsgate.streak.v2) is not usable (%s); this "
                                "process keeps a streak of its own",
                                reason);
        }
    }
    utils::AtHoldPoint(utils::EHoldPoint::STREAK_OPEN);
    if (state != nullptr) {
        m_streak.emplace(*state, *owners);
    }
}
