#include "dns/entries/SettingsReport.h"

#include "core_log/log_api.h"

namespace {

constexpr core_log::log_source_path SETTINGS_SOURCE{__FILE__};

const char* ServeStaleWhere(utils::SettingOrigin origin) noexcept {
    switch (origin) {
        case utils::SettingOrigin::environment:
            return "DNSGATE_SERVE_STALE";
        case utils::SettingOrigin::program:
            return "the program's ServeStaleSeconds";
        default:
            return "ServeStaleSeconds";
    }
}

}  // namespace

void ReportSettings(const utils::CSettings& settings) noexcept {
    if (settings.serveStaleCut) {
        core_log::write_log(SETTINGS_SOURCE.text,
                            core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                            "Settings:: %s is above %lu seconds (one day); %lu is used",
                            ServeStaleWhere(settings.Origin(utils::SETTING_SERVE_STALE)),
                            static_cast<unsigned long>(utils::SERVE_STALE_MAX_SECONDS),
                            static_cast<unsigned long>(utils::SERVE_STALE_MAX_SECONDS));
    }
}
