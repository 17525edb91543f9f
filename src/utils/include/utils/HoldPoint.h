#pragma once

#include <atomic>

namespace utils {

// The steps at which a lookup holds something that another lookup may need next: a lock, a
// half-written slot, a construction or a first read. Tests stop a thread at one of them and
// kill it there; in the module nothing is ever hooked and each point costs a load and a
// branch.
enum class EHoldPoint {
    // Between a failure's claim of its history slot and the slot's write.
    HISTORY_RECORD,
    // Inside the stale cache's lock, with a slot half-written.
    STALE_WRITE,
    // Inside a serve of the stale cache, copying an answer out of its slot.
    STALE_SERVE,
    // Inside the log manager's lock, before the line goes out.
    LOG_LOCK,
    // Inside the construction of the log manager.
    LOG_BUILD,
    // Inside the first read of the settings.
    SETTINGS_READ,
    // Inside the first open of the session's shared streak, its section mapped.
    STREAK_OPEN,
    // Inside the live state's build, just after its claim.
    LIVE_BUILD,
    // Inside the in-flight healer's lock, its inspection begun.
    HEAL,
    // Inside the live state's lock, a state written, before what was published is kept.
    LIVE_PUBLISH,
};

using HoldHook = void (*)(EHoldPoint point);

// Only tests set a hook; null lets every point pass.
inline constinit std::atomic<HoldHook> g_holdHook{nullptr};

inline void AtHoldPoint(EHoldPoint point) noexcept {
    if (const HoldHook hook = g_holdHook.load(std::memory_order_acquire)) {
        hook(point);
    }
}

}  // namespace utils
