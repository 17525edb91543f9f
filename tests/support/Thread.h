#pragma once

#include "utils/Handle.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace test_support {

// A real thread running one callable, joined with a bound. Its body usually captures the
// test's locals by reference, so a thread that outlives its owner would run on with dead
// captures: when the owner goes (a failed ASSERT returns early) and the thread does not end
// within the bound, the program stops rather than let it.
//
// Starting one (the constructor, or Resume for one made suspended) returns once the body has
// begun: a test may then end the process or kill the thread, which under Wine 8 is not safe
// while a thread is still starting.
class CThread {
public:
    static constexpr DWORD JOIN_BOUND_MS = 30000;
    static constexpr DWORD START_BOUND_MS = 30000;

    enum class EStart { Running, Suspended };

    explicit CThread(std::function<void()> body, EStart start = EStart::Running)
        : m_body(std::move(body)),
          m_began(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_suspended(start == EStart::Suspended) {
        if (!m_began) {
            return;
        }
        m_handle.reset(::CreateThread(nullptr, 0, &CThread::Start, this, CREATE_SUSPENDED, &m_id));
        if (!m_suspended) {
            m_suspended = true;
            Resume();
        }
    }
    ~CThread() {
        Resume();
        if (!Join(JOIN_BOUND_MS)) {
            Stop("a test thread did not end within the bound after its owner went");
        }
    }

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Started() const noexcept { return static_cast<bool>(m_handle); }
    HANDLE Handle() const noexcept { return m_handle.get(); }
    DWORD Id() const noexcept { return m_id; }

    // Lets a thread made suspended run, and returns once its body has begun; nothing for one
    // running already.
    bool Resume() noexcept {
        if (!m_suspended || !m_handle) {
            return true;
        }
        m_suspended = false;
        if (::ResumeThread(m_handle.get()) == static_cast<DWORD>(-1)) {
            return false;
        }
        HANDLE waits[] = {m_began.get(), m_handle.get()};
        if (::WaitForMultipleObjects(2, waits, FALSE, START_BOUND_MS) == WAIT_TIMEOUT) {
            Stop("a test thread did not begin its body within the bound");
        }
        return true;
    }

    bool Join(DWORD timeoutMs) noexcept {
        return !m_handle || ::WaitForSingleObject(m_handle.get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI Start(void* self) {
        auto* thread = static_cast<CThread*>(self);
        ::SetEvent(thread->m_began.get());
        thread->m_body();
        return 0;
    }

    [[noreturn]] static void Stop(const char* why) noexcept {
        std::fprintf(stderr, "%s; stopping\n", why);
        std::fflush(stderr);
        std::abort();
    }

    std::function<void()> m_body;
    utils::CHandle m_began;
    bool m_suspended;
    DWORD m_id = 0;
    utils::CHandle m_handle;
};

}  // namespace test_support
