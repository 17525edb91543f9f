#include "live_stat/state_reader.h"

#include "utils/Handle.h"

#include <tlhelp32.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace live_stat {
namespace {

using live_state::CStateSection;

std::uint64_t filetime_value(const FILETIME& time) noexcept {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The creation time of the live process with this id, or 0.
std::uint64_t process_creation_time(DWORD pid) noexcept {
    utils::CHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return 0;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    return filetime_value(created);
}

// The size a section of this format version must have at least.
std::size_t required_size(std::uint32_t version) noexcept {
    switch (version) {
        // Format 2 filled bytes that format 1 left zero: the same size.
        case 1:
        case 2:
            return live_state::FORMAT_2_SIZE;
        case 3:
            return sizeof(CStateSection);
        default:
            return 0;
    }
}

// How many settings' origins a section of this format version records.
std::uint32_t origin_count(std::uint32_t version) noexcept {
    switch (version) {
        case 1:
            return 0;
        case 2:
            return live_state::IDENTITY_ORIGIN_COUNT;
        default:
            return live_state::SETTING_SHOWN_COUNT;
    }
}

// The gate state block as shown, or busy when no try saw a finished write. A state or a fail
// level that no gate writes is why the section cannot be right, said in `wrong` (which names
// the block `gate_name`).
void read_gate(const live_state::CStateBlock& block, std::uint64_t now_tick, void (*pause)(),
               const char* gate_name, shown_gate* gate, std::uint32_t* flags, std::string* wrong) {
    state_fields fields;
    if (!read_state_fields(block, &fields, pause)) {
        gate->state = shown_state::busy;
        return;
    }
    if (fields.state > live_state::STATE_STREAK) {
        *wrong = std::string("its ") + gate_name + " state is " + std::to_string(fields.state) +
                 ", none this tool knows";
        return;
    }
    if (fields.fail_level > live_state::MAX_FAIL_LEVEL) {
        *wrong = std::string("its ") + gate_name + " fail level is " +
                 std::to_string(fields.fail_level) + ", above " +
                 std::to_string(live_state::MAX_FAIL_LEVEL);
        return;
    }
    gate->fail_level = fields.fail_level;
    gate->since_tick = fields.since_tick;
    gate->window_end_tick = fields.window_end_tick;
    gate->last_slow_fail_tick = fields.last_slow_fail_tick;
    switch (fields.state) {
        case live_state::STATE_REFUSING:
            gate->state =
                now_tick < fields.window_end_tick ? shown_state::refusing : shown_state::streak;
            break;
        case live_state::STATE_STREAK:
            gate->state = shown_state::streak;
            break;
        default:
            gate->state = shown_state::normal;
            break;
    }
    *flags = fields.flags;
}

process_state unreadable(DWORD pid, std::string why) {
    process_state state;
    state.pid = pid;
    state.unreadable = std::move(why);
    return state;
}

// Every figure that the tool derives is a part of the sum of all counters; that sum at or past
// 2^63 cannot be right, and no figure is then shown.
constexpr std::uint64_t COUNTER_SUM_LIMIT = std::uint64_t{1} << 63;

// Adds `value` to the sum of all counters; false once that sum has reached the limit.
bool add_to_all(std::uint64_t value, std::uint64_t* all) noexcept {
    return !__builtin_add_overflow(*all, value, all) && *all < COUNTER_SUM_LIMIT;
}

// Adds the slot's counts; false when the sum of all counters has reached the limit, the
// figures then being wrapped.
bool sum_slot(const live_state::CCounterSlot& slot, process_state* state,
              std::uint64_t* all) noexcept {
    bool fits = true;
    auto add = [&](std::uint64_t& into, const std::uint64_t& word) {
        const std::uint64_t value = live_state::LoadCounter(word);
        into += value;
        fits = add_to_all(value, all) && fits;
    };
    for (std::uint32_t e = 0; e < live_state::ENTRY_COUNT; ++e) {
        for (std::uint32_t c = 0; c < live_state::COUNTER_COUNT; ++c) {
            add(state->counters[e][c], slot.counters[e][c]);
        }
    }
    add(state->healed, slot.healed);
    add(state->started, slot.started);
    return fits;
}

// Empty when the identity, copied out of a view of `view_size` bytes, is one this tool reads
// for process `pid`, else why not; `image_end` is then its image name's terminating zero.
std::string identity_problem(const live_state::CIdentity& identity, std::size_t view_size,
                             DWORD pid, const wchar_t** image_end) {
    const std::size_t needed = required_size(identity.formatVersion);
    if (view_size < needed || identity.sectionSize < needed || identity.sectionSize > view_size) {
        return "the section is too small for format version " +
               std::to_string(identity.formatVersion);
    }
    if (identity.width != 32 && identity.width != 64) {
        return "width " + std::to_string(identity.width) + " is neither 32 nor 64";
    }
    if (identity.processId != pid) {
        return "it names process " + std::to_string(identity.processId);
    }
    if (identity.slotCount != live_state::SLOT_COUNT) {
        return "it has " + std::to_string(identity.slotCount) + " counter slots, not " +
               std::to_string(live_state::SLOT_COUNT);
    }
    *image_end = static_cast<const wchar_t*>(
        std::wmemchr(identity.imageName, L'\0', live_state::IMAGE_NAME_CHARS + 1));
    if (*image_end == nullptr) {
        return "its image name has no terminating zero";
    }
    return {};
}

// Copies the extension (formats 3 on) out of the section, as the identity is, and gathers the
// origin of every setting the format shows. Empty when they hold values this tool knows, else
// why not.
std::string settings_problem(const CStateSection& section, const live_state::CIdentity& identity,
                             live_state::CStateExtension* extension,
                             std::uint8_t (&origins)[live_state::SETTING_SHOWN_COUNT]) {
    if (identity.formatVersion >= 3) {
        std::memcpy(extension->settingOrigins, section.extension.settingOrigins,
                    sizeof(extension->settingOrigins));
        extension->gateReverseLookups = section.extension.gateReverseLookups;
        extension->shareStreak = section.extension.shareStreak;
    }
    const std::uint32_t origins_given = origin_count(identity.formatVersion);
    for (std::uint32_t id = 0; id < origins_given; ++id) {
        origins[id] = id < live_state::IDENTITY_ORIGIN_COUNT
                          ? identity.settingOrigins[id]
                          : extension->settingOrigins[id - live_state::IDENTITY_ORIGIN_COUNT];
        if (origins[id] >= live_state::ORIGIN_COUNT) {
            return std::string("the origin of ") + live_state::SETTING_NAMES[id] + " is " +
                   std::to_string(origins[id]) + ", none this tool knows";
        }
    }
    if (extension->gateReverseLookups > 1 || extension->shareStreak > 1) {
        return "a setting of its extension is neither 0 nor 1";
    }
    return {};
}

// The checked identity's figures: format, width, DLL version, creation time, image and the
// settings it holds.
void take_identity(const live_state::CIdentity& identity, const wchar_t* image_end,
                   process_state* state) {
    state->format_version = identity.formatVersion;
    state->width = identity.width;
    for (int i = 0; i < 3; ++i) {
        state->dll_version[i] = identity.dllVersion[i];
    }
    state->creation_time = identity.creationTime;
    state->image.assign(static_cast<const wchar_t*>(identity.imageName), image_end);
    state->gate_all = identity.gateAllLookups != 0;
    state->serve_stale_seconds = identity.serveStaleSeconds;
}

// The counters: the shared refusals (formats 3 on), the totals and every slot. False when
// their sum has reached the limit.
bool sum_counters(const CStateSection& section, bool has_extension, process_state* state) {
    std::uint64_t all = 0;
    bool fits = true;
    if (has_extension) {
        for (std::uint32_t e = 0; e < live_state::ENTRY_COUNT; ++e) {
            state->shared_refusals[e] =
                live_state::LoadCounter(section.extension.sharedRefusals[e]);
            fits = add_to_all(state->shared_refusals[e], &all) && fits;
        }
    }
    fits = sum_slot(section.totals, state, &all) && fits;
    for (const live_state::CCounterSlot& slot : section.slots) {
        fits = sum_slot(slot, state, &all) && fits;
    }
    return fits;
}

}  // namespace

const char* state_name(shown_state state) noexcept {
    switch (state) {
        case shown_state::normal:
            return "normal";
        case shown_state::refusing:
            return "refusing";
        case shown_state::streak:
            return "streak";
        case shown_state::busy:
            return "busy";
    }
    return "normal";
}

std::uint64_t process_state::total(live_state::ECounter counter) const noexcept {
    std::uint64_t sum = 0;
    for (const auto& entry : counters) {
        sum += entry[counter];
    }
    return sum;
}

shown_gate process_state::forward() const noexcept {
    shown_gate gate;
    gate.state = state;
    gate.fail_level = fail_level;
    gate.since_tick = since_tick;
    gate.window_end_tick = window_end_tick;
    gate.last_slow_fail_tick = last_slow_fail_tick;
    return gate;
}

std::uint64_t process_state::total_shared_refusals() const noexcept {
    std::uint64_t sum = 0;
    for (std::uint64_t refusals : shared_refusals) {
        sum += refusals;
    }
    return sum;
}

live_state::CSums process_state::sums() const noexcept {
    std::uint64_t all[live_state::COUNTER_COUNT] = {};
    for (std::uint32_t c = 0; c < live_state::COUNTER_COUNT; ++c) {
        all[c] = total(static_cast<live_state::ECounter>(c));
    }
    return live_state::Sum(all);
}

live_state::CSums process_state::entry_sums(live_state::EEntry entry) const noexcept {
    return live_state::Sum(counters[entry]);
}

std::uint64_t process_state::in_flight() const noexcept {
    const std::uint64_t ended = sums().passed + healed;
    return started > ended ? started - ended : 0;
}

std::wstring process_state::program() const {
    const std::size_t slash = image.find_last_of(L"\\/");
    return slash == std::wstring::npos ? image : image.substr(slash + 1);
}

bool read_state_fields(const live_state::CStateBlock& block, state_fields* fields, void (*pause)(),
                       int* tries) noexcept {
    const ULONGLONG start = ::GetTickCount64();
    int made = 0;
    bool read = false;
    while (made < STATE_READ_TRIES) {
        ++made;
        const std::uint32_t before = live_state::LoadWord(block.version);
        if ((before & 1u) == 0) {
            state_fields copy;
            copy.flags = __atomic_load_n(&block.flags, __ATOMIC_RELAXED);
            copy.state = __atomic_load_n(&block.state, __ATOMIC_RELAXED);
            copy.fail_level = __atomic_load_n(&block.failLevel, __ATOMIC_RELAXED);
            copy.since_tick = live_state::LoadCounter(block.sinceTick);
            copy.window_end_tick = live_state::LoadCounter(block.windowEndTick);
            copy.last_slow_fail_tick = live_state::LoadCounter(block.lastSlowFailTick);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (__atomic_load_n(&block.version, __ATOMIC_RELAXED) == before) {
                *fields = copy;
                read = true;
                break;
            }
        }
        if (::GetTickCount64() - start > STATE_READ_MS) {
            break;
        }
        if (pause != nullptr) {
            pause();
        } else {
            ::SwitchToThread();
        }
    }
    if (tries != nullptr) {
        *tries = made;
    }
    return read;
}

process_state read_section(const void* view, std::size_t view_size, DWORD pid,
                           std::uint64_t now_tick, void (*pause)()) {
    if (view_size < sizeof(live_state::CIdentity)) {
        return unreadable(pid, "the section is too small for any format");
    }
    const auto* section = static_cast<const CStateSection*>(view);
    // The identity is written once; copied out before it is checked, so that a writer who
    // changes it meanwhile cannot make a checked value differ from a used one.
    live_state::CIdentity identity;
    std::memcpy(&identity, &section->identity, sizeof(identity));
    if (identity.formatVersion == 0 || identity.formatVersion > live_state::FORMAT_VERSION) {
        return unreadable(pid, "format version " + std::to_string(identity.formatVersion) +
                                   " is not one this tool reads (1 to " +
                                   std::to_string(live_state::FORMAT_VERSION) + ")");
    }
    const wchar_t* end = nullptr;
    if (std::string problem = identity_problem(identity, view_size, pid, &end); !problem.empty()) {
        return unreadable(pid, std::move(problem));
    }

    live_state::CStateExtension extension{};
    const bool has_extension = identity.formatVersion >= 3;
    std::uint8_t origins[live_state::SETTING_SHOWN_COUNT] = {};
    const std::uint32_t origins_given = origin_count(identity.formatVersion);
    if (std::string problem = settings_problem(*section, identity, &extension, origins);
        !problem.empty()) {
        return unreadable(pid, std::move(problem));
    }

    process_state state;
    state.pid = pid;
    take_identity(identity, end, &state);
    state.origin_count = origins_given;
    for (std::uint32_t id = 0; id < origins_given; ++id) {
        state.origins[id] = static_cast<live_state::EOrigin>(origins[id]);
    }
    state.has_extension = has_extension;
    state.gate_reverse = extension.gateReverseLookups != 0;
    state.share_streak = extension.shareStreak != 0;
    state.read_tick = now_tick;

    shown_gate forward;
    std::uint32_t flags = 0;
    std::string wrong;
    read_gate(section->state, now_tick, pause, "forward gate's", &forward, &flags, &wrong);
    if (!wrong.empty()) {
        return unreadable(pid, wrong);
    }
    state.state = forward.state;
    state.fail_level = forward.fail_level;
    state.since_tick = forward.since_tick;
    state.window_end_tick = forward.window_end_tick;
    state.last_slow_fail_tick = forward.last_slow_fail_tick;
    // Format 2 left the flags' word reserved and zero; a writer of format 3 sets only this one.
    state.shared = has_extension && (flags & live_state::STATE_FLAG_SHARED) != 0;
    if (has_extension) {
        std::uint32_t reverse_flags = 0;
        read_gate(section->extension.reverseState, now_tick, pause, "reverse gate's",
                  &state.reverse, &reverse_flags, &wrong);
        if (!wrong.empty()) {
            return unreadable(pid, wrong);
        }
    }
    if (!sum_counters(*section, has_extension, &state)) {
        return unreadable(pid, "its counters add up to 2^63 or more, which no gate counts");
    }
    return state;
}

std::wstring section_name(DWORD pid) {
    return std::wstring(live_state::SECTION_PREFIX) + std::to_wstring(pid);
}

bool read_process(DWORD pid, process_state* state) {
    utils::CHandle section(::OpenFileMappingW(FILE_MAP_READ, FALSE, section_name(pid).c_str()));
    if (!section) {
        return false;
    }
    utils::CMappedView view(::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view) {
        *state = unreadable(
            pid, "the section cannot be mapped (error " + std::to_string(::GetLastError()) + ")");
        return true;
    }
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(view.get(), &region, sizeof(region)) == 0) {
        *state = unreadable(pid, "the section's size cannot be had");
        return true;
    }
    process_state read = read_section(view.get(), region.RegionSize, pid, ::GetTickCount64());
    if (read.unreadable.empty() && read.creation_time != process_creation_time(pid)) {
        // Kept open by somebody after its process ended, and the id reused since.
        return false;
    }
    *state = std::move(read);
    return true;
}

std::vector<process_state> read_all_processes() {
    std::vector<process_state> found;
    utils::CFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        process_state state;
        if (entry.th32ProcessID != 0 && read_process(entry.th32ProcessID, &state)) {
            found.push_back(std::move(state));
        }
    }
    return found;
}

}  // namespace live_stat
