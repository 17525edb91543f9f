#include "utils/Settings.h"

#include "utils/Handle.h"
#include "utils/HoldPoint.h"
#include "utils/LastErrorSaver.h"

namespace utils {
namespace {

bool ParseSwitch(const wchar_t* text) noexcept {
    return text[0] == L'1' && text[1] == L'\0';
}

// Decimal digits only, at least one; a number beyond the cap saturates at it, however long.
// Anything else (a sign, blanks, letters, nothing) is malformed and reads as 0.
DWORD ParseSeconds(const wchar_t* text) noexcept {
    if (text[0] == L'\0') {
        return 0;
    }
    DWORD seconds = 0;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        if (*c < L'0' || *c > L'9') {
            return 0;
        }
        if (seconds <= SERVE_STALE_MAX_SECONDS) {
            seconds = seconds * 10 + static_cast<DWORD>(*c - L'0');
        }
    }
    return seconds;
}

DWORD CapSeconds(DWORD seconds) noexcept {
    return seconds > SERVE_STALE_MAX_SECONDS ? SERVE_STALE_MAX_SECONDS : seconds;
}

class CEmptySettingsSource final : public CSettingsSource {
public:
    constexpr CEmptySettingsSource() = default;

    bool ReadEnvironment(const wchar_t*, std::wstring& value) noexcept override {
        value.clear();
        return false;
    }
    bool ReadRegistryDword(const wchar_t*, DWORD*) noexcept override { return false; }
};

constinit CSystemSettingsSource g_systemSource;
constinit CEmptySettingsSource g_emptySource;
constinit CSettingsOnce g_processSettings;

}  // namespace

bool CSystemSettingsSource::ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept {
    CLastErrorSaver callerError;
    value.clear();
    wchar_t text[SETTING_TEXT_CAPACITY];
    // An empty variable and a missing one both return 0; only the error tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(name, text, SETTING_TEXT_CAPACITY);
    if (length == 0) {
        return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    try {
        if (length < SETTING_TEXT_CAPACITY) {
            value.assign(text, length);
            return true;
        }
        // Too long for the first buffer: the return value is the size it needs, terminator
        // included. Another thread may change the variable between two reads, so a read that
        // finds it longer still asks again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            value.resize(length);
            const DWORD read = ::GetEnvironmentVariableW(name, value.data(), length);
            if (read < length) {
                value.resize(read);
                return true;
            }
            length = read;
        }
    } catch (...) {
        // No memory for it: read as malformed below.
    }
    value.clear();
    return true;
}

bool CSystemSettingsSource::ReadRegistryDword(const wchar_t* name, DWORD* value) noexcept {
    CLastErrorSaver callerError;
    CRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                        key.put()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG status =
        ::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) {
        return false;
    }
    *value = data;
    return true;
}

CSettings CSettings::Read(CSettingsSource& source) noexcept {
    CSettings settings;
    std::wstring text;
    DWORD number = 0;

    if (source.ReadEnvironment(GATE_ALL_ENV, text)) {
        settings.gateAllLookups = ParseSwitch(text.c_str());
    } else if (source.ReadRegistryDword(GATE_ALL_VALUE, &number)) {
        settings.gateAllLookups = number == 1;
    }

    if (source.ReadEnvironment(GATE_REVERSE_ENV, text)) {
        settings.gateReverseLookups = ParseSwitch(text.c_str());
    } else if (source.ReadRegistryDword(GATE_REVERSE_VALUE, &number)) {
        settings.gateReverseLookups = number == 1;
    }

    if (source.ReadEnvironment(SERVE_STALE_ENV, text)) {
        settings.serveStaleSeconds = CapSeconds(ParseSeconds(text.c_str()));
    } else if (source.ReadRegistryDword(SERVE_STALE_VALUE, &number)) {
        settings.serveStaleSeconds = CapSeconds(number);
    }

    if (source.ReadEnvironment(SHARE_STREAK_ENV, text)) {
        settings.shareStreak = ParseSwitch(text.c_str());
    } else if (source.ReadRegistryDword(SHARE_STREAK_VALUE, &number)) {
        settings.shareStreak = number == 1;
    }
    return settings;
}

const CSettings& CSettingsOnce::ReadSlow(CSettingsSource& source) noexcept {
    for (;;) {
        {
            COwnedLockGuard reading(m_reader);
            if (reading.Owns()) {
                if (m_state.load(std::memory_order_acquire) != READY) {
                    // Read into a local: a reader killed half-way leaves m_settings as it was
                    // and the state unread, and the next taker reads it all again.
                    AtHoldPoint(EHoldPoint::SETTINGS_READ);
                    const CSettings read = CSettings::Read(source);
                    m_settings = read;
                    m_state.store(READY, std::memory_order_release);
                }
                return m_settings;
            }
        }
        ::SwitchToThread();
        if (m_state.load(std::memory_order_acquire) == READY) {
            return m_settings;
        }
    }
}

CSettingsOnce& ProcessSettingsOnce() noexcept {
    return g_processSettings;
}

CSettingsSource& SystemSettingsSource() noexcept {
    return g_systemSource;
}

CSettingsSource& EmptySettingsSource() noexcept {
    return g_emptySource;
}

const CSettings& ProcessSettings() noexcept {
    return g_processSettings.Get(g_systemSource);
}

}  // namespace utils
