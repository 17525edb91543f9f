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
class CThread {
public:
    static constexpr DWORD JOIN_BOUND_MS = 30000;

    enum class EStart { Running, Suspended };

    explicit CThread(std::function<void()> body, EStart start = EStart::Running)
        : m_body(std::move(body)), m_suspended(start == EStart::Suspended) {
        const DWORD flags = m_suspended ? CREATE_SUSPENDED : 0;
        m_handle.reset(::CreateThread(nullptr, 0, &CThread::Start, this, flags, &m_id));
    }
    ~CThread() {
        Resume();
        if (!Join(JOIN_BOUND_MS)) {
            std::fprintf(stderr, "a test thread did not end within %lu ms of its owner; stopping\n",
                         static_cast<unsigned long>(JOIN_BOUND_MS));
            std::fflush(stderr);
            std::abort();
        }
    }

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Started() const noexcept { return static_cast<bool>(m_handle); }
    HANDLE Handle() const noexcept { return m_handle.get(); }
    DWORD Id() const noexcept { return m_id; }

    // Lets a thread made suspended run; nothing for one already running.
    bool Resume() noexcept {
        if (!m_suspended || !m_handle) {
            return true;
        }
        m_suspended = false;
        return ::ResumeThread(m_handle.get()) != static_cast<DWORD>(-1);
    }

    bool Join(DWORD timeoutMs) noexcept {
        return !m_handle || ::WaitForSingleObject(m_handle.get(), timeoutMs) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI Start(void* self) {
        static_cast<CThread*>(self)->m_body();
        return 0;
    }

    std::function<void()> m_body;
    bool m_suspended;
    DWORD m_id = 0;
    utils::CHandle m_handle;
};

}  // namespace test_support
