#pragma once

#include "base_log_device.h"
#include "log_device_logview.h"
#include "log_device_ring.h"
#include "log_line.h"
#include "utils/Clock.h"
#include "utils/OwnedLock.h"
#include "utils/Settings.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace core_log {

// Registry switch of the window route, read once per manager.
// The key is the one that holds the DLL's other settings.
inline constexpr const wchar_t* LOG_VIEW_KEY = utils::SETTINGS_KEY;
inline constexpr wchar_t LOG_VIEW_VALUE[] = L"EnableLogToView";
// On the ring route, every this many enable checks one polls the ring.
inline constexpr std::int32_t LOG_RING_POLL_PERIOD = 10;
// How long a log call waits for the manager's lock before it drops its line. A ring write
// holds the lock for well under a millisecond; a window write for as long as the viewer
// takes, up to its time-out.
inline constexpr DWORD LOG_LOCK_WAIT_MS = 50;

// The one way out of the component for diagnostic lines. The route is fixed when the
// manager is built, and with it the one device that takes every line: the viewer's window
// when the registry switch says so, else the viewer's shared-memory ring. Each line is
// composed on the caller's stack and handed to that device under m_lock, taken once.
//
// Lock order: a caller's own lock first, then m_lock; while m_lock is held no other lock is
// taken. A window write holds m_lock for up to 15 s, so every taker of m_lock waits for it
// at most LOG_LOCK_WAIT_MS and then drops its line (or, at a poll, keeps the last answer).
// m_lock names its holder: one killed inside it, or while it waits for it, costs the next
// taker at most a look at the dead holder, which that taker takes the lock over from and
// repairs after. The bound is polled each millisecond through the clock.
class log_device_manager final {
public:
    log_device_manager() noexcept;
    // Tests hand in a clock to fix the time that lines carry.
    explicit log_device_manager(utils::CClock& clock) noexcept;
    // Tests hand in a device of their own: it takes every line, the registry is not read, no
    // window is looked for, and the enable check answers true without polling.
    log_device_manager(utils::CClock& clock, base_log_device& device) noexcept;
    ~log_device_manager();

    log_device_manager(const log_device_manager&) = delete;
    log_device_manager& operator=(const log_device_manager&) = delete;

    // The process's manager, built on first use; null while another thread that is still
    // alive builds it (the caller drops its line rather than wait). A builder killed
    // half-way is built over by the next caller. Destroyed only when FreeLibrary unloads the
    // module (destroy_instance); its storage outlives it, so a late caller finds is_alive()
    // false.
    static log_device_manager* instance() noexcept;
    // The manager if it is built, else null; never builds.
    static log_device_manager* existing() noexcept;
    static void destroy_instance() noexcept;

    // True on the window route; on the ring route, the answer of the last ring poll.
    bool check_enabled() noexcept;

    // Composes the line from the message and hands it to the device.
    void write_line(std::uint32_t flags, const char* source_path, const char* message) noexcept;
    // Hands one composed line to the device under m_lock, or drops it when the lock cannot
    // be had within its bound.
    void write(const log_line_record& record) noexcept;

    bool is_view_mode() const noexcept { return m_view_mode; }
    bool is_alive() const noexcept { return m_alive; }
    // Where the ring route is in its poll cycle: 0 means the next check polls.
    std::int32_t write_count() const noexcept {
        return m_write_count.load(std::memory_order_relaxed);
    }
    HWND window() const noexcept { return m_logview.window(); }

private:
    void load_view_mode() noexcept;
    // Under m_lock taken over from a holder that died inside it: releases what it held open.
    void repair(const utils::COwnedLockGuard& lock) noexcept;

    log_device_logview m_logview;
    utils::COwnedLock m_lock;
    log_device_ring m_ring;
    // The device of the route, m_logview or m_ring (or a test's own); fixed at construction.
    base_log_device* m_device;
    bool m_view_mode;
    // True when m_device is m_ring: only then does the enable check count and poll.
    bool m_polls_ring;
    // Counts the checks round the poll cycle, 0 to 9, so it can never overflow however long
    // the process runs. Read and stored without a lock: two checks at once may count once,
    // which only delays a poll.
    std::atomic<std::int32_t> m_write_count;
    // Written under m_lock at a poll, read without it.
    std::atomic<bool> m_ring_accepting;
    // Volatile because it is read after the destructor has run, and the destructor's store
    // must not be dropped as a store to a dying object.
    volatile bool m_alive;
    utils::CClock& m_clock;
};

}  // namespace core_log
