// The module's table of entries, row by row: that each row names the function its real-function
// variable leads to, that attaching the table leads every entry to its row's replacement and
// detaching puts every entry back, and, with the real dnsgate.dll loaded, that every entry leads
// into it and is gated as its row's setting says (the setting given by CTest).
//
// Beneath the module, this program's own interception of ws2_32's gethostbyaddr and getnameinfo
// stands in for the name service's reverse lookups: every address has the name
// "stand-in.example" at once. Under Wine, GetNameInfoW reaches it through getnameinfo's
// patched entry.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "live_state/LiveStateLayout.h"
#include "entry_table.h"
#include "support/JumpPath.h"
#include "support/ModuleHost.h"
#include "support/OwnLiveState.h"
#include "support/RowName.h"
#include "utils/Settings.h"

void PrintTo(const CEntry& entry, std::ostream* os) {
    *os << entry.name;
}

namespace {

constexpr std::size_t COMPARED_BYTES = 16;

const void* ExportOf(const CEntry& entry) {
    return reinterpret_cast<const void*>(
        ::GetProcAddress(::GetModuleHandleW(entry.module), entry.name));
}

std::vector<std::uint8_t> EntryBytes(const CEntry& entry) {
    const auto* code = static_cast<const std::uint8_t*>(ExportOf(entry));
    return std::vector<std::uint8_t>(code, code + COMPARED_BYTES);
}

// --- the table in this process, attached by the walk DllMain makes --------------------------

TEST(EntryTable, AttachLeadsEveryEntryToItsReplacementAndDetachPutsItBack) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    std::vector<std::vector<std::uint8_t>> before;
    for (const CEntry& entry : Entries()) {
        SCOPED_TRACE(entry.name);
        ASSERT_NE(::GetModuleHandleW(entry.module), nullptr);
        ASSERT_NE(ExportOf(entry), nullptr);
        EXPECT_TRUE(test_support::LeadsTo(*entry.real, ExportOf(entry)))
            << "the real-function variable does not lead to the row's function";
        EXPECT_NE(entry.replacement, nullptr);
        before.push_back(EntryBytes(entry));
    }

    CEntryAttachment attachment;
    attachment.AttachAll();
    for (std::size_t row = 0; row < Entries().size(); ++row) {
        const CEntry& entry = Entries()[row];
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(attachment.IsAttached(row));
        EXPECT_TRUE(test_support::LeadsTo(ExportOf(entry), entry.replacement))
            << "the entry does not lead to the row's replacement";
        // The real-function variable leads to a working copy now, not back into the entry.
        EXPECT_NE(*entry.real, ExportOf(entry));
    }

    EXPECT_TRUE(attachment.DetachAll());
    for (std::size_t row = 0; row < Entries().size(); ++row) {
        const CEntry& entry = Entries()[row];
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(attachment.IsAttached(row));
        EXPECT_EQ(EntryBytes(entry), before[row]);
        EXPECT_TRUE(test_support::LeadsTo(*entry.real, ExportOf(entry)));
    }
}

// --- the real module loaded, the settings from CTest's environment ---------------------------

constexpr char STAND_IN_NAME[] = "stand-in.example";

void* g_beneathGetHostByAddr = nullptr;
void* g_beneathGetNameInfo = nullptr;

hostent* WSAAPI stand_in_gethostbyaddr(const char*, int, int) {
    static char name[] = "stand-in.example";
    static char* aliases[] = {nullptr};
    static char address[4] = {10, 0, 0, 1};
    static char* addresses[] = {address, nullptr};
    static hostent entry = {name, aliases, AF_INET, 4, addresses};
    return &entry;
}

INT WSAAPI stand_in_getnameinfo(const sockaddr*, socklen_t, PCHAR host, DWORD hostLength, PCHAR,
                                DWORD, INT) {
    std::snprintf(host, hostLength, "%s", STAND_IN_NAME);
    return 0;
}

sockaddr_in NamedAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl((10u << 24) | 1u);
    return address;
}

// One call of each entry by a name that goes to its gate when it is gated: no literal, no
// loopback address.
void CallGetHostByName() {
    ::gethostbyname("localhost");
}
void CallGetAddrInfo() {
    PADDRINFOA result = nullptr;
    if (::getaddrinfo("localhost", nullptr, nullptr, &result) == 0 && result != nullptr) {
        ::freeaddrinfo(result);
    }
}
void CallGetAddrInfoW() {
    PADDRINFOW result = nullptr;
    if (::GetAddrInfoW(L"localhost", nullptr, nullptr, &result) == 0 && result != nullptr) {
        ::FreeAddrInfoW(result);
    }
}
void CallGetAddrInfoExW() {
    PADDRINFOEXW result = nullptr;
    if (::GetAddrInfoExW(L"localhost", nullptr, NS_ALL, nullptr, nullptr, &result, nullptr, nullptr,
                         nullptr, nullptr) == 0 &&
        result != nullptr) {
        ::FreeAddrInfoExW(result);
    }
}
void CallGetHostByAddr() {
    const sockaddr_in address = NamedAddress();
    ::gethostbyaddr(reinterpret_cast<const char*>(&address.sin_addr), 4, AF_INET);
}
void CallGetNameInfo() {
    const sockaddr_in address = NamedAddress();
    char host[NI_MAXHOST];
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                  nullptr, 0, NI_NAMEREQD);
}
void CallGetNameInfoW() {
    const sockaddr_in address = NamedAddress();
    wchar_t host[NI_MAXHOST];
    ::GetNameInfoW(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, NI_MAXHOST,
                   nullptr, 0, NI_NAMEREQD);
}

struct entry_call {
    const char* name;
    void (*call)();
};

const entry_call CALLS[] = {
    {"gethostbyname", &CallGetHostByName}, {"getaddrinfo", &CallGetAddrInfo},
    {"GetAddrInfoW", &CallGetAddrInfoW},   {"GetAddrInfoExW", &CallGetAddrInfoExW},
    {"gethostbyaddr", &CallGetHostByAddr}, {"getnameinfo", &CallGetNameInfo},
    {"GetNameInfoW", &CallGetNameInfoW},
};

const entry_call* CallOf(const CEntry& entry) {
    for (const entry_call& call : CALLS) {
        if (std::strcmp(call.name, entry.name) == 0) {
            return &call;
        }
    }
    return nullptr;
}

// The live state's index of the entry of that name, or ENTRY_COUNT.
std::uint32_t LiveEntryOf(const char* name) {
    std::uint32_t index = 0;
    while (index < live_state::ENTRY_COUNT &&
           std::strcmp(live_state::ENTRY_NAMES[index], name) != 0) {
        ++index;
    }
    return index;
}

// This process's counts of one entry, as the module publishes them: the gated lookups (every
// outcome) and the calls that never met a gate.
struct entry_counts {
    std::uint64_t gated = 0;
    std::uint64_t ungated = 0;
};

// Whether the module has made this process's live state; the counts stay 0 until then.
bool ReadCounts(std::uint32_t entry, entry_counts* counts) {
    const test_support::COwnLiveState live;
    const live_state::CStateSection* view = live.View();
    if (view == nullptr) {
        return false;
    }
    auto add = [&](const live_state::CCounterSlot& slot) {
        for (std::uint32_t outcome = 0; outcome < live_state::OUTCOME_COUNT; ++outcome) {
            counts->gated += live_state::LoadCounter(slot.counters[entry][outcome]);
        }
        counts->ungated += live_state::LoadCounter(slot.counters[entry][live_state::UNGATED]);
    };
    add(view->totals);
    for (const live_state::CCounterSlot& slot : view->slots) {
        add(slot);
    }
    return true;
}

// Whether a setting that gates entries is on in these settings.
bool IsOn(const utils::CSettings& settings, utils::SettingId id) {
    switch (id) {
        case utils::SETTING_GATE_ALL:
            return settings.gateAllLookups;
        case utils::SETTING_GATE_REVERSE:
            return settings.gateReverseLookups;
        default:
            ADD_FAILURE() << "setting " << id << " gates no entry";
            return false;
    }
}

class EntriesLoaded : public ::testing::TestWithParam<CEntry> {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        s_loaded =
            test_support::InterceptBeneath("gethostbyaddr", &g_beneathGetHostByAddr,
                                           reinterpret_cast<void*>(&stand_in_gethostbyaddr)) &&
            test_support::InterceptBeneath("getnameinfo", &g_beneathGetNameInfo,
                                           reinterpret_cast<void*>(&stand_in_getnameinfo));
        s_module = test_support::LoadModule(DNSGATE_DLL);
    }
    void SetUp() override {
        ASSERT_TRUE(s_loaded) << "the stand-ins for the name service did not go in";
        ASSERT_NE(s_module, nullptr) << "LoadLibrary failed";
    }

    static inline bool s_loaded = false;
    static inline HMODULE s_module = nullptr;
};

TEST_P(EntriesLoaded, EntryLeadsIntoTheModule) {
    const CEntry& entry = GetParam();
    const void* code = ExportOf(entry);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(test_support::ModuleOf(test_support::JumpDestination(code)), s_module);
}

TEST_P(EntriesLoaded, CallIsGatedAsTheRowsSettingSays) {
    const CEntry& entry = GetParam();
    const entry_call* call = CallOf(entry);
    ASSERT_NE(call, nullptr) << "no call of this entry is written here";
    const std::uint32_t live = LiveEntryOf(entry.name);
    ASSERT_LT(live, live_state::ENTRY_COUNT) << "the live state counts no entry of this name";
    const utils::CSettings settings = utils::CSettings::Read(utils::SystemSettingsSource());
    const bool gated = !entry.setting.has_value() || IsOn(settings, *entry.setting);

    entry_counts before;
    ReadCounts(live, &before);
    call->call();
    entry_counts after;
    ASSERT_TRUE(ReadCounts(live, &after)) << "the module published no live state";
    EXPECT_EQ(after.gated - before.gated, gated ? 1u : 0u);
    EXPECT_EQ(after.ungated - before.ungated, gated ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, EntriesLoaded,
                         ::testing::ValuesIn(Entries().begin(), Entries().end()),
                         test_support::ROW_NAME);

}  // namespace
