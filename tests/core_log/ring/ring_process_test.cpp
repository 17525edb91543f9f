#include "ring_fixture.h"
#include "ring_test_lines.h"
#include "support/ProgramFolder.h"
#include "utils/Handle.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

namespace {

using ring_test::RingFixture;

constexpr DWORD CHILD_WAIT_MS = 60000;
constexpr int WRITERS = 2;

std::wstring helper_path() {
    return test_support::ProgramFolder() + L"ring_writer_child.exe";
}

struct child {
    utils::CHandle process;
    DWORD pid = 0;
};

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
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &info))
            << "cannot start the writer, error " << ::GetLastError();
        ::CloseHandle(info.hThread);
        child started;
        started.process.reset(info.hProcess);
        started.pid = info.dwProcessId;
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
            handles[i] = m_children[i].process.get();
        }
        return ::WaitForMultipleObjects(static_cast<DWORD>(m_children.size()), handles, TRUE,
                                        timeout_ms) == WAIT_OBJECT_0;
    }

    void expect_clean_exits() const {
        for (const child& c : m_children) {
            DWORD code = 99;
            ::GetExitCodeProcess(c.process.get(), &code);
            EXPECT_EQ(code, 0u) << "writer " << c.pid;
        }
    }

    void TearDown() override {
        for (child& c : m_children) {
            if (::WaitForSingleObject(c.process.get(), 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(c.process.get(), 1);
                ::WaitForSingleObject(c.process.get(), 5000);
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
            expected.insert(ring_test::numbered_line(m_children[w].pid, w, n));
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

}  // namespace
