#include "dns/SharedStreakLink.h"

#include "core_log/log_api.h"
#include "dns/SharedStreakSection.h"
#include "utils/LastErrorSaver.h"

#include <iterator>

namespace {
constexpr core_log::log_source_path SHARED_LINK_SOURCE{__FILE__};
}

CSharedStreak* CSharedStreakLink::OpenSlow() noexcept {
    for (;;) {
        LONG expected = UNOPENED;
        if (m_phase.compare_exchange_strong(expected, OPENING, std::memory_order_acquire)) {
            utils::CLastErrorSaver callerError;
            CSharedStreakLayout* state = m_givenState;
            CProbeOwners* owners = m_givenOwners;
            if (state == nullptr) {
                const char* reason = "";
                wchar_t file[MAX_PATH + 1];
                const DWORD folder = ::GetTempPathW(MAX_PATH + 1, file);
                if (folder == 0 || folder + std::size(SHARED_STREAK_FILE) > MAX_PATH + 1) {
                    reason = "the user's temporary folder is unknown";
                } else {
                    ::lstrcpyW(file + folder, SHARED_STREAK_FILE);
                    state = OpenSharedStreakSection(SHARED_STREAK_SECTION, file,
                                                    m_systemOwners.BootTime(), &m_section, &m_view,
                                                    &reason);
                }
                owners = &m_systemOwners;
                if (state == nullptr) {
                    core_log::write_log(SHARED_LINK_SOURCE.text,
                                        core_log::LOG_ERROR_FILE | core_log::LOG_MODULE_SELF,
                                        "dnsgate: the session's shared streak "
                                        "(Local\\dnsgate.streak.v1) is not usable (%s); this "
                                        "process keeps a streak of its own",
                                        reason);
                }
            }
            if (state != nullptr) {
                m_streak.emplace(*state, *owners);
            }
            m_phase.store(READY, std::memory_order_release);
            return Get();
        }
        if (expected == READY) {
            return Get();
        }
        ::SwitchToThread();
    }
}
