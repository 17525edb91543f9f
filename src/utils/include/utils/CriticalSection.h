#pragma once

#include <windows.h>

namespace utils {

// A Windows critical section that lives exactly as long as its owner. Only for code off every
// lookup's path (the benchmarks' floor): a thread killed inside it, or while it waits for it,
// can leave it held or its waiter count raised for good. A lookup's locks are COwnedLock.
class CCriticalSection {
public:
    CCriticalSection() noexcept { ::InitializeCriticalSection(&m_section); }
    ~CCriticalSection() { ::DeleteCriticalSection(&m_section); }

    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() noexcept { ::EnterCriticalSection(&m_section); }
    // Enters only if no other thread holds the section; never waits.
    bool TryEnter() noexcept { return ::TryEnterCriticalSection(&m_section) != FALSE; }
    void Leave() noexcept { ::LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Holds a critical section for its own lifetime, also while an exception unwinds.
class CScopedLock {
public:
    explicit CScopedLock(CCriticalSection& section) noexcept : m_section(section) {
        m_section.Enter();
    }
    ~CScopedLock() { m_section.Leave(); }

    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CCriticalSection& m_section;
};

}  // namespace utils
