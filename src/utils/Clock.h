#pragma once

#include <windows.h>

namespace utils {

// The time seam: everything that reads ticks, sleeps or stamps local time goes through a
// CClock, so tests drive a virtual clock through the gate's 46 s and 120 s windows.
class CClock {
public:
    virtual DWORD Ticks() noexcept = 0;
    virtual void Sleep(DWORD milliseconds) noexcept = 0;
    virtual void LocalTime(SYSTEMTIME* time) noexcept = 0;

protected:
    constexpr CClock() = default;
    ~CClock() = default;
};

class CSystemClock final : public CClock {
public:
    constexpr CSystemClock() = default;

    DWORD Ticks() noexcept override { return ::GetTickCount(); }
    void Sleep(DWORD milliseconds) noexcept override { ::Sleep(milliseconds); }
    void LocalTime(SYSTEMTIME* time) noexcept override { ::GetLocalTime(time); }
};

// The process's real clock; stateless, constant-initialised, never destroyed in a way that
// matters.
CClock& SystemClock() noexcept;

}  // namespace utils
