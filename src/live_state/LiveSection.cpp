#include "LiveSection.h"

#include "dnsgate_version.h"
#include "utils/Handle.h"
#include "utils/OwnerOnlySecurity.h"

#include <cstdio>
#include <cstring>

namespace {

// The settings whose origin the live state shows, and their places in the layout's own
// numbering, which the tool reads.
struct CShownSetting {
    utils::SettingId id;
    live_state::ESetting shown;
};
constexpr CShownSetting SHOWN_SETTINGS[] = {
    {utils::SETTING_GATE_ALL, live_state::SETTING_GATE_ALL_LOOKUPS},
    {utils::SETTING_GATE_REVERSE, live_state::SETTING_GATE_REVERSE_LOOKUPS},
    {utils::SETTING_SERVE_STALE, live_state::SETTING_SERVE_STALE_SECONDS},
    {utils::SETTING_LIVE_STATE, live_state::SETTING_PUBLISH_LIVE_STATE},
    {utils::SETTING_SHARE_STREAK, live_state::SETTING_SHARE_STREAK}};
static_assert(sizeof(SHOWN_SETTINGS) / sizeof(SHOWN_SETTINGS[0]) ==
                  static_cast<unsigned>(live_state::SETTING_SHOWN_COUNT),
              "every setting that the live state names has its origin");

constexpr std::uint8_t ShownOrigin(utils::SettingOrigin origin) noexcept {
    switch (origin) {
        case utils::SettingOrigin::machine:
            return live_state::ORIGIN_MACHINE;
        case utils::SettingOrigin::program:
            return live_state::ORIGIN_PROGRAM;
        case utils::SettingOrigin::environment:
            return live_state::ORIGIN_ENVIRONMENT;
        case utils::SettingOrigin::unset:
            break;
    }
    return live_state::ORIGIN_DEFAULT;
}

void FillIdentity(live_state::CStateSection& section, const utils::CSettings& settings) noexcept {
    live_state::CIdentity& identity = section.identity;
    identity.sectionSize = sizeof(live_state::CStateSection);
    identity.width = sizeof(void*) * 8;
    identity.processId = ::GetCurrentProcessId();
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        identity.creationTime =
            (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    identity.dllVersion[0] = DNSGATE_VERSION_MAJOR;
    identity.dllVersion[1] = DNSGATE_VERSION_MINOR;
    identity.dllVersion[2] = DNSGATE_VERSION_PATCH;
    identity.slotCount = live_state::SLOT_COUNT;
    identity.gateAllLookups = settings.gateAllLookups ? 1 : 0;
    identity.serveStaleSeconds = settings.serveStaleSeconds;
    live_state::CStateExtension& extension = section.extension;
    extension.gateReverseLookups = settings.gateReverseLookups ? 1 : 0;
    extension.shareStreak = settings.shareStreak ? 1 : 0;
    for (const CShownSetting& shown : SHOWN_SETTINGS) {
        const std::uint8_t origin = ShownOrigin(settings.Origin(shown.id));
        if (shown.shown < live_state::IDENTITY_ORIGIN_COUNT) {
            identity.settingOrigins[shown.shown] = origin;
        } else {
            extension.settingOrigins[shown.shown - live_state::IDENTITY_ORIGIN_COUNT] = origin;
        }
    }
    // Until its gate first publishes, the forward state is the shared streak's whenever the
    // setting makes it so (the gate then says otherwise if that streak proves malformed).
    if (settings.shareStreak) {
        section.state.flags = live_state::STATE_FLAG_SHARED;
    }
    // A longer path is cut; GetModuleFileNameW then may leave it unterminated.
    ::GetModuleFileNameW(nullptr, identity.imageName, live_state::IMAGE_NAME_CHARS + 1);
    identity.imageName[live_state::IMAGE_NAME_CHARS] = L'\0';
    // The version last: a reader that sees it sees a filled identity.
    live_state::StoreWord(identity.formatVersion, live_state::FORMAT_VERSION);
}

}  // namespace

void LiveSectionName(DWORD processId, wchar_t (&name)[64]) noexcept {
    std::swprintf(name, 64, L"%ls%lu", live_state::SECTION_PREFIX,
                  static_cast<unsigned long>(processId));
    name[63] = L'\0';
}

CLiveSectionResult MakeLiveSectionNamed(const wchar_t* name, const utils::CSettings& settings,
                                        HANDLE* section) noexcept {
    CLiveSectionResult result;
    utils::COwnerOnlySecurity owner;
    // The owner too may only read: no process of the user rewrites the DACL through the name.
    result.error = owner.Build(LIVE_SECTION_READER_ACCESS, true, true);
    if (result.error != 0) {
        return result;
    }
    utils::CHandle handle(::CreateFileMappingW(INVALID_HANDLE_VALUE, owner.Attributes(),
                                               PAGE_READWRITE, 0, sizeof(live_state::CStateSection),
                                               name));
    if (!handle) {
        result.error = ::GetLastError();
        return result;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        // Somebody else's, or a stale one of a process with this id that another process
        // keeps open: never written into.
        result.existed = true;
        result.error = ERROR_ALREADY_EXISTS;
        return result;
    }
    void* view = ::MapViewOfFile(handle.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                 sizeof(live_state::CStateSection));
    if (view == nullptr) {
        result.error = ::GetLastError();
        return result;
    }
    // A fresh section is zero; the identity is all that is not.
    result.view = static_cast<live_state::CStateSection*>(view);
    FillIdentity(*result.view, settings);
    *section = handle.release();
    return result;
}

CLiveSectionResult MakeLiveSection(const utils::CSettings& settings) noexcept {
    wchar_t name[64];
    LiveSectionName(::GetCurrentProcessId(), name);
    HANDLE section = nullptr;
    // Kept open for good: see the header.
    return MakeLiveSectionNamed(name, settings, &section);
}
