// The viewer's own choice among the lines that arrive: texts to exclude or highlight, and the
// process of a line's thread.

#include "viewer_selection.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

using log_viewer::line_verdict;

DWORD WINAPI return_at_once(void*) {
    return 0;
}

TEST(ViewerSelection, TextsMatchInAnyLetterCase) {
    EXPECT_TRUE(log_viewer::contains_ignoring_case("(1) DnsGate_FailLevel: x", "faillevel"));
    EXPECT_TRUE(log_viewer::contains_ignoring_case("abc", ""));
    EXPECT_FALSE(log_viewer::contains_ignoring_case("ab", "abc"));
    EXPECT_FALSE(log_viewer::contains_ignoring_case("fail level", "faillevel"));
}

TEST(ViewerSelection, TheThreadIdIsTheLinesPrefix) {
    EXPECT_EQ(log_viewer::thread_id_of("(292) 23:02:36.905 DnsGate_FailLevel: x"), 292u);
    EXPECT_EQ(log_viewer::thread_id_of("(4294967295) x"), 4294967295u);
    EXPECT_EQ(log_viewer::thread_id_of("(4294967296) x"), 0u);
    EXPECT_EQ(log_viewer::thread_id_of("() x"), 0u);
    EXPECT_EQ(log_viewer::thread_id_of("(12 x"), 0u);
    EXPECT_EQ(log_viewer::thread_id_of("12) x"), 0u);
}

TEST(ViewerSelection, PidJudgesByTheThreadsAsTheyRunWhenTheLinesArrive) {
    DWORD ended = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &return_at_once, nullptr, 0, &ended);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    ::CloseHandle(thread);

    log_viewer::line_selection selection;
    const std::string mine = "(" + std::to_string(::GetCurrentThreadId()) + ") mine";
    const std::string gone = "(" + std::to_string(ended) + ") gone";
    EXPECT_EQ(selection.judge(mine), line_verdict::shown);  // no pid: every line

    selection.set_pid(::GetCurrentProcessId());
    selection.lines_arrived();
    EXPECT_EQ(selection.judge(mine), line_verdict::shown);
    EXPECT_EQ(selection.judge(gone), line_verdict::unknown_process);
    EXPECT_EQ(selection.judge("no prefix"), line_verdict::unknown_process);

    selection.set_pid(::GetCurrentProcessId() + 4);
    EXPECT_EQ(selection.judge(mine), line_verdict::other_process);
}

TEST(ViewerSelection, ExcludeComesFirstAndAnEmptyTextClears) {
    log_viewer::line_selection selection;
    selection.exclude("noise");
    selection.exclude("chatter");
    selection.highlight("mark");
    EXPECT_EQ(selection.judge("(1) some NOISE"), line_verdict::excluded);
    EXPECT_EQ(selection.judge("(1) chatter"), line_verdict::excluded);
    EXPECT_EQ(selection.judge("(1) mark"), line_verdict::shown);
    EXPECT_TRUE(selection.is_highlighted("(1) a Marked line"));
    selection.count(line_verdict::excluded);
    EXPECT_EQ(selection.describe(),
              "excluding \"noise\", \"chatter\" (1 hidden), highlighting \"mark\"");
    selection.exclude("");
    selection.highlight("");
    EXPECT_EQ(selection.judge("(1) some noise"), line_verdict::shown);
    EXPECT_FALSE(selection.is_highlighted("(1) mark"));
    EXPECT_EQ(selection.describe(), "");
}

}  // namespace
