// The live state of a real protected process as dnsgate-stat shows it from outside: this test
// program is the host (the real dnsgate.dll loaded into it), counts what its own lookups got,
// and compares that with the tool's jsonl. The slow name service is this program's own
// interception of ws2_32 beneath the module's: "slowfail.invalid" fails with "host not found"
// after more than five seconds, every other name is looked up as "localhost"; gethostbyaddr of
// an address in 198.51.100.0/24 fails the same way, of any other address it answers with
// localhost's entry.
//
// The tool is DNSGATE_STAT, or the program that DNSGATE_STAT_TOOL names (the other width's).

#include <winsock2.h>
#include <windows.h>

#include <sddl.h>
#include <ws2tcpip.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/ModuleHost.h"
#include "support/StartProcess.h"
#include "support/WaitUntil.h"
#include "utils/Handle.h"

namespace {

using ghbn_fn = hostent*(WSAAPI*)(const char*);
using ghba_fn = hostent*(WSAAPI*)(const char*, int, int);
using test_support::WaitUntil;

constexpr DWORD SLOW_FAIL_MS = 5300;
// What the gate never sets on a refusal: still there afterwards, the lookup was refused.
constexpr DWORD SENTINEL_ERROR = 0x5E771E;
// The section's one entry allows these to its owner.
constexpr DWORD READER_ACCESS = SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL;

void* g_inner_real = nullptr;
void* g_inner_real_by_addr = nullptr;

hostent* WSAAPI inner_hook(const char* name) {
    if (name != nullptr && std::strcmp(name, "slowfail.invalid") == 0) {
        ::Sleep(SLOW_FAIL_MS);
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)("localhost");
}

hostent* WSAAPI inner_hook_by_addr(const char* address, int length, int type) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(address);
    if (address != nullptr && length == 4 && type == AF_INET && bytes[0] == 198 && bytes[1] == 51 &&
        bytes[2] == 100) {
        ::Sleep(SLOW_FAIL_MS);
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)("localhost");
}

bool install_inner_hook() {
    return test_support::InterceptBeneath("gethostbyname", &g_inner_real,
                                          reinterpret_cast<void*>(&inner_hook)) &&
           test_support::InterceptBeneath("gethostbyaddr", &g_inner_real_by_addr,
                                          reinterpret_cast<void*>(&inner_hook_by_addr));
}

// What this host's lookups got, as it sees them itself.
struct host_tally {
    int answered = 0;
    int failed_slowly = 0;
    int refused = 0;
    int other = 0;
};
host_tally g_tally;

void lookup(const char* name) {
    ::SetLastError(SENTINEL_ERROR);
    const DWORD start = ::GetTickCount();
    hostent* result = ::gethostbyname(name);
    const DWORD error = ::GetLastError();
    const DWORD ms = ::GetTickCount() - start;
    if (result != nullptr) {
        ++g_tally.answered;
    } else if (error == SENTINEL_ERROR) {
        ++g_tally.refused;
    } else if (error == WSAHOST_NOT_FOUND && ms > 5000) {
        ++g_tally.failed_slowly;
    } else {
        ++g_tally.other;
    }
}

std::wstring stat_tool() {
    wchar_t named[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"DNSGATE_STAT_TOOL", named, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        return named;
    }
    return test_support::HostPath(DNSGATE_STAT);
}

struct run_result {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
};

// Runs the command line to its end and collects its standard output.
run_result run(const std::wstring& command) {
    run_result result;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
        return result;
    }
    utils::CHandle read_end(read_raw);
    utils::CHandle write_end(write_raw);
    ::SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
    test_support::SChildStart how;
    how.standardHandles = true;
    how.output = write_raw;
    how.error = ::GetStdHandle(STD_ERROR_HANDLE);
    test_support::CChildProcess process;
    if (!process.Start(command, how)) {
        return result;
    }
    write_end.reset();
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_raw, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        result.out.append(buffer, got);
    }
    result.exit_code = process.Wait(30000);
    // Lines as the tool means them: its console output ends each with a carriage return too.
    result.out.erase(std::remove(result.out.begin(), result.out.end(), '\r'), result.out.end());
    return result;
}

run_result stat(const std::wstring& arguments) {
    return run(L"\"" + stat_tool() + L"\" " + arguments);
}

// The jsonl line of one process, or empty.
std::string line_of(const std::string& jsonl, DWORD pid) {
    const std::string key = "{\"pid\":" + std::to_string(pid) + ",";
    const size_t at = jsonl.find(key);
    if (at == std::string::npos) {
        return {};
    }
    return jsonl.substr(at, jsonl.find('\n', at) - at);
}

// The number after "key": at the top level of a line (the first occurrence: top-level keys
// come before the nested entries).
long long number_of(const std::string& line, const char* key) {
    const std::string pattern = std::string("\"") + key + "\":";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
        return -1;
    }
    return std::atoll(line.c_str() + at + pattern.size());
}

std::string string_of(const std::string& line, const char* key) {
    const std::string pattern = std::string("\"") + key + "\":\"";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + pattern.size();
    return line.substr(start, line.find('"', start) - start);
}

// The object of one entry in a jsonl line, from its key to its closing brace.
std::string entry_of(const std::string& line, const char* entry) {
    const std::string key = std::string("\"") + entry + "\":{";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return {};
    }
    return line.substr(at, line.find('}', at) - at + 1);
}

std::wstring section_name(DWORD pid) {
    return L"Local\\dnsgate.state." + std::to_wstring(pid);
}

// A child program that runs until it is ended.
struct child {
    test_support::CChildProcess process;

    bool start(const std::wstring& command) {
        test_support::SChildStart how;
        how.creationFlags = CREATE_NO_WINDOW;
        return process.Start(command, how);
    }
    DWORD pid() const { return process.Pid(); }
    ~child() { process.End(0, 10000); }
};

// The DLL is loaded once per process, over this program's own slow name service.
class LiveStateProcessBase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!s_loaded) {
            s_loaded = true;
            WSADATA data;
            ::WSAStartup(MAKEWORD(2, 2), &data);
            s_inner = install_inner_hook();
            s_module = test_support::LoadModule(DNSGATE_DLL);
        }
        ASSERT_TRUE(s_inner);
        ASSERT_NE(s_module, nullptr);
    }

    static inline bool s_loaded = false;
    static inline bool s_inner = false;
    static inline HMODULE s_module = nullptr;
};

class LiveStateProcess : public LiveStateProcessBase {
protected:
    // The tool's line for this host, after checking that it shows what the host counted.
    static std::string ExpectCountsMatch() {
        const run_result shown =
            stat(L"--format jsonl --pid " + std::to_wstring(::GetCurrentProcessId()));
        EXPECT_EQ(shown.exit_code, 0u) << shown.out;
        const std::string line = line_of(shown.out, ::GetCurrentProcessId());
        EXPECT_FALSE(line.empty()) << shown.out;
        const int total =
            g_tally.answered + g_tally.failed_slowly + g_tally.refused + g_tally.other;
        EXPECT_EQ(g_tally.other, 0);
        EXPECT_EQ(number_of(line, "lookups"), total) << line;
        EXPECT_EQ(number_of(line, "answered"), g_tally.answered) << line;
        EXPECT_EQ(number_of(line, "slow_failures"), g_tally.failed_slowly) << line;
        EXPECT_EQ(number_of(line, "passed"), g_tally.answered + g_tally.failed_slowly) << line;
        EXPECT_EQ(number_of(line, "refused"), g_tally.refused) << line;
        EXPECT_EQ(number_of(line, "in_flight"), 0) << line;
        EXPECT_EQ(number_of(line, "width"), static_cast<long long>(sizeof(void*) * 8)) << line;
        // The test sets DNSGATE_LIVE_STATE=1 for this program.
        EXPECT_NE(line.find("\"live_state\":\"environment\""), std::string::npos) << line;
        return line;
    }
};

TEST_F(LiveStateProcess, ASectionOfItsOwnWithAnOwnerReadOnlyDacl) {
    lookup("localhost");
    utils::CHandle section(
        ::OpenFileMappingW(READ_CONTROL, FALSE, section_name(::GetCurrentProcessId()).c_str()));
    ASSERT_TRUE(section) << ::GetLastError();

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(section.get(), SE_KERNEL_OBJECT,
                                DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, READER_ACCESS);
    // The second for OWNER RIGHTS (S-1-3-4), the same reading access: the owner's implicit
    // WRITE_DAC is gone.
    void* ownerAce = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 1, &ownerAce));
    const auto* ownerRights = static_cast<const ACCESS_ALLOWED_ACE*>(ownerAce);
    EXPECT_EQ(ownerRights->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ownerRights->Mask, READER_ACCESS);
    PSID ownerRightsSid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-3-4", &ownerRightsSid));
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ownerRights->SidStart), ownerRightsSid));
    ::LocalFree(ownerRightsSid);

    // The one entry is for the process's user.
    utils::CHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
    BYTE user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    ASSERT_TRUE(
        ::GetTokenInformation(token.get(), TokenUser, user_buffer, sizeof(user_buffer), &size));
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user));

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL must not take inherited entries";
    ::LocalFree(descriptor);

    // A reader maps it for reading; the name gives nobody, not even its owner, a handle that
    // writes.
    utils::CHandle reader(
        ::OpenFileMappingW(FILE_MAP_READ, FALSE, section_name(::GetCurrentProcessId()).c_str()));
    EXPECT_TRUE(reader);
    utils::CHandle writer(
        ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, section_name(::GetCurrentProcessId()).c_str()));
    EXPECT_FALSE(writer);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The owner's rights on the section are the OWNER RIGHTS entry's: an open that asks to
// rewrite the DACL is refused. Where the platform does not honour that entry (Wine 8 grants
// the open), the check skips and says so.
TEST_F(LiveStateProcess, AnOpenToRewriteItsDaclIsRefused) {
    lookup("localhost");
    utils::CHandle opened(
        ::OpenFileMappingW(WRITE_DAC, FALSE, section_name(::GetCurrentProcessId()).c_str()));
    const DWORD error = ::GetLastError();
    if (opened) {
        GTEST_SKIP() << "this platform grants a WRITE_DAC open of the section to its owner "
                        "despite the OWNER RIGHTS entry";
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(LiveStateProcess, TwoHostsAndAPlantedGarbageSectionAreListed) {
    lookup("localhost");
    // A second protected host, and a third process whose section somebody else planted.
    const std::wstring lookup_exe = test_support::HostPath(LOOKUP_EXE);
    child second;
    ASSERT_TRUE(second.start(L"\"" + lookup_exe + L"\" --gate \"" +
                             test_support::HostPath(DNSGATE_DLL) +
                             L"\" --duration 60 --every 200 --quiet localhost"));
    child third;
    ASSERT_TRUE(
        third.start(L"\"" + lookup_exe + L"\" --duration 60 --every 1000 --quiet localhost"));
    utils::CHandle planted(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                65536, section_name(third.pid()).c_str()));
    ASSERT_TRUE(planted);
    utils::CMappedView garbage(::MapViewOfFile(planted.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(garbage);
    std::memset(garbage.get(), 0xA5, 65536);
    // Believable at its start, so that only a later check finds it out.
    static_cast<DWORD*>(garbage.get())[0] = 1;

    // A section is listed from the moment it is made, as unreadable until its owner has
    // filled it in (its format version, written last, still 0): wait for the filled one.
    run_result listed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            listed = stat(L"--format jsonl");
            return line_of(listed.out, second.pid()).find("\"program\":") != std::string::npos;
        },
        20000))
        << listed.out;
    EXPECT_EQ(listed.exit_code, 0u);
    EXPECT_FALSE(line_of(listed.out, ::GetCurrentProcessId()).empty()) << listed.out;
    EXPECT_EQ(string_of(line_of(listed.out, second.pid()), "program"),
              "lookup" + std::string(sizeof(void*) == 8 ? "64" : "") + ".exe");
    EXPECT_FALSE(string_of(line_of(listed.out, third.pid()), "unreadable").empty()) << listed.out;

    const run_result text = stat(L"");
    EXPECT_EQ(text.exit_code, 0u);
    EXPECT_NE(text.out.find(std::to_string(third.pid()) + "  unreadable:"), std::string::npos)
        << text.out;

    // Asked for alone: unreadable, and a process that is not protected.
    EXPECT_EQ(stat(L"--pid " + std::to_wstring(third.pid())).exit_code, 4u);
    EXPECT_EQ(stat(L"--pid 4").exit_code, 3u);
    // The host goes on as before.
    ExpectCountsMatch();
}

// Last: it leaves the process in a streak for a while.
TEST_F(LiveStateProcess, ZCountsMatchTheHostsOwnThroughAStreak) {
    lookup("localhost");
    lookup("localhost");
    ExpectCountsMatch();

    lookup("slowfail.invalid");
    ASSERT_EQ(g_tally.failed_slowly, 1);
    const DWORD failed_at = ::GetTickCount();
    for (int i = 0; i < 5; ++i) {
        lookup("localhost");
    }
    ASSERT_EQ(g_tally.refused, 5);
    std::string line = ExpectCountsMatch();
    EXPECT_EQ(string_of(line, "state"), "refusing") << line;
    EXPECT_EQ(number_of(line, "fail_level"), 1) << line;

    // After the window (16 s at level 1) the next lookup probes and succeeds.
    const DWORD since = ::GetTickCount() - failed_at;
    ASSERT_LT(since, 16000u);
    ::Sleep(16500 - since);
    lookup("localhost");
    ASSERT_EQ(g_tally.refused, 5) << "the lookup after the window was refused";
    line = ExpectCountsMatch();
    EXPECT_EQ(string_of(line, "state"), "normal") << line;
    EXPECT_EQ(number_of(line, "probes"), 1) << line;
}

}  // namespace

namespace {

// Each in a process of its own, with the DLL loaded as above, after the setting or the name
// was taken away from it.
class LiveStateWithheld : public LiveStateProcessBase {};

// DNSGATE_LIVE_STATE=0 in this process's environment.
TEST_F(LiveStateWithheld, OffPublishesNothingAndLookupsGoOn) {
    lookup("localhost");
    EXPECT_EQ(g_tally.answered, 1);
    utils::CHandle section(
        ::OpenFileMappingW(FILE_MAP_READ, FALSE, section_name(::GetCurrentProcessId()).c_str()));
    EXPECT_FALSE(section);
    EXPECT_EQ(stat(L"--pid " + std::to_wstring(::GetCurrentProcessId())).exit_code, 3u);
}

// Somebody made this process's section first, before its first lookup.
TEST_F(LiveStateWithheld, ANameTakenFirstIsNeverWrittenAndLookupsGoOn) {
    utils::CHandle planted(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                65536,
                                                section_name(::GetCurrentProcessId()).c_str()));
    ASSERT_TRUE(planted);
    utils::CMappedView view(::MapViewOfFile(planted.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    std::memset(view.get(), 0x5A, 65536);
    lookup("localhost");
    lookup("localhost");
    EXPECT_EQ(g_tally.answered, 2);
    const auto* bytes = static_cast<const unsigned char*>(view.get());
    for (int i = 0; i < 65536; ++i) {
        if (bytes[i] != 0x5A) {
            ADD_FAILURE() << "the gate wrote into a section it did not make, at byte " << i;
            break;
        }
    }
    EXPECT_EQ(stat(L"--pid " + std::to_wstring(::GetCurrentProcessId())).exit_code, 4u);
}

}  // namespace

namespace {

// What each reverse call of this host got.
enum class reverse_outcome { answered, failed_slowly, refused, other };

sockaddr_in ipv4(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

reverse_outcome lookup_address(const char* text) {
    const sockaddr_in address = ipv4(text);
    ::SetLastError(SENTINEL_ERROR);
    const DWORD start = ::GetTickCount();
    hostent* result = ::gethostbyaddr(reinterpret_cast<const char*>(&address.sin_addr), 4, AF_INET);
    const DWORD error = ::GetLastError();
    const DWORD ms = ::GetTickCount() - start;
    if (result != nullptr) {
        return reverse_outcome::answered;
    }
    if (error == SENTINEL_ERROR && ms < 2000) {
        return reverse_outcome::refused;
    }
    if (error == WSAHOST_NOT_FOUND && ms > 5000) {
        return reverse_outcome::failed_slowly;
    }
    return reverse_outcome::other;
}

// DNSGATE_GATE_REVERSE=1 in this process's environment.
class LiveStateReverse : public LiveStateProcessBase {};

TEST_F(LiveStateReverse, TheReverseStreakIsShownRefusingWhileTheForwardGateStaysNormal) {
    EXPECT_EQ(lookup_address("192.0.2.7"), reverse_outcome::answered);
    EXPECT_EQ(lookup_address("198.51.100.7"), reverse_outcome::failed_slowly);
    const DWORD failed_at = ::GetTickCount();
    // Inside the reverse gate's window: every reverse entry refused at once, none of them
    // reaching the name service.
    EXPECT_EQ(lookup_address("198.51.100.8"), reverse_outcome::refused);
    EXPECT_EQ(lookup_address("198.51.100.8"), reverse_outcome::refused);
    sockaddr_in numeric = ipv4("198.51.100.9");
    char host[NI_MAXHOST] = {};
    EXPECT_EQ(::getnameinfo(reinterpret_cast<sockaddr*>(&numeric), sizeof(numeric), host,
                            sizeof(host), nullptr, 0, 0),
              0);
    EXPECT_STREQ(host, "198.51.100.9");
    sockaddr_in required = ipv4("198.51.100.10");
    EXPECT_EQ(::getnameinfo(reinterpret_cast<sockaddr*>(&required), sizeof(required), host,
                            sizeof(host), nullptr, 0, NI_NAMEREQD),
              WSATRY_AGAIN);
    wchar_t wide_host[NI_MAXHOST] = {};
    sockaddr_in wide = ipv4("198.51.100.11");
    EXPECT_EQ(::GetNameInfoW(reinterpret_cast<sockaddr*>(&wide), sizeof(wide), wide_host,
                             NI_MAXHOST, nullptr, 0, NI_NAMEREQD),
              WSATRY_AGAIN);
    // A forward lookup meanwhile: answered, its gate untouched.
    lookup("localhost");
    ASSERT_EQ(g_tally.answered, 1);
    ASSERT_LT(::GetTickCount() - failed_at, 10000u) << "the reverse window may be over";

    const run_result shown =
        stat(L"--format jsonl --pid " + std::to_wstring(::GetCurrentProcessId()));
    ASSERT_EQ(shown.exit_code, 0u) << shown.out;
    const std::string line = line_of(shown.out, ::GetCurrentProcessId());
    ASSERT_FALSE(line.empty()) << shown.out;
    EXPECT_EQ(string_of(line, "state"), "normal") << line;
    EXPECT_EQ(number_of(line, "fail_level"), 0) << line;
    EXPECT_NE(line.find("\"reverse\":{\"state\":\"refusing\",\"fail_level\":1}"), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"gate_reverse\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"gate_reverse\":\"environment\""), std::string::npos) << line;
    EXPECT_EQ(number_of(line, "lookups"), 8) << line;
    EXPECT_EQ(number_of(line, "refused"), 5) << line;
    EXPECT_EQ(number_of(line, "slow_failures"), 1) << line;
    EXPECT_EQ(number_of(line, "in_flight"), 0) << line;

    // Each reverse entry in its own row, by outcome.
    struct entry_row {
        const char* entry;
        long long answered;
        long long failed_slowly;
        long long refused_at_once;
    };
    const entry_row rows[] = {
        {"gethostbyname", 1, 0, 0},
        {"gethostbyaddr", 1, 1, 2},
        {"getnameinfo", 0, 0, 2},
        {"GetNameInfoW", 0, 0, 1},
    };
    for (const entry_row& row : rows) {
        const std::string entry = entry_of(line, row.entry);
        SCOPED_TRACE(row.entry);
        EXPECT_EQ(number_of(entry, "answered"), row.answered) << entry;
        EXPECT_EQ(number_of(entry, "failed_slowly"), row.failed_slowly) << entry;
        EXPECT_EQ(number_of(entry, "refused_at_once"), row.refused_at_once) << entry;
        EXPECT_EQ(number_of(entry, "refused_shared"), 0) << entry;
    }

    const run_result text = stat(L"--pid " + std::to_wstring(::GetCurrentProcessId()));
    EXPECT_EQ(text.exit_code, 0u);
    EXPECT_NE(text.out.find("\n  state: normal, fail level 0, shared: false\n  reverse state: "
                            "refusing since "),
              std::string::npos)
        << text.out;
}

// DNSGATE_SHARE_STREAK=1 in this process's environment, which the second host inherits.
class LiveStateShared : public LiveStateProcessBase {};

TEST_F(LiveStateShared, ASecondProcessRefusedByTheSessionsStreakShowsItSharedWithItsRefusals) {
    // A streak that an interrupted earlier run left in the session ends at its probe.
    ASSERT_TRUE(WaitUntil(
        [] {
            lookup("localhost");
            return g_tally.answered > 0;
        },
        60000));
    lookup("slowfail.invalid");
    ASSERT_EQ(g_tally.failed_slowly, 1);
    const DWORD failed_at = ::GetTickCount();

    // A second protected process, which has never seen a failure of its own.
    child second;
    ASSERT_TRUE(second.start(L"\"" + test_support::HostPath(LOOKUP_EXE) + L"\" --gate \"" +
                             test_support::HostPath(DNSGATE_DLL) +
                             L"\" --duration 60 --every 250 --quiet localhost"));
    std::string line;
    ASSERT_TRUE(WaitUntil(
        [&] {
            line = line_of(stat(L"--format jsonl --pid " + std::to_wstring(second.pid())).out,
                           second.pid());
            return number_of(line, "refused") >= 3;
        },
        10000))
        << line;
    ASSERT_LT(::GetTickCount() - failed_at, 15000u) << "the shared window may be over";
    EXPECT_EQ(string_of(line, "state"), "refusing") << line;
    EXPECT_EQ(number_of(line, "fail_level"), 1) << line;
    EXPECT_NE(line.find("\"shared\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"share_streak\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"share_streak\":\"environment\""), std::string::npos) << line;
    EXPECT_EQ(number_of(line, "slow_failures"), 0) << line;
    EXPECT_EQ(number_of(line, "passed"), 0) << line;
    // Every one of its refusals was the shared streak's.
    EXPECT_EQ(number_of(line, "refused_shared"), number_of(line, "refused")) << line;
    EXPECT_EQ(number_of(entry_of(line, "gethostbyname"), "refused_shared"),
              number_of(line, "refused"))
        << line;

    // This host, whose slow failure it was: the shared streak too, no refusal.
    const std::string own =
        line_of(stat(L"--format jsonl --pid " + std::to_wstring(::GetCurrentProcessId())).out,
                ::GetCurrentProcessId());
    EXPECT_NE(own.find("\"shared\":true,\"refused_shared\":0,"), std::string::npos) << own;
    EXPECT_EQ(string_of(own, "state"), "streak") << own;

    const run_result text = stat(L"--pid " + std::to_wstring(second.pid()));
    EXPECT_NE(text.out.find(", shared: true\n"), std::string::npos) << text.out;

    // At the window's end (16 s at level 1) the second one probes and ends the streak for the
    // session, which leaves it clean for later runs.
    ASSERT_TRUE(WaitUntil(
        [&] {
            line = line_of(stat(L"--format jsonl --pid " + std::to_wstring(second.pid())).out,
                           second.pid());
            return string_of(line, "state") == "normal";
        },
        30000))
        << line;
    EXPECT_EQ(number_of(line, "probes"), 1) << line;
    EXPECT_NE(line.find("\"shared\":true"), std::string::npos) << line;
    lookup("localhost");
    EXPECT_EQ(g_tally.refused, 0);
}

}  // namespace
