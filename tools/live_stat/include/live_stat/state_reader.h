#pragma once

// The reading side of the live state: one process's section checked and copied into a
// snapshot, and the walk over the session's processes that finds every protected one.
// Nothing in a section is trusted: it is copied field by field out of the view and checked
// before anything uses it.

#include "live_state/LiveStateLayout.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace live_stat {

// What the tool shows of the gate's state; BUSY when its fields were being written on every
// try.
enum class shown_state { normal, refusing, streak, busy };

const char* state_name(shown_state state) noexcept;

// One gate's state as the tool shows it.
struct shown_gate {
    shown_state state = shown_state::normal;
    std::uint32_t fail_level = 0;
    std::uint64_t since_tick = 0;
    std::uint64_t window_end_tick = 0;
    std::uint64_t last_slow_fail_tick = 0;
};

struct process_state {
    DWORD pid = 0;
    // Empty when the section could be read; else why it cannot be right.
    std::string unreadable;

    std::uint32_t format_version = 0;
    std::uint32_t width = 0;
    std::uint16_t dll_version[3] = {};
    std::uint64_t creation_time = 0;
    std::wstring image;
    bool gate_all = false;
    std::uint32_t serve_stale_seconds = 0;
    // Where each setting came from, by live_state::ESetting: format 1 did not say, format 2
    // said it for the first IDENTITY_ORIGIN_COUNT.
    std::uint32_t origin_count = 0;
    live_state::EOrigin origins[live_state::SETTING_SHOWN_COUNT] = {};
    // Format 3 on: the extension's settings, the reverse gate's state and the shared streak.
    bool has_extension = false;
    bool gate_reverse = false;
    bool share_streak = false;

    // The forward gate's state.
    shown_state state = shown_state::normal;
    std::uint32_t fail_level = 0;
    std::uint64_t since_tick = 0;
    std::uint64_t window_end_tick = 0;
    std::uint64_t last_slow_fail_tick = 0;
    // The forward state is the session's shared streak as the gate last read it.
    bool shared = false;
    // The reverse gate's, from format 3 on.
    shown_gate reverse;
    // The reader's tick (GetTickCount64) when the state was read.
    std::uint64_t read_tick = 0;

    // Summed over the totals and every slot.
    std::uint64_t counters[live_state::ENTRY_COUNT][live_state::COUNTER_COUNT] = {};
    std::uint64_t healed = 0;
    std::uint64_t started = 0;
    // Refusals that the shared streak caused, per entry (format 3 on; each is also refused).
    std::uint64_t shared_refusals[live_state::ENTRY_COUNT] = {};

    bool has_origins() const noexcept { return origin_count > 0; }
    // The forward gate's state as one value.
    shown_gate forward() const noexcept;
    std::uint64_t total_shared_refusals() const noexcept;

    // Over every entry.
    std::uint64_t total(live_state::ECounter counter) const noexcept;
    live_state::CSums sums() const noexcept;
    live_state::CSums entry_sums(live_state::EEntry entry) const noexcept;
    // Calls begun less those that came back and those given back by healing; never below 0.
    std::uint64_t in_flight() const noexcept;
    // The program's file name, without its folder.
    std::wstring program() const;
};

// The state block's fields as one consistent copy.
struct state_fields {
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    std::uint32_t fail_level = 0;
    std::uint64_t since_tick = 0;
    std::uint64_t window_end_tick = 0;
    std::uint64_t last_slow_fail_tick = 0;
};

inline constexpr int STATE_READ_TRIES = 100;
inline constexpr DWORD STATE_READ_MS = 10;

// Copies the fields between two equal, even readings of the version word. Tries at most
// STATE_READ_TRIES times within STATE_READ_MS, calling `pause` between tries (null: yield the
// processor); false when no try saw a finished write. `tries` receives how many were made.
bool read_state_fields(const live_state::CStateBlock& block, state_fields* fields,
                       void (*pause)() = nullptr, int* tries = nullptr) noexcept;

// Reads a mapped view of `view_size` bytes that is the section named for `pid`. Every field
// is checked; a section that cannot be right comes back with `unreadable` set and nothing else
// filled in. `now_tick` is the reader's GetTickCount64.
process_state read_section(const void* view, std::size_t view_size, DWORD pid,
                           std::uint64_t now_tick, void (*pause)() = nullptr);

// The section's name for a process id.
std::wstring section_name(DWORD pid);

// Opens and reads the section of one process; false when that process has none (or none of
// its own: a section whose identity names a creation time other than the live process's is
// left out). An unreadable section comes back true, with `unreadable` set.
bool read_process(DWORD pid, process_state* state);

// Every process of the session that has a section, in the order of the system's list.
std::vector<process_state> read_all_processes();

}  // namespace live_stat
