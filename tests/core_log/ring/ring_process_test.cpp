#include "ring_fixture.h"
#include "ring_test_lines.h"
#include "support/ProgramFolder.h"
#include "support/StartProcess.h"
#include "utils/Handle.h"
#include "utils/SehGuard.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

namespace {

using ring_test::RingFixture;

constexpr DWORD CHILD_WAIT_MS = 60000;
constexpr int WRITERS = 2;

std::wstring helper_path() {
    // The cross-architecture runs name the other build's writer.
    wchar_t given[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"DNSGATE_RING_WRITER_CHILD", given, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        return std::wstring(given, length);
    }
    return test_support::ProgramFolder() + L"ring_writer_child.exe";
}

using child = test_support::CChildProcess;

// Counts the tests of this process, so that each one names its events afresh.
int g_test_serial = 0;

// Creates a manual-reset event that nobody else holds. A name reused from an earlier test
// could still be alive, and signalled, in a writer that has not fully gone; the barrier
// would then open before anyone waited at it.
::testing::AssertionResult create_fresh_event(const std::wstring& name, utils::CHandle& event) {
    HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    const DWORD error = ::GetLastError();
    event.reset(created);
    if (!event) {
        return ::testing::AssertionFailure() << "cannot create an event, error " << error;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        return ::testing::AssertionFailure() << "an event of this name is still alive";
    }
    return ::testing::AssertionSuccess();
}

// Two writer processes that start together on a named event of the test's own.
class RingProcessTest : public RingFixture {
protected:
    void SetUp() override {
        m_serial = ++g_test_serial;
        m_start_name = L"Local\\dnsgate-ring-test-start-" +
                       std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(m_serial);
        ASSERT_TRUE(create_fresh_event(m_start_name, m_start));
        for (int w = 0; w < WRITERS; ++w) {
            const std::wstring name = m_start_name + L"-ready-" + std::to_wstring(w);
            m_ready.emplace_back();
            ASSERT_TRUE(create_fresh_event(name, m_ready.back()));
        }
    }

    void spawn(const std::wstring& mode, int writer, int count, const std::wstring& extra = L"") {
        std::wstring command = L"\"" + helper_path() + L"\" " + mode + L" " +
                               std::to_wstring(writer) + L" " + std::to_wstring(count) + L" " +
                               m_start_name;
        if (!extra.empty()) {
            command += L" \"" + extra + L"\"";
        }
        test_support::CChildProcess started;
        ASSERT_TRUE(started.Start(command))
            << "cannot start the writer, error " << ::GetLastError();
        m_children.push_back(std::move(started));
    }

    // Lets the writers go once each of them waits for it, so that they really run together.
    void start() {
        HANDLE ready[WRITERS];
        for (std::size_t i = 0; i < m_ready.size(); ++i) {
            ready[i] = m_ready[i].get();
        }
        ASSERT_EQ(::WaitForMultipleObjects(static_cast<DWORD>(m_ready.size()), ready, TRUE,
                                           CHILD_WAIT_MS),
                  WAIT_OBJECT_0)
            << "the writers did not get ready";
        ::SetEvent(m_start.get());
    }

    bool all_exited(DWORD timeout_ms) const {
        HANDLE handles[WRITERS];
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            handles[i] = m_children[i].Handle();
        }
        return ::WaitForMultipleObjects(static_cast<DWORD>(m_children.size()), handles, TRUE,
                                        timeout_ms) == WAIT_OBJECT_0;
    }

    void expect_clean_exits() const {
        for (const child& c : m_children) {
            DWORD code = 99;
            ::GetExitCodeProcess(c.Handle(), &code);
            EXPECT_EQ(code, 0u) << "writer " << c.Pid();
        }
    }

    void TearDown() override {
        for (child& c : m_children) {
            if (::WaitForSingleObject(c.Handle(), 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(c.Handle(), 1);
                ::WaitForSingleObject(c.Handle(), 5000);
            }
        }
        RingFixture::TearDown();
    }

    int m_serial = 0;
    std::wstring m_start_name;
    utils::CHandle m_start;
    std::vector<utils::CHandle> m_ready;
    std::vector<child> m_children;
};

TEST_F(RingProcessTest, EveryLineOfTwoWritersDecryptsIntact) {
    constexpr int LINES = 300;
    create(1024 * 1024);
    for (int w = 0; w < WRITERS; ++w) {
        spawn(L"write", w, LINES);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(all_exited(CHILD_WAIT_MS));
    expect_clean_exits();

    std::vector<std::string> lines;
    m_reader.drain(lines);
    std::multiset<std::string> expected;
    for (int w = 0; w < WRITERS; ++w) {
        for (int n = 0; n < LINES; ++n) {
            expected.insert(ring_test::numbered_line(m_children[w].Pid(), w, n));
        }
    }
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(std::multiset<std::string>(lines.begin(), lines.end()) == expected);
    EXPECT_FALSE(m_reader.wait_for_wrap(0));
    expect_guards();
}

TEST_F(RingProcessTest, ClaimsOfTwoProcessesNeverOverlap) {
    constexpr int CLAIMS = 20000;
    // Room for every claim (at most 64 bytes each), so that all of them fall in one pass.
    create(WRITERS * CLAIMS * 64 + 64);
    // The writers' progress board: one count of claims made per writer. Each writer keeps
    // within a few claims of the other, so that a writer the scheduler lets run first cannot
    // finish alone before the other has begun.
    const std::wstring progress_name = m_start_name + L"-progress";
    utils::CHandle progress(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                 WRITERS * sizeof(LONG), progress_name.c_str()));
    const DWORD progress_error = ::GetLastError();
    ASSERT_TRUE(progress) << "cannot create the progress board, error " << progress_error;
    ASSERT_NE(progress_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << "a progress board of this name is still alive";
    std::vector<std::wstring> outputs;
    for (int w = 0; w < WRITERS; ++w) {
        wchar_t dir[MAX_PATH];
        ::GetTempPathW(MAX_PATH, dir);
        outputs.push_back(std::wstring(dir) + L"dnsgate-ring-claims-" +
                          std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(m_serial) + L"-" + std::to_wstring(w) + L".txt");
        spawn(L"claim", w, CLAIMS, outputs.back());
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(all_exited(CHILD_WAIT_MS));
    expect_clean_exits();

    struct claim {
        std::uint32_t start, size;
        int writer;
        bool operator<(const claim& other) const { return start < other.start; }
    };
    std::vector<claim> claims;
    for (int w = 0; w < WRITERS; ++w) {
        const std::wstring& path = outputs[w];
        FILE* in = ::_wfopen(path.c_str(), L"r");
        ASSERT_NE(in, nullptr);
        unsigned long start = 0, size = 0;
        while (std::fscanf(in, "%lu %lu", &start, &size) == 2) {
            claims.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size), w});
        }
        std::fclose(in);
        ::DeleteFileW(path.c_str());
    }
    ASSERT_EQ(claims.size(), static_cast<std::size_t>(WRITERS * CLAIMS));
    // One pass: sorted by start, each claim begins exactly where the one before it ends.
    std::sort(claims.begin(), claims.end());
    std::uint32_t next = 0;
    int switches = 0;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        ASSERT_EQ(claims[i].start, next) << "a gap or an overlap at " << claims[i].start;
        next = claims[i].start + claims[i].size;
        switches += i > 0 && claims[i].writer != claims[i - 1].writer ? 1 : 0;
    }
    // Without interleaved claims the run would show nothing about concurrent claiming.
    EXPECT_GT(switches, 1) << "the two writers never claimed at the same time";
    EXPECT_EQ(static_cast<std::uint32_t>(m_reader.header()->write_offset), next);
}

TEST_F(RingProcessTest, EveryWrapInASmallAreaSetsTheEvent) {
    constexpr int LINES = 1500;
    create(16 * 1024);
    for (int w = 0; w < WRITERS; ++w) {
        spawn(L"write", w, LINES);
    }
    ASSERT_NO_FATAL_FAILURE(start());

    // The offset going back is a wrap that a writer has claimed; its signal follows once
    // the record is written.
    int wraps = 0;
    std::uint32_t last = 0;
    const DWORD deadline = ::GetTickCount() + CHILD_WAIT_MS;
    bool done = false;
    while (!done && static_cast<LONG>(deadline - ::GetTickCount()) > 0) {
        done = all_exited(0);
        const auto now = static_cast<std::uint32_t>(m_reader.header()->write_offset);
        if (now < last) {
            ++wraps;
            ASSERT_TRUE(m_reader.wait_for_wrap(5000)) << "wrap " << wraps << " set no event";
        }
        last = now;
        ::Sleep(0);
    }
    ASSERT_TRUE(done);
    expect_clean_exits();
    EXPECT_GT(wraps, 2) << "the writers should have gone round the area several times";
    expect_guards();
}

// A hostile viewer: the ring's section made over a file that is then cut to nothing, so that
// every page of a view faults when it is touched (an access violation, not an in-page error,
// under Wine). Hosts that log meanwhile must carry on.
class RingProcessHostileSection : public RingProcessTest {
protected:
    void TearDown() override {
        RingProcessTest::TearDown();
        m_section.reset();
        m_file.reset();
        if (!m_path.empty()) {
            ::DeleteFileW(m_path.c_str());
        }
    }

    // The section over a file of its own, with a valid header behind it until the cut.
    ::testing::AssertionResult make_truncated_section() {
        wchar_t dir[MAX_PATH];
        ::GetTempPathW(MAX_PATH, dir);
        m_path = std::wstring(dir) + L"dnsgate-ring-hostile-" +
                 std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(m_serial) +
                 L".bin";
        m_file.reset(::CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                                   nullptr));
        if (!m_file) {
            return ::testing::AssertionFailure()
                   << "cannot create the file, error " << ::GetLastError();
        }
        constexpr DWORD SIZE = core_log::LOG_RING_HEADER_SIZE + 64 * 1024;
        m_section.reset(::CreateFileMappingW(m_file.get(), nullptr, PAGE_READWRITE, 0, SIZE,
                                             core_log::LOG_RING_SECTION_NAME));
        const DWORD error = ::GetLastError();
        if (!m_section || error == ERROR_ALREADY_EXISTS) {
            return ::testing::AssertionFailure()
                   << "cannot make the ring's section, error " << error;
        }
        {
            utils::CMappedView view(
                ::MapViewOfFile(m_section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
            if (!view) {
                return ::testing::AssertionFailure() << "cannot map, error " << ::GetLastError();
            }
            auto* header = static_cast<core_log::log_ring_header*>(view.get());
            header->capacity = 64 * 1024;
            header->filter[0] = '*';
            header->filter[1] = '_';
            header->filter[2] = '*';
        }
        // Windows, and Wine's own calls, refuse to shorten a file that has a section
        // (ERROR_USER_MAPPED_FILE); the Unix side under Wine does not ask.
        return cut_from_unix_side();
    }

    ::testing::AssertionResult cut_from_unix_side() {
        using to_unix_fn = char*(CDECL*)(const wchar_t*);
        // Through void*: a FARPROC does not convert to another function type directly.
        auto to_unix = reinterpret_cast<to_unix_fn>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        char* unix_path = to_unix(m_path.c_str());
        if (unix_path == nullptr) {
            return ::testing::AssertionFailure() << "no Unix name for the file";
        }
        std::wstring command = L"/usr/bin/truncate -s 0 \"";
        for (const char* c = unix_path; *c != '\0'; ++c) {
            command += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        }
        command += L"\"";
        ::HeapFree(::GetProcessHeap(), 0, unix_path);
        test_support::SChildStart how;
        how.application = L"Z:\\usr\\bin\\truncate";
        if (!test_support::CChildProcess().Start(command, how)) {
            return ::testing::AssertionFailure()
                   << "cannot start truncate, error " << ::GetLastError();
        }
        // Wine hands out no handle to wait on for a Unix program: watch the file instead.
        const DWORD begun = ::GetTickCount();
        LARGE_INTEGER size{};
        while (::GetFileSizeEx(m_file.get(), &size) && size.QuadPart != 0) {
            if (::GetTickCount() - begun > CHILD_WAIT_MS) {
                return ::testing::AssertionFailure() << "the file was not cut";
            }
            ::Sleep(10);
        }
        return ::testing::AssertionSuccess();
    }

    std::wstring m_path;
    utils::CFileHandle m_file;
    utils::CHandle m_section;
};

TEST_F(RingProcessHostileSection, HostsThatLogThroughACutSectionCarryOn) {
    if (::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") ==
        nullptr) {
        GTEST_SKIP() << "only Wine lets a file with a section be cut short; on Windows the "
                        "reserved-section test stands for it";
    }
    ASSERT_TRUE(make_truncated_section());
    // A view of the cut section really faults: otherwise this shows nothing.
    {
        utils::CMappedView view(::MapViewOfFile(m_section.get(), FILE_MAP_READ, 0, 0, 0));
        ASSERT_TRUE(view);
        volatile const std::uint32_t* paused =
            &static_cast<core_log::log_ring_header*>(view.get())->paused;
        auto read = [&] { static_cast<void>(*paused); };
        const utils::CMemoryRange range{view.get(), core_log::LOG_RING_HEADER_SIZE};
        DWORD code = 0;
        ASSERT_FALSE(utils::Guarded(read, utils::AcceptMappedViewFault, &range, &code))
            << "the cut section's header can still be read";
    }
    constexpr int LINES = 50;
    for (int w = 0; w < WRITERS; ++w) {
        spawn(L"log", w, LINES);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(all_exited(CHILD_WAIT_MS));
    expect_clean_exits();
}

TEST(RingOpen, SectionWithoutCommittedPagesIsRefused) {
    // Reserved only: touching any page of a view faults, so the writer must not use it.
    utils::CHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                                PAGE_READWRITE | SEC_RESERVE, 0, 1024 * 1024,
                                                core_log::LOG_RING_SECTION_NAME));
    ASSERT_TRUE(section) << "error " << ::GetLastError();
    ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    core_log::log_shared_ring ring;
    EXPECT_EQ(ring.open(), 0);
    EXPECT_FALSE(ring.is_accepting());
    char line[32] = "(1) a line";
    ring.write("DnsGate", "FailLevel", line, 10);
}

}  // namespace
