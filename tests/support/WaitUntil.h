#pragma once

#include <windows.h>

#include <functional>

namespace test_support {

// Polls a condition that another real thread or process makes true, for at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000) {
    const DWORD start = ::GetTickCount();
    while (!condition()) {
        if (::GetTickCount() - start > timeoutMs) {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

}  // namespace test_support
