#include "utils/Settings.h"

#include "log_device_manager.h"
#include "support/RowName.h"
#include "utils/Handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One environment variable and one registry value, each present or not, and how often the
// code asked for them.
class CFakeSettingsSource final : public utils::CSettingsSource {
public:
    struct Entry {
        const wchar_t* name;
        const wchar_t* environment;  // null: not in the environment
        bool inRegistry;
        DWORD registry;
    };

    // A value under the program's own key.
    struct ProgramEntry {
        const wchar_t* name;
        DWORD value;
    };

    explicit CFakeSettingsSource(std::vector<Entry> entries, std::vector<ProgramEntry> program = {})
        : m_entries(std::move(entries)), m_program(std::move(program)) {}

    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override {
        m_reads.fetch_add(1);
        const Entry* entry = Find(name);
        if (entry == nullptr || entry->environment == nullptr) {
            value.clear();
            return false;
        }
        value = entry->environment;
        return true;
    }

    bool ReadRegistryDword(const wchar_t* name, DWORD* value) noexcept override {
        m_reads.fetch_add(1);
        const Entry* entry = Find(name);
        if (entry == nullptr || !entry->inRegistry) {
            return false;
        }
        *value = entry->registry;
        return true;
    }

    bool ReadProgramDword(const wchar_t* name, DWORD* value) noexcept override {
        m_reads.fetch_add(1);
        for (const ProgramEntry& entry : m_program) {
            if (std::wcscmp(entry.name, name) == 0) {
                *value = entry.value;
                return true;
            }
        }
        return false;
    }

    int Reads() const { return m_reads.load(); }
    void Replace(std::vector<Entry> entries) { m_entries = std::move(entries); }

private:
    const Entry* Find(const wchar_t* name) const {
        for (const Entry& entry : m_entries) {
            if (std::wcscmp(entry.name, name) == 0) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<Entry> m_entries;
    std::vector<ProgramEntry> m_program;
    std::atomic<int> m_reads{0};
};

// One setting's sources and the value read from them.
struct SettingRow {
    const char* name;
    const wchar_t* environment;  // null: absent
    bool inRegistry;
    DWORD registry;
    DWORD expected;
};

void PrintTo(const SettingRow& row, std::ostream* out) {
    *out << row.name;
}

std::string RowName(const testing::TestParamInfo<SettingRow>& info) {
    return info.param.name;
}

// Values longer than any buffer of 64 characters, which are read whole all the same.
const std::wstring kLongNines(70, L'9');
const std::wstring kLongZerosThen45 = std::wstring(70, L'0') + L"45";
const std::wstring kLongZerosThen1 = std::wstring(70, L'0') + L"1";
const std::wstring kLongNinesThenLetter = kLongNines + L"x";
const std::wstring kLongZeros(100, L'0');

const SettingRow kGateAllRows[] = {
    {"Unset", nullptr, false, 0, 0},
    {"EnvZero", L"0", false, 0, 0},
    {"EnvOne", L"1", false, 0, 1},
    {"EnvTwo", L"2", false, 0, 0},
    {"EnvWord", L"yes", false, 0, 0},
    {"EnvOneWithBlank", L"1 ", false, 0, 0},
    {"EnvLeadingZero", L"01", false, 0, 0},
    {"EnvLongLeadingZeros", kLongZerosThen1.c_str(), false, 0, 0},
    {"EnvEmpty", L"", false, 0, 0},
    {"RegistryOne", nullptr, true, 1, 1},
    {"RegistryZero", nullptr, true, 0, 0},
    {"RegistryTwo", nullptr, true, 2, 0},
    {"BothOn", L"1", true, 1, 1},
    {"EnvOneRegistryZero", L"1", true, 0, 1},
    {"EnvZeroRegistryOne", L"0", true, 1, 0},
    {"EnvEmptyRegistryOne", L"", true, 1, 0},
    {"EnvOtherRegistryOne", L"on", true, 1, 0},
};

const SettingRow kServeStaleRows[] = {
    {"Unset", nullptr, false, 0, 0},
    {"EnvZero", L"0", false, 0, 0},
    {"EnvOne", L"1", false, 0, 1},
    {"EnvThirty", L"30", false, 0, 30},
    {"EnvLeadingZeros", L"0030", false, 0, 30},
    {"EnvOneDay", L"86400", false, 0, 86400},
    {"EnvAboveOneDay", L"86401", false, 0, 86400},
    {"EnvBeyondDword", L"99999999999999999999", false, 0, 86400},
    {"EnvLongDigits", kLongNines.c_str(), false, 0, 86400},
    {"EnvLongLeadingZeros", kLongZerosThen45.c_str(), false, 0, 45},
    {"EnvLongZeros", kLongZeros.c_str(), true, 500, 0},
    {"EnvLongWithLetterAtTheEnd", kLongNinesThenLetter.c_str(), false, 0, 0},
    {"EnvUnit", L"30s", false, 0, 0},
    {"EnvNegative", L"-30", false, 0, 0},
    {"EnvPlus", L"+30", false, 0, 0},
    {"EnvBlank", L" 30", false, 0, 0},
    {"EnvHex", L"0x30", false, 0, 0},
    {"EnvEmpty", L"", false, 0, 0},
    {"RegistryOnly", nullptr, true, 120, 120},
    {"RegistryZero", nullptr, true, 0, 0},
    {"RegistryAboveOneDay", nullptr, true, 100000, 86400},
    {"RegistryAllOnes", nullptr, true, 0xFFFFFFFFu, 86400},
    {"BothEnvWins", L"10", true, 500, 10},
    {"EnvZeroRegistryOn", L"0", true, 500, 0},
    {"EnvMalformedRegistryOn", L"ten", true, 500, 0},
};

class GateAllSetting : public testing::TestWithParam<SettingRow> {};

TEST_P(GateAllSetting, ReadsAsTheRowSays) {
    const SettingRow& row = GetParam();
    // The other setting is present with values of its own, so a mix-up of names shows.
    CFakeSettingsSource source({{utils::GATE_ALL_ENV, row.environment, false, 0},
                                {utils::GATE_ALL_VALUE, nullptr, row.inRegistry, row.registry},
                                {utils::SERVE_STALE_ENV, L"77", false, 0}});
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.gateAllLookups, row.expected == 1);
    EXPECT_EQ(settings.serveStaleSeconds, 77u);
}

INSTANTIATE_TEST_SUITE_P(Table, GateAllSetting, testing::ValuesIn(kGateAllRows), RowName);

// The reverse switch reads as the forward one does, each from its own names: the forward
// switch is set the other way in every row.
class GateReverseSetting : public testing::TestWithParam<SettingRow> {};

TEST_P(GateReverseSetting, ReadsAsTheRowSaysApartFromGateAll) {
    const SettingRow& row = GetParam();
    const bool on = row.expected == 1;
    CFakeSettingsSource source({{utils::GATE_REVERSE_ENV, row.environment, false, 0},
                                {utils::GATE_REVERSE_VALUE, nullptr, row.inRegistry, row.registry},
                                {utils::GATE_ALL_ENV, on ? L"0" : L"1", false, 0}});
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.gateReverseLookups, on);
    EXPECT_EQ(settings.gateAllLookups, !on);
}

INSTANTIATE_TEST_SUITE_P(Table, GateReverseSetting, testing::ValuesIn(kGateAllRows), RowName);

class ServeStaleSetting : public testing::TestWithParam<SettingRow> {};

TEST_P(ServeStaleSetting, ReadsAsTheRowSays) {
    const SettingRow& row = GetParam();
    CFakeSettingsSource source({{utils::SERVE_STALE_ENV, row.environment, false, 0},
                                {utils::SERVE_STALE_VALUE, nullptr, row.inRegistry, row.registry},
                                {utils::GATE_ALL_VALUE, nullptr, true, 1}});
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.serveStaleSeconds, row.expected);
    EXPECT_EQ(settings.ServeStaleMs(), row.expected * 1000);
    EXPECT_TRUE(settings.gateAllLookups);
}

INSTANTIATE_TEST_SUITE_P(Table, ServeStaleSetting, testing::ValuesIn(kServeStaleRows), RowName);

// On unless turned off: only "0" in the environment, or the DWORD 0 with no variable.
const SettingRow kLiveStateRows[] = {
    {"Unset", nullptr, false, 0, 1},
    {"EnvZero", L"0", false, 0, 0},
    {"EnvOne", L"1", false, 0, 1},
    {"EnvEmpty", L"", false, 0, 1},
    {"EnvDoubleZero", L"00", false, 0, 1},
    {"EnvZeroWithBlank", L"0 ", false, 0, 1},
    {"EnvWord", L"off", false, 0, 1},
    {"RegistryZero", nullptr, true, 0, 0},
    {"RegistryOne", nullptr, true, 1, 1},
    {"RegistryTwo", nullptr, true, 2, 1},
    {"EnvOneRegistryZero", L"1", true, 0, 1},
    {"EnvZeroRegistryOne", L"0", true, 1, 0},
};

class LiveStateSetting : public testing::TestWithParam<SettingRow> {};

TEST_P(LiveStateSetting, ReadsAsTheRowSays) {
    const SettingRow& row = GetParam();
    CFakeSettingsSource source({{utils::LIVE_STATE_ENV, row.environment, false, 0},
                                {utils::LIVE_STATE_VALUE, nullptr, row.inRegistry, row.registry},
                                {utils::GATE_ALL_ENV, L"0", false, 0},
                                {utils::SERVE_STALE_VALUE, nullptr, true, 0}});
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.liveState, row.expected == 1);
    EXPECT_FALSE(settings.gateAllLookups);
    EXPECT_EQ(settings.serveStaleSeconds, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStateSetting, testing::ValuesIn(kLiveStateRows), RowName);

// The same switch rules as DNSGATE_GATE_ALL, on its own names.
class ShareStreakSetting : public testing::TestWithParam<SettingRow> {};

TEST_P(ShareStreakSetting, ReadsAsTheRowSays) {
    const SettingRow& row = GetParam();
    CFakeSettingsSource source({{utils::SHARE_STREAK_ENV, row.environment, false, 0},
                                {utils::SHARE_STREAK_VALUE, nullptr, row.inRegistry, row.registry},
                                {utils::GATE_ALL_ENV, L"0", false, 0}});
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.shareStreak, row.expected == 1);
    EXPECT_FALSE(settings.gateAllLookups);
}

INSTANTIATE_TEST_SUITE_P(Table, ShareStreakSetting, testing::ValuesIn(kGateAllRows), RowName);

// The environment over the program's own value over the machine-wide one, for each setting.
struct OrderRow {
    const char* name;
    utils::SettingId id;
    const wchar_t* environment;  // null: absent
    bool inProgram;
    DWORD program;
    bool inMachine;
    DWORD machine;
    DWORD expected;
    utils::SettingOrigin origin;
};

void PrintTo(const OrderRow& row, std::ostream* out) {
    *out << row.name;
}

std::string OrderRowName(const testing::TestParamInfo<OrderRow>& info) {
    return info.param.name;
}

DWORD ValueOf(const utils::CSettings& settings, utils::SettingId id) {
    switch (id) {
        case utils::SETTING_GATE_ALL:
            return settings.gateAllLookups ? 1 : 0;
        case utils::SETTING_GATE_REVERSE:
            return settings.gateReverseLookups ? 1 : 0;
        case utils::SETTING_SERVE_STALE:
            return settings.serveStaleSeconds;
        case utils::SETTING_LIVE_STATE:
            return settings.liveState ? 1 : 0;
        case utils::SETTING_SHARE_STREAK:
            return settings.shareStreak ? 1 : 0;
        case utils::SETTING_COUNT:
            break;
    }
    return 0xDEADu;
}

using utils::SETTING_GATE_ALL;
using utils::SETTING_GATE_REVERSE;
using utils::SETTING_LIVE_STATE;
using utils::SETTING_SERVE_STALE;
using Origin = utils::SettingOrigin;

const OrderRow kOrderRows[] = {
    {"StaleUnset", SETTING_SERVE_STALE, nullptr, false, 0, false, 0, 0, Origin::unset},
    {"StaleMachineOnly", SETTING_SERVE_STALE, nullptr, false, 0, true, 30, 30, Origin::machine},
    {"StaleProgramOnly", SETTING_SERVE_STALE, nullptr, true, 20, false, 0, 20, Origin::program},
    {"StaleProgramOverMachine", SETTING_SERVE_STALE, nullptr, true, 20, true, 30, 20,
     Origin::program},
    {"StaleProgramZeroTurnsMachineOff", SETTING_SERVE_STALE, nullptr, true, 0, true, 30, 0,
     Origin::program},
    {"StaleProgramCutToOneDay", SETTING_SERVE_STALE, nullptr, true, 100000, true, 30, 86400,
     Origin::program},
    {"StaleEnvironmentOverBoth", SETTING_SERVE_STALE, L"10", true, 20, true, 30, 10,
     Origin::environment},
    {"StaleEnvironmentOverMachine", SETTING_SERVE_STALE, L"10", false, 0, true, 30, 10,
     Origin::environment},
    {"StaleMalformedEnvironmentOverBoth", SETTING_SERVE_STALE, L"ten", true, 20, true, 30, 0,
     Origin::environment},
    {"GateAllUnset", SETTING_GATE_ALL, nullptr, false, 0, false, 0, 0, Origin::unset},
    {"GateAllMachineOn", SETTING_GATE_ALL, nullptr, false, 0, true, 1, 1, Origin::machine},
    {"GateAllProgramOffOverMachineOn", SETTING_GATE_ALL, nullptr, true, 0, true, 1, 0,
     Origin::program},
    {"GateAllProgramOnOverMachineOff", SETTING_GATE_ALL, nullptr, true, 1, true, 0, 1,
     Origin::program},
    {"GateAllProgramTwoIsOff", SETTING_GATE_ALL, nullptr, true, 2, true, 1, 0, Origin::program},
    {"GateAllEnvironmentZeroOverProgramOn", SETTING_GATE_ALL, L"0", true, 1, true, 1, 0,
     Origin::environment},
    {"GateAllEnvironmentOneOverProgramOff", SETTING_GATE_ALL, L"1", true, 0, false, 0, 1,
     Origin::environment},
    {"ReverseMachineOn", SETTING_GATE_REVERSE, nullptr, false, 0, true, 1, 1, Origin::machine},
    {"ReverseProgramOffOverMachineOn", SETTING_GATE_REVERSE, nullptr, true, 0, true, 1, 0,
     Origin::program},
    {"ReverseProgramOnOverMachineOff", SETTING_GATE_REVERSE, nullptr, true, 1, true, 0, 1,
     Origin::program},
    {"ReverseEnvironmentZeroOverProgramOn", SETTING_GATE_REVERSE, L"0", true, 1, true, 1, 0,
     Origin::environment},
    // On by default: the default is the one value no layer sets.
    {"LiveUnsetIsOn", SETTING_LIVE_STATE, nullptr, false, 0, false, 0, 1, Origin::unset},
    {"LiveMachineOff", SETTING_LIVE_STATE, nullptr, false, 0, true, 0, 0, Origin::machine},
    {"LiveProgramOffOverMachineOn", SETTING_LIVE_STATE, nullptr, true, 0, true, 1, 0,
     Origin::program},
    {"LiveProgramOnOverMachineOff", SETTING_LIVE_STATE, nullptr, true, 2, true, 0, 1,
     Origin::program},
    {"LiveProgramOffAlone", SETTING_LIVE_STATE, nullptr, true, 0, false, 0, 0, Origin::program},
    {"LiveEnvironmentZeroOverProgramOn", SETTING_LIVE_STATE, L"0", true, 1, true, 1, 0,
     Origin::environment},
    {"LiveEnvironmentWordOverProgramOff", SETTING_LIVE_STATE, L"off", true, 0, true, 0, 1,
     Origin::environment},
    {"ShareStreakProgramOnOverMachineOff", utils::SETTING_SHARE_STREAK, nullptr, true, 1, true, 0,
     1, Origin::program},
    {"ShareStreakProgramOffOverMachineOn", utils::SETTING_SHARE_STREAK, nullptr, true, 0, true, 1,
     0, Origin::program},
    {"ShareStreakEnvironmentZeroOverProgramOn", utils::SETTING_SHARE_STREAK, L"0", true, 1, true, 1,
     0, Origin::environment},
};

class SettingsOrder : public testing::TestWithParam<OrderRow> {};

TEST_P(SettingsOrder, EnvironmentThenProgramThenMachine) {
    const OrderRow& row = GetParam();
    // By SettingId.
    const wchar_t* names[][2] = {{utils::GATE_ALL_ENV, utils::GATE_ALL_VALUE},
                                 {utils::GATE_REVERSE_ENV, utils::GATE_REVERSE_VALUE},
                                 {utils::SERVE_STALE_ENV, utils::SERVE_STALE_VALUE},
                                 {utils::LIVE_STATE_ENV, utils::LIVE_STATE_VALUE},
                                 {utils::SHARE_STREAK_ENV, utils::SHARE_STREAK_VALUE}};
    static_assert(sizeof(names) / sizeof(names[0]) == utils::SETTING_COUNT);
    std::vector<CFakeSettingsSource::Entry> entries = {
        {names[row.id][0], row.environment, false, 0},
        {names[row.id][1], nullptr, row.inMachine, row.machine}};
    // The other settings are set machine-wide only, so a layer read under the wrong name shows.
    for (unsigned other = 0; other < utils::SETTING_COUNT; ++other) {
        if (other != row.id) {
            entries.push_back({names[other][1], nullptr, true, 1});
        }
    }
    std::vector<CFakeSettingsSource::ProgramEntry> program;
    if (row.inProgram) {
        program.push_back({names[row.id][1], row.program});
    }
    CFakeSettingsSource source(entries, program);
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(ValueOf(settings, row.id), row.expected);
    EXPECT_EQ(settings.Origin(row.id), row.origin);
    for (unsigned other = 0; other < utils::SETTING_COUNT; ++other) {
        if (other != row.id) {
            const auto id = static_cast<utils::SettingId>(other);
            EXPECT_EQ(ValueOf(settings, id), 1u) << other;
            EXPECT_EQ(settings.Origin(id), Origin::machine) << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsOrder, testing::ValuesIn(kOrderRows), OrderRowName);

// A number of seconds past one day, from any door, is one day, and the settings say it was cut.
struct CutRow {
    const char* name;
    const wchar_t* environment;  // null: absent
    bool inProgram;
    DWORD program;
    bool inMachine;
    DWORD machine;
    DWORD expected;
    bool cut;
};

void PrintTo(const CutRow& row, std::ostream* out) {
    *out << row.name;
}

const CutRow kCutRows[] = {
    {"EnvironmentOneDay", L"86400", false, 0, false, 0, 86400, false},
    {"EnvironmentOneDayAndASecond", L"86401", false, 0, false, 0, 86400, true},
    {"EnvironmentTwentyDigits", L"99999999999999999999", false, 0, false, 0, 86400, true},
    {"EnvironmentMalformed", L"ten", false, 0, true, 100000, 0, false},
    {"MachineOneDay", nullptr, false, 0, true, 86400, 86400, false},
    {"MachineOneDayAndASecond", nullptr, false, 0, true, 86401, 86400, true},
    {"MachineLargestDword", nullptr, false, 0, true, 0xFFFFFFFFu, 86400, true},
    {"ProgramPastOneDay", nullptr, true, 100000, true, 30, 86400, true},
    {"ProgramInRangeOverMachinePast", nullptr, true, 30, true, 100000, 30, false},
};

class ServeStaleCut : public testing::TestWithParam<CutRow> {};

TEST_P(ServeStaleCut, IsOneDayAndSaidSo) {
    const CutRow& row = GetParam();
    std::vector<CFakeSettingsSource::ProgramEntry> program;
    if (row.inProgram) {
        program.push_back({utils::SERVE_STALE_VALUE, row.program});
    }
    CFakeSettingsSource source({{utils::SERVE_STALE_ENV, row.environment, false, 0},
                                {utils::SERVE_STALE_VALUE, nullptr, row.inMachine, row.machine}},
                               program);
    const utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.serveStaleSeconds, row.expected);
    EXPECT_EQ(settings.serveStaleCut, row.cut);
}

INSTANTIATE_TEST_SUITE_P(Table, ServeStaleCut, testing::ValuesIn(kCutRows), test_support::ROW_NAME);

// The reader's report runs once, with what was read, by the thread that read.
std::atomic<int> g_reports{0};
std::atomic<bool> g_reportedCut{false};

void CountReport(const utils::CSettings& settings) noexcept {
    g_reports.fetch_add(1);
    g_reportedCut.store(settings.serveStaleCut);
}

TEST(SettingsOnce, ReportsTheFirstReadOnce) {
    g_reports.store(0);
    g_reportedCut.store(false);
    CFakeSettingsSource source({{utils::SERVE_STALE_ENV, L"99999999999999999999", false, 0}});
    utils::CSettingsOnce once;
    once.SetReport(&CountReport);
    EXPECT_EQ(once.Get(source).serveStaleSeconds, 86400u);
    EXPECT_EQ(once.Get(source).serveStaleSeconds, 86400u);
    EXPECT_EQ(g_reports.load(), 1);
    EXPECT_TRUE(g_reportedCut.load());
}

TEST(ProgramSettingsKey, IsTheImageNameBelowPrograms) {
    wchar_t key[128];
    ASSERT_TRUE(utils::ProgramSettingsKey(L"legacyapp.exe", key, 128));
    EXPECT_STREQ(key, L"SOFTWARE\\Veltrano\\Ardentia\\Programs\\legacyapp.exe");
    // Exactly fits, then one character short.
    const size_t needed = std::wcslen(key) + 1;
    EXPECT_TRUE(utils::ProgramSettingsKey(L"legacyapp.exe", key, needed));
    EXPECT_FALSE(utils::ProgramSettingsKey(L"legacyapp.exe", key, needed - 1));
    EXPECT_EQ(key[0], L'\0');
    // No name, or one that would reach into another key.
    EXPECT_FALSE(utils::ProgramSettingsKey(L"", key, 128));
    EXPECT_FALSE(utils::ProgramSettingsKey(nullptr, key, 128));
    EXPECT_FALSE(utils::ProgramSettingsKey(L"..\\other.exe", key, 128));
}

TEST(Settings, LiveBesideTheLogSwitch) {
    EXPECT_STREQ(utils::SETTINGS_KEY, core_log::LOG_VIEW_KEY);
}

TEST(SettingsOnce, ReadsTheSourceOnceAndKeepsTheFirstValues) {
    CFakeSettingsSource source({{utils::SERVE_STALE_ENV, L"30", false, 0}});
    utils::CSettingsOnce once;
    EXPECT_EQ(once.Get(source).serveStaleSeconds, 30u);
    const int readsAtFirstUse = source.Reads();
    EXPECT_GT(readsAtFirstUse, 0);

    source.Replace({{utils::SERVE_STALE_ENV, L"90", false, 0}});
    EXPECT_EQ(once.Get(source).serveStaleSeconds, 30u);
    EXPECT_EQ(source.Reads(), readsAtFirstUse);
}

// A source that sets the thread's last-error value as it reads, as registry calls may.
class CErrorSettingSource final : public utils::CSettingsSource {
public:
    bool ReadEnvironment(const wchar_t*, std::wstring& value) noexcept override {
        value.clear();
        ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return false;
    }
    bool ReadRegistryDword(const wchar_t*, DWORD*) noexcept override {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
};

TEST(SettingsOnce, TheFirstReadKeepsTheCallersLastError) {
    CErrorSettingSource source;
    utils::CSettingsOnce once;
    ::SetLastError(1234);
    once.Get(source);
    EXPECT_EQ(::GetLastError(), 1234u);
}

TEST(SettingsOnce, ThreadsArrivingTogetherShareOneRead) {
    const std::vector<CFakeSettingsSource::Entry> entries = {
        {utils::GATE_ALL_ENV, L"1", false, 0}, {utils::SERVE_STALE_ENV, L"45", false, 0}};
    CFakeSettingsSource source(entries);
    // What one read costs a source of the same contents.
    CFakeSettingsSource single(entries);
    utils::CSettings::Read(single);

    utils::CSettingsOnce once;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            const utils::CSettings& settings = once.Get(source);
            if (!settings.gateAllLookups || settings.serveStaleSeconds != 45) {
                wrong.fetch_add(1);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(source.Reads(), single.Reads());
}

// Sets an environment variable for one test and puts back what was there, or removes it
// when it was absent.
class CScopedEnvironment {
public:
    CScopedEnvironment(const wchar_t* name, const wchar_t* value) : m_name(name) {
        wchar_t old[1024];
        const DWORD length = ::GetEnvironmentVariableW(name, old, 1024);
        m_present = length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        if (m_present && length < 1024) {
            m_old.assign(old, length);
        }
        ::SetEnvironmentVariableW(name, value);
    }
    ~CScopedEnvironment() {
        ::SetEnvironmentVariableW(m_name, m_present ? m_old.c_str() : nullptr);
    }

private:
    const wchar_t* m_name;
    bool m_present = false;
    std::wstring m_old;
};

TEST(SystemSettingsSource, EnvironmentPresentEmptyAbsentAndLong) {
    utils::CSystemSettingsSource source;
    std::wstring value;
    const wchar_t* name = L"DNSGATE_SETTINGS_TEST_VARIABLE";
    {
        CScopedEnvironment set(name, nullptr);
        value = L"x";
        EXPECT_FALSE(source.ReadEnvironment(name, value));
        EXPECT_EQ(value, L"");
    }
    {
        CScopedEnvironment set(name, L"1234");
        ASSERT_TRUE(source.ReadEnvironment(name, value));
        EXPECT_EQ(value, L"1234");
    }
    {
        CScopedEnvironment set(name, L"");
        value = L"x";
        EXPECT_TRUE(source.ReadEnvironment(name, value));
        EXPECT_EQ(value, L"");
    }
    // Exactly fills the first buffer with its terminator, one character more, and far more.
    for (const std::size_t length :
         {std::size_t{utils::SETTING_TEXT_CAPACITY - 1}, std::size_t{utils::SETTING_TEXT_CAPACITY},
          std::size_t{5000}}) {
        SCOPED_TRACE(length);
        const std::wstring text = std::wstring(length - 1, L'0') + L"7";
        CScopedEnvironment set(name, text.c_str());
        ASSERT_TRUE(source.ReadEnvironment(name, value));
        EXPECT_EQ(value, text);
    }
}

// What the documentation promises for a long value, from the process's own environment.
TEST(SystemSettingsSource, LongDigitStringIsReadAsItsNumber) {
    utils::CSystemSettingsSource source;
    {
        CScopedEnvironment set(utils::SERVE_STALE_ENV, kLongNines.c_str());
        EXPECT_EQ(utils::CSettings::Read(source).serveStaleSeconds, 86400u);
    }
    {
        CScopedEnvironment set(utils::SERVE_STALE_ENV, kLongZerosThen45.c_str());
        EXPECT_EQ(utils::CSettings::Read(source).serveStaleSeconds, 45u);
    }
}

TEST(SystemSettingsSource, KeepsTheCallersLastError) {
    utils::CSystemSettingsSource source;
    std::wstring value;
    DWORD number = 0;
    ::SetLastError(1234);
    source.ReadEnvironment(L"DNSGATE_SETTINGS_TEST_ABSENT", value);
    source.ReadRegistryDword(L"DnsgateSettingsTestAbsent", &number);
    EXPECT_EQ(::GetLastError(), 1234u);
}

// Writes one value under a key below the settings key's parent, in the 32-bit view, for one
// test, and restores what was there before: the old value with its type, or nothing when there
// was none. Keys it had to create it removes again, if they are still empty.
class CScopedRegistryValue {
public:
    explicit CScopedRegistryValue(const wchar_t* name, std::wstring key = utils::SETTINGS_KEY)
        : m_name(name), m_path(std::move(key)) {
        // Creating the key creates its missing parents too; remember the topmost one made.
        // Only keys below SOFTWARE\Veltrano are ever made (and removed).
        for (size_t at = m_path.find(L'\\', std::wcslen(L"SOFTWARE\\"));;
             at = m_path.find(L'\\', at + 1)) {
            const std::wstring parent = m_path.substr(0, at);
            utils::CRegKey probe;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_READ | KEY_WOW64_32KEY,
                                probe.put()) != ERROR_SUCCESS) {
                m_createdTop = parent;
                break;
            }
            if (at == std::wstring::npos) {
                break;
            }
        }
        DWORD disposition = 0;
        m_status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                     m_key.put(), &disposition);
        if (m_status != ERROR_SUCCESS) {
            return;
        }
        DWORD size = sizeof(m_old);
        m_hadValue = ::RegQueryValueExW(m_key.get(), name, nullptr, &m_oldType, m_old, &size) ==
                     ERROR_SUCCESS;
        m_oldSize = size;
        if (!m_hadValue && size > sizeof(m_old)) {
            // Present but larger than this test can keep: refuse to touch it.
            m_status = ERROR_MORE_DATA;
        }
    }
    ~CScopedRegistryValue() {
        if (!m_key || !m_wrote) {
            return;
        }
        if (m_hadValue) {
            ::RegSetValueExW(m_key.get(), m_name, 0, m_oldType, m_old, m_oldSize);
        } else {
            ::RegDeleteValueW(m_key.get(), m_name);
        }
        m_key.reset();
        // From the key up to the topmost one made; a key that gained values or subkeys
        // meanwhile stays, with them.
        if (!m_createdTop.empty()) {
            std::wstring path = m_path;
            while (path.size() >= m_createdTop.size() && DeleteIfEmpty(path.c_str()) &&
                   path != m_createdTop) {
                path.erase(path.rfind(L'\\'));
            }
        }
    }

    LONG Status() const { return m_status; }
    LONG Write(DWORD type, const void* data, DWORD size) {
        m_wrote = true;
        return ::RegSetValueExW(m_key.get(), m_name, 0, type, static_cast<const BYTE*>(data), size);
    }
    LONG WriteDword(DWORD value) { return Write(REG_DWORD, &value, sizeof(value)); }

private:
    static bool DeleteIfEmpty(const wchar_t* path) {
        DWORD subkeys = 1;
        DWORD values = 1;
        {
            utils::CRegKey key;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_32KEY,
                                key.put()) != ERROR_SUCCESS ||
                ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                return false;
            }
        }
        return subkeys == 0 && values == 0 &&
               ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY, 0) == ERROR_SUCCESS;
    }

    const wchar_t* m_name;
    std::wstring m_path;
    utils::CRegKey m_key;
    LONG m_status = ERROR_SUCCESS;
    std::wstring m_createdTop;
    bool m_hadValue = false;
    bool m_wrote = false;
    DWORD m_oldType = 0;
    BYTE m_old[512] = {};
    DWORD m_oldSize = 0;
};

// This test program's own key below Programs, its file name written in capitals: key names
// compare without regard to case.
std::wstring OwnProgramKey(const wchar_t* imageName = nullptr) {
    wchar_t path[1024];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 1024);
    std::wstring name(path, length);
    name.erase(0, name.find_last_of(L"\\/") + 1);
    for (wchar_t& c : name) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    wchar_t key[512];
    utils::ProgramSettingsKey(imageName != nullptr ? imageName : name.c_str(), key, 512);
    return key;
}

TEST(SystemSettingsSource, RegistryDwordFromThe32BitView) {
    CScopedRegistryValue scoped(utils::SERVE_STALE_VALUE);
    ASSERT_EQ(scoped.Status(), ERROR_SUCCESS) << "cannot open the settings key for writing";
    utils::CSystemSettingsSource source;
    CScopedEnvironment noEnvironment(utils::SERVE_STALE_ENV, nullptr);

    const DWORD seconds = 600;
    ASSERT_EQ(scoped.Write(REG_DWORD, &seconds, sizeof(seconds)), ERROR_SUCCESS);
    DWORD number = 0;
    ASSERT_TRUE(source.ReadRegistryDword(utils::SERVE_STALE_VALUE, &number));
    EXPECT_EQ(number, 600u);
    EXPECT_EQ(utils::CSettings::Read(source).serveStaleSeconds, 600u);

    // The same number as text is not a DWORD, and so no setting.
    const wchar_t text[] = L"600";
    ASSERT_EQ(scoped.Write(REG_SZ, text, sizeof(text)), ERROR_SUCCESS);
    EXPECT_FALSE(source.ReadRegistryDword(utils::SERVE_STALE_VALUE, &number));
    EXPECT_EQ(utils::CSettings::Read(source).serveStaleSeconds, 0u);

    // The environment alone decides once present, even against the registry.
    ASSERT_EQ(scoped.Write(REG_DWORD, &seconds, sizeof(seconds)), ERROR_SUCCESS);
    CScopedEnvironment environment(utils::SERVE_STALE_ENV, L"0");
    EXPECT_EQ(utils::CSettings::Read(source).serveStaleSeconds, 0u);
}

TEST(SystemSettingsSource, ProgramValuesUnderTheOwnImageNameOverrideTheMachine) {
    CScopedRegistryValue machine(utils::SERVE_STALE_VALUE);
    CScopedRegistryValue own(utils::SERVE_STALE_VALUE, OwnProgramKey());
    CScopedRegistryValue other(utils::GATE_ALL_VALUE, OwnProgramKey(L"some-other-program.exe"));
    ASSERT_EQ(machine.Status(), ERROR_SUCCESS);
    ASSERT_EQ(own.Status(), ERROR_SUCCESS);
    ASSERT_EQ(other.Status(), ERROR_SUCCESS);
    CScopedEnvironment noStale(utils::SERVE_STALE_ENV, nullptr);
    CScopedEnvironment noGateAll(utils::GATE_ALL_ENV, nullptr);
    utils::CSystemSettingsSource source;

    ASSERT_EQ(machine.WriteDword(600), ERROR_SUCCESS);
    ASSERT_EQ(own.WriteDword(45), ERROR_SUCCESS);
    // Another program's value is not this one's.
    ASSERT_EQ(other.WriteDword(1), ERROR_SUCCESS);
    DWORD number = 0;
    ASSERT_TRUE(source.ReadProgramDword(utils::SERVE_STALE_VALUE, &number));
    EXPECT_EQ(number, 45u);
    EXPECT_FALSE(source.ReadProgramDword(utils::GATE_ALL_VALUE, &number));

    utils::CSettings settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.serveStaleSeconds, 45u);
    EXPECT_EQ(settings.Origin(utils::SETTING_SERVE_STALE), utils::SettingOrigin::program);
    EXPECT_FALSE(settings.gateAllLookups);
    EXPECT_EQ(settings.Origin(utils::SETTING_GATE_ALL), utils::SettingOrigin::unset);

    CScopedEnvironment environment(utils::SERVE_STALE_ENV, L"5");
    settings = utils::CSettings::Read(source);
    EXPECT_EQ(settings.serveStaleSeconds, 5u);
    EXPECT_EQ(settings.Origin(utils::SETTING_SERVE_STALE), utils::SettingOrigin::environment);
}

}  // namespace
