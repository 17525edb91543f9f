#pragma once

#include "utils/OwnedLock.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace utils {

// The registry key that holds the DLL's settings, beside the log's EnableLogToView, read
// from the 32-bit view whatever the build's own word size.
inline constexpr wchar_t SETTINGS_KEY[] = L"SOFTWARE\\Veltrano\\Ardentia";
// Below SETTINGS_KEY, one key per program, named for its image file name ("legacyapp.exe"):
// values there override the machine-wide ones for processes of that file name only.
inline constexpr wchar_t PROGRAMS_SUBKEY[] = L"Programs";

// Gate every forward lookup entry, not gethostbyname alone.
inline constexpr wchar_t GATE_ALL_ENV[] = L"DNSGATE_GATE_ALL";
inline constexpr wchar_t GATE_ALL_VALUE[] = L"GateAllLookups";
// Gate the reverse lookup entries, behind a gate of their own.
inline constexpr wchar_t GATE_REVERSE_ENV[] = L"DNSGATE_GATE_REVERSE";
inline constexpr wchar_t GATE_REVERSE_VALUE[] = L"GateReverseLookups";
// How old a remembered answer may be and still be served while lookups are refused.
inline constexpr wchar_t SERVE_STALE_ENV[] = L"DNSGATE_SERVE_STALE";
inline constexpr wchar_t SERVE_STALE_VALUE[] = L"ServeStaleSeconds";
inline constexpr DWORD SERVE_STALE_MAX_SECONDS = 24 * 60 * 60;
// Whether the gate publishes its live state for dnsgate-stat; on unless turned off.
inline constexpr wchar_t LIVE_STATE_ENV[] = L"DNSGATE_LIVE_STATE";
inline constexpr wchar_t LIVE_STATE_VALUE[] = L"PublishLiveState";
// One slow-failure streak for every process of the session that has it on, instead of one per
// process.
inline constexpr wchar_t SHARE_STREAK_ENV[] = L"DNSGATE_SHARE_STREAK";
inline constexpr wchar_t SHARE_STREAK_VALUE[] = L"ShareStreak";

// The environment value the system source reads without asking for its length first,
// terminator included; a longer one costs a second read into a buffer of its size.
inline constexpr DWORD SETTING_TEXT_CAPACITY = 64;

// Every setting the DLL reads, in the order of the settings table.
enum SettingId : unsigned {
    SETTING_GATE_ALL,
    SETTING_GATE_REVERSE,
    SETTING_SERVE_STALE,
    SETTING_LIVE_STATE,
    SETTING_SHARE_STREAK,
    SETTING_COUNT
};

// Where a setting in force came from; unset is its default.
enum class SettingOrigin : unsigned char { unset, machine, program, environment };

// Where settings come from: the process's environment, the registry values under
// SETTINGS_KEY, and those under the process's own key below PROGRAMS_SUBKEY. Tests hand in
// their own.
class CSettingsSource {
public:
    // True when the variable is present in the environment, also with an empty value. The
    // value comes back whole, whatever its length; one that cannot be read whole (no memory
    // for it) comes back empty, so that it reads as malformed rather than as a shortened
    // number.
    virtual bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept = 0;
    // True when a REG_DWORD value of that name exists; a value of any other type is absent.
    virtual bool ReadRegistryDword(const wchar_t* name, DWORD* value) noexcept = 0;
    // The same, under this process's key below PROGRAMS_SUBKEY. A source without programs'
    // keys has none set.
    virtual bool ReadProgramDword(const wchar_t* name, DWORD* value) noexcept {
        (void)name;
        (void)value;
        return false;
    }

protected:
    constexpr CSettingsSource() = default;
    ~CSettingsSource() = default;
};

// GetEnvironmentVariableW, HKLM\SETTINGS_KEY and HKLM\SETTINGS_KEY\Programs\<file name of
// the process's executable>, in the 32-bit view (key names compare without regard to case).
// Opening the registry may load code and take locks that must not be waited on under the
// loader's lock: never use this from DllMain.
class CSystemSettingsSource final : public CSettingsSource {
public:
    constexpr CSystemSettingsSource() = default;

    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override;
    bool ReadRegistryDword(const wchar_t* name, DWORD* value) noexcept override;
    bool ReadProgramDword(const wchar_t* name, DWORD* value) noexcept override;
};

// The key below HKLM that holds the per-program values of the program with this image file
// name: SETTINGS_KEY\Programs\<name>. False when the name is empty, holds a backslash, or
// does not fit.
bool ProgramSettingsKey(const wchar_t* imageName, wchar_t* key, size_t capacity) noexcept;

// The values of every opt-in behaviour. Each setting comes from its environment variable when
// that is present in the process, which alone decides then, even when malformed; otherwise
// from the program's own registry value, when the setting may be set per program and the
// value exists; otherwise from the machine-wide registry value. With none present everything
// is off but the live state, which changes nothing a lookup gets and so is on.
struct CSettings {
    // DNSGATE_GATE_ALL: exactly "1" is on. GateAllLookups: the DWORD 1 is on.
    bool gateAllLookups = false;
    // DNSGATE_GATE_REVERSE: exactly "1" is on. GateReverseLookups: the DWORD 1 is on.
    bool gateReverseLookups = false;
    // DNSGATE_SERVE_STALE: decimal digits only; ServeStaleSeconds: any DWORD. 0 or malformed
    // is off; above one day is cut to one day, and serveStaleCut says so.
    DWORD serveStaleSeconds = 0;
    bool serveStaleCut = false;
    // DNSGATE_SHARE_STREAK: exactly "1" is on. ShareStreak: the DWORD 1 is on.
    bool shareStreak = false;
    // Where each setting came from, by SettingId.
    SettingOrigin origins[SETTING_COUNT] = {};
    // DNSGATE_LIVE_STATE: exactly "0" is off, anything else on. PublishLiveState: the DWORD 0
    // is off.
    bool liveState = true;

    DWORD ServeStaleMs() const noexcept { return serveStaleSeconds * 1000; }
    SettingOrigin Origin(SettingId id) const noexcept { return origins[id]; }

    // Reads every setting from the source; reports nothing, never fails.
    static CSettings Read(CSettingsSource& source) noexcept;
};

// Reads the settings at the first Get and hands out the same values from then on, to any
// number of threads: one read per object, never one per lookup. A thread that arrives while
// another is reading yields until that read is done; if the reader was killed half-way, the
// thread that finds it ended reads again.
class CSettingsOnce {
public:
    constexpr CSettingsOnce() = default;
    CSettingsOnce(const CSettingsOnce&) = delete;
    CSettingsOnce& operator=(const CSettingsOnce&) = delete;

    // Called once, by the thread that read the settings, after the read and outside the
    // reader's lock: the DLL writes what it had to correct into the error log there, since a
    // setting has nobody else to tell. Set it before the first Get.
    using CReport = void (*)(const CSettings& settings) noexcept;
    void SetReport(CReport report) noexcept { m_report.store(report, std::memory_order_release); }

    const CSettings& Get(CSettingsSource& source) noexcept {
        if (m_state.load(std::memory_order_acquire) == READY) {
            return m_settings;
        }
        return ReadSlow(source);
    }

private:
    enum : LONG { UNREAD, READY };

    const CSettings& ReadSlow(CSettingsSource& source) noexcept;

    std::atomic<LONG> m_state{UNREAD};
    std::atomic<CReport> m_report{nullptr};
    // Held by the thread that reads.
    COwnedLock m_reader;
    CSettings m_settings;
};

// The process's own reader and the system source, for an object that takes its settings
// through a seam; ProcessSettings() is the two together.
CSettingsOnce& ProcessSettingsOnce() noexcept;
CSettingsSource& SystemSettingsSource() noexcept;
// A source in which nothing is set: every setting off.
CSettingsSource& EmptySettingsSource() noexcept;

// The process's settings, from the system source, read at the first call.
//
// Never call this inside DllMain: the first call opens the registry, which is not safe under
// the loader lock. The gate calls it at its first lookup; everything else that needs a
// setting asks at its own first use, outside the loader's notifications.
const CSettings& ProcessSettings() noexcept;

}  // namespace utils
