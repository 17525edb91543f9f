#pragma once

#include <windows.h>

namespace utils {

// The time seam: everything that reads ticks, sleeps or stamps local time goes through a
// CClock, so tests drive a virtual clock through the gate's 46 s and 120 s windows.
//
// One tick source: a 64-bit millisecond count that does not wrap in any process's life. The
// gate's streak and window rules work on its low 32 bits (Ticks), as they always have;
// whatever measures ages longer than the 32-bit count can span (stale answers) takes the
// whole value (Ticks64). Both come from the same read, so no two clocks disagree.
class CClock {
public:
    // Leaves the thread's last-error value as it was.
    virtual ULONGLONG Ticks64() noexcept = 0;
    virtual void Sleep(DWORD milliseconds) noexcept = 0;
    virtual void LocalTime(SYSTEMTIME* time) noexcept = 0;

    DWORD Ticks() noexcept { return static_cast<DWORD>(Ticks64()); }

protected:
    constexpr CClock() = default;
    ~CClock() = default;
};

class CSystemClock final : public CClock {
public:
    constexpr CSystemClock() = default;

    ULONGLONG Ticks64() noexcept override { return ::GetTickCount64(); }
    void Sleep(DWORD milliseconds) noexcept override { ::Sleep(milliseconds); }
    void LocalTime(SYSTEMTIME* time) noexcept override { ::GetLocalTime(time); }
};

// The process's real clock; stateless, constant-initialised, never destroyed in a way that
// matters.
CClock& SystemClock() noexcept;

}  // namespace utils
