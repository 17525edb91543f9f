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

// One setting: its names, how its text and its DWORD read, and where its value goes. Adding a
// setting is one row here (and its SettingId, in the same order).
struct CSettingRow {
    const wchar_t* environment;
    const wchar_t* value;
    DWORD (*fromText)(const wchar_t* text) noexcept;
    DWORD (*fromDword)(DWORD number) noexcept;
    void (*store)(CSettings& settings, DWORD value) noexcept;
};

constexpr CSettingRow SETTING_ROWS[SETTING_COUNT] = {
    // SETTING_GATE_ALL: exactly "1", or the DWORD 1.
    {GATE_ALL_ENV, GATE_ALL_VALUE,
     [](const wchar_t* text) noexcept -> DWORD { return ParseSwitch(text) ? 1 : 0; },
     [](DWORD number) noexcept -> DWORD { return number == 1 ? 1 : 0; },
     [](CSettings& settings, DWORD value) noexcept { settings.gateAllLookups = value == 1; }},
    // SETTING_GATE_REVERSE: exactly "1", or the DWORD 1.
    {GATE_REVERSE_ENV, GATE_REVERSE_VALUE,
     [](const wchar_t* text) noexcept -> DWORD { return ParseSwitch(text) ? 1 : 0; },
     [](DWORD number) noexcept -> DWORD { return number == 1 ? 1 : 0; },
     [](CSettings& settings, DWORD value) noexcept { settings.gateReverseLookups = value == 1; }},
    // SETTING_SERVE_STALE: seconds, capped at one day (a value past the cap is stored as
    // read, for the store to see it was cut).
    {SERVE_STALE_ENV, SERVE_STALE_VALUE, ParseSeconds, [](DWORD number) noexcept { return number; },
     [](CSettings& settings, DWORD value) noexcept {
         settings.serveStaleSeconds = CapSeconds(value);
         settings.serveStaleCut = value > SERVE_STALE_MAX_SECONDS;
     }},
    // SETTING_LIVE_STATE: on unless turned off, by exactly "0" or the DWORD 0.
    {LIVE_STATE_ENV, LIVE_STATE_VALUE,
     [](const wchar_t* text) noexcept -> DWORD {
         return text[0] == L'0' && text[1] == L'\0' ? 0 : 1;
     },
     [](DWORD number) noexcept -> DWORD { return number == 0 ? 0 : 1; },
     [](CSettings& settings, DWORD value) noexcept { settings.liveState = value != 0; }},
    // SETTING_SHARE_STREAK: exactly "1", or the DWORD 1.
    {SHARE_STREAK_ENV, SHARE_STREAK_VALUE,
     [](const wchar_t* text) noexcept -> DWORD { return ParseSwitch(text) ? 1 : 0; },
     [](DWORD number) noexcept -> DWORD { return number == 1 ? 1 : 0; },
     [](CSettings& settings, DWORD value) noexcept { settings.shareStreak = value == 1; }},
};

// The file part of this process's executable, or false when the path does not fit (a
// truncated path would name another file).
bool OwnImageName(wchar_t* name, DWORD capacity) noexcept {
    wchar_t path[1024];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 1024);
    if (length == 0 || length >= 1024) {
        return false;
    }
    const wchar_t* start = path;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') {
            start = c + 1;
        }
    }
    const size_t part = static_cast<size_t>(path + length - start);
    if (part == 0 || part >= capacity) {
        return false;
    }
    for (size_t i = 0; i <= part; ++i) {
        name[i] = start[i];
    }
    return true;
}

bool QueryDword(HKEY key, const wchar_t* name, DWORD* value) noexcept {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG status =
        ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) {
        return false;
    }
    *value = data;
    return true;
}

bool ReadDwordUnder(const wchar_t* path, const wchar_t* name, DWORD* value) noexcept {
    CRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                        key.put()) != ERROR_SUCCESS) {
        return false;
    }
    return QueryDword(key.get(), name, value);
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
    return ReadDwordUnder(SETTINGS_KEY, name, value);
}

bool CSystemSettingsSource::ReadProgramDword(const wchar_t* name, DWORD* value) noexcept {
    CLastErrorSaver callerError;
    // A file name has at most 255 characters.
    wchar_t image[256];
    wchar_t path[sizeof(SETTINGS_KEY) / sizeof(wchar_t) + 16 + 256];
    if (!OwnImageName(image, 256) ||
        !ProgramSettingsKey(image, path, sizeof(path) / sizeof(wchar_t))) {
        return false;
    }
    return ReadDwordUnder(path, name, value);
}

bool ProgramSettingsKey(const wchar_t* imageName, wchar_t* key, size_t capacity) noexcept {
    if (imageName == nullptr || imageName[0] == L'\0') {
        return false;
    }
    size_t at = 0;
    const auto append = [&](const wchar_t* text, bool isName) noexcept {
        for (const wchar_t* c = text; *c != L'\0'; ++c) {
            if ((isName && *c == L'\\') || at + 1 >= capacity) {
                return false;
            }
            key[at++] = *c;
        }
        return true;
    };
    if (!append(SETTINGS_KEY, false) || !append(L"\\", false) || !append(PROGRAMS_SUBKEY, false) ||
        !append(L"\\", false) || !append(imageName, true)) {
        if (capacity > 0) {
            key[0] = L'\0';
        }
        return false;
    }
    key[at] = L'\0';
    return true;
}

CSettings CSettings::Read(CSettingsSource& source) noexcept {
    CSettings settings;
    std::wstring text;
    for (unsigned id = 0; id < SETTING_COUNT; ++id) {
        const CSettingRow& row = SETTING_ROWS[id];
        DWORD number = 0;
        SettingOrigin origin = SettingOrigin::unset;
        DWORD value = 0;
        if (source.ReadEnvironment(row.environment, text)) {
            origin = SettingOrigin::environment;
            value = row.fromText(text.c_str());
        } else if (source.ReadProgramDword(row.value, &number)) {
            origin = SettingOrigin::program;
            value = row.fromDword(number);
        } else if (source.ReadRegistryDword(row.value, &number)) {
            origin = SettingOrigin::machine;
            value = row.fromDword(number);
        }
        settings.origins[id] = origin;
        if (origin != SettingOrigin::unset) {
            row.store(settings, value);
        }
    }
    return settings;
}

const CSettings& CSettingsOnce::ReadSlow(CSettingsSource& source) noexcept {
    // The first read happens inside an intercepted call, whose caller's last-error value the
    // gate must leave as it was, whatever the source or the wait on another reader sets.
    CLastErrorSaver callerError;
    for (;;) {
        bool didRead = false;
        {
            COwnedLockGuard reading = m_reader.TryLock();
            if (reading.Owns()) {
                if (m_state.load(std::memory_order_acquire) != READY) {
                    // Read into a local: a reader killed half-way leaves m_settings as it was
                    // and the state unread, and the next taker reads it all again.
                    AtHoldPoint(EHoldPoint::SETTINGS_READ);
                    const CSettings read = CSettings::Read(source);
                    m_settings = read;
                    m_state.store(READY, std::memory_order_release);
                    didRead = true;
                }
            }
        }
        if (m_state.load(std::memory_order_acquire) == READY) {
            const CReport report = m_report.load(std::memory_order_acquire);
            if (didRead && report != nullptr) {
                report(m_settings);
            }
            return m_settings;
        }
        ::SwitchToThread();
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
