// The live state of a real protected process as dnsgate-stat shows it from outside: this test
// program is the host (the real dnsgate.dll loaded into it), counts what its own lookups got,
// and compares that with the tool's jsonl. The slow name service is this program's own
// interception of ws2_32 beneath the module's: "slowfail.invalid" fails with "host not found"
// after more than five seconds, every other name is looked up as "localhost".
//
// The tool is DNSGATE_STAT, or the program that DNSGATE_STAT_TOOL names (the other width's).

#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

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
using test_support::WaitUntil;

constexpr DWORD SLOW_FAIL_MS = 5300;
// What the gate never sets on a refusal: still there afterwards, the lookup was refused.
constexpr DWORD SENTINEL_ERROR = 0x5E771E;
// The section's one entry allows these to its owner.
constexpr DWORD READER_ACCESS = SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL;

void* g_inner_real = nullptr;

hostent* WSAAPI inner_hook(const char* name) {
    if (name != nullptr && std::strcmp(name, "slowfail.invalid") == 0) {
        ::Sleep(SLOW_FAIL_MS);
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)("localhost");
}

bool install_inner_hook() {
    return test_support::InterceptBeneath("gethostbyname", &g_inner_real,
                                          reinterpret_cast<void*>(&inner_hook));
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
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, READER_ACCESS);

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
