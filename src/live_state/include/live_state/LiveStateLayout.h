#pragma once

// The live state that a protected process publishes about its gate, and that dnsgate-stat
// reads from outside: one fixed-size named section per process, Local\dnsgate.state.<pid>.
//
// The layout is the same for a 32-bit and a 64-bit process (fixed-width fields only, every
// 64-bit field on an 8-byte boundary, no pointers), so one reader takes both. A reader never
// trusts it: the publisher's process may be killed half-way through any write, and any
// process of the session could have made a section of that name first.
//
// Every 64-bit counter is written with one atomic 64-bit store (or add) and read with one
// atomic 64-bit load, on both widths; the functions below are the only access to them.

#include <cstddef>
#include <cstdint>

namespace live_state {

// The section's name is this prefix and the process id in decimal.
inline constexpr wchar_t SECTION_PREFIX[] = L"Local\\dnsgate.state.";
// Raised by each change that adds or moves a field; a reader takes every version up to its
// own. 2: the identity's settingOrigins (format 1 left those bytes zero). 3: the extension
// after the slots (the reverse gate's state, the shared streak, more settings); every field
// of format 2 keeps its place, so that a format 2 section is a format 3 one without its end.
inline constexpr std::uint32_t FORMAT_VERSION = 3;
// The image file name holds at most this many characters before its terminating zero.
inline constexpr std::uint32_t IMAGE_NAME_CHARS = 260;
// Per-thread counter slots, one per home place of the gate's in-flight places; a lookup
// without a home place adds to the totals.
inline constexpr std::uint32_t SLOT_COUNT = 128;

// The entries that the gates stand in front of: the forward lookups, then the reverse ones
// (their gate is a second one, with a streak of its own).
enum EEntry : std::uint32_t {
    ENTRY_GETHOSTBYNAME,
    ENTRY_GETADDRINFO,
    ENTRY_GETADDRINFOW,
    ENTRY_GETADDRINFOEXW,
    ENTRY_GETHOSTBYADDR,
    ENTRY_GETNAMEINFO,
    ENTRY_GETNAMEINFOW,
    ENTRY_COUNT
};

// Per entry: each gated lookup in exactly one of the first seven (the outcomes); the others
// count alongside them. UNGATED counts calls that never met the gate and no outcome.
enum ECounter : std::uint32_t {
    ANSWERED,
    FAILED_FAST,
    FAILED_SLOWLY,
    FAULTED,
    REFUSED_AT_ONCE,
    REFUSED_AFTER_WAITING,
    SERVED_STALE,
    WAITED,
    PROBES,
    UNGATED,
    COUNTER_COUNT
};
inline constexpr std::uint32_t OUTCOME_COUNT = SERVED_STALE + 1;

// The highest fail level a gate publishes.
inline constexpr std::uint32_t MAX_FAIL_LEVEL = 6;

// What the gate is doing now.
enum EGateState : std::uint32_t {
    // No streak.
    STATE_NORMAL,
    // A streak is on and lookups inside the refusal window, which ends at windowEndTick, are
    // refused. Once that tick has passed the state reads as STATE_STREAK.
    STATE_REFUSING,
    // A streak is on and its window has ended: the next lookup probes, or a probe is in flight.
    STATE_STREAK,
};

inline constexpr const char* ENTRY_NAMES[ENTRY_COUNT] = {
    "gethostbyname", "getaddrinfo", "GetAddrInfoW", "GetAddrInfoExW",
    "gethostbyaddr", "getnameinfo", "GetNameInfoW"};
inline constexpr const char* COUNTER_NAMES[COUNTER_COUNT] = {
    "answered",     "failed_fast",     "failed_slowly",
    "faulted",      "refused_at_once", "refused_after_waiting",
    "served_stale", "waited",          "probes",
    "ungated"};

// The settings whose origin the section records, in this order: the identity holds the
// first IDENTITY_ORIGIN_COUNT, the extension (format 3) the others.
enum ESetting : std::uint32_t {
    SETTING_GATE_ALL_LOOKUPS,
    SETTING_GATE_REVERSE_LOOKUPS,
    SETTING_SERVE_STALE_SECONDS,
    SETTING_PUBLISH_LIVE_STATE,
    SETTING_SHARE_STREAK,
    SETTING_SHOWN_COUNT
};
inline constexpr std::uint32_t IDENTITY_ORIGIN_COUNT = 4;
inline constexpr std::uint32_t EXTENSION_ORIGIN_COUNT = 8;
static_assert(SETTING_SHOWN_COUNT <= IDENTITY_ORIGIN_COUNT + EXTENSION_ORIGIN_COUNT);
// Where a setting in force came from; a setting that no source made has its default.
enum EOrigin : std::uint8_t { ORIGIN_DEFAULT, ORIGIN_MACHINE, ORIGIN_PROGRAM, ORIGIN_ENVIRONMENT };
inline constexpr std::uint32_t ORIGIN_COUNT = ORIGIN_ENVIRONMENT + 1;

inline constexpr const char* SETTING_NAMES[SETTING_SHOWN_COUNT] = {
    "gate_all", "gate_reverse", "serve_stale", "live_state", "share_streak"};
inline constexpr const char* ORIGIN_NAMES[ORIGIN_COUNT] = {"default", "machine", "program",
                                                           "environment"};

// Who publishes: written once, before the section's name can be opened by anyone else's
// reader with any meaning (a reader checks every field anyway).
struct CIdentity {
    std::uint32_t formatVersion;
    // The section's size in bytes as its publisher made it.
    std::uint32_t sectionSize;
    // 32 or 64.
    std::uint32_t width;
    std::uint32_t processId;
    // GetProcessTimes' creation time of the process: 100 ns units since 1601, UTC.
    std::uint64_t creationTime;
    // The DLL's version: major, minor, patch, 0.
    std::uint16_t dllVersion[4];
    std::uint32_t slotCount;
    // The settings in force: 1 when every forward lookup entry is gated; the age limit of
    // stale answers in seconds, 0 when they are off.
    std::uint32_t gateAllLookups;
    std::uint32_t serveStaleSeconds;
    // Format 2 on: an EOrigin per ESetting, the first IDENTITY_ORIGIN_COUNT of them.
    std::uint8_t settingOrigins[IDENTITY_ORIGIN_COUNT];
    // The program's image file name, cut to IMAGE_NAME_CHARS and always terminated.
    wchar_t imageName[IMAGE_NAME_CHARS + 1];
};

// A state block's flags, from format 3 on; a block of format 1 or 2 holds zero here.
enum EStateFlag : std::uint32_t {
    // The state is the session's shared streak as this process's gate last read it, not a
    // streak of the gate's own.
    STATE_FLAG_SHARED = 1u << 0,
};

// A gate's state now. Written only between two increments of `version` (odd while a write is
// in progress), by one writer at a time (the publisher's lock lives in its own memory).
struct alignas(64) CStateBlock {
    std::uint32_t version;
    // EStateFlag bits.
    std::uint32_t flags;
    std::uint32_t state;
    std::uint32_t failLevel;
    // Ticks of the gate's clock in milliseconds (the system's GetTickCount64 base).
    std::uint64_t sinceTick;
    std::uint64_t windowEndTick;
    std::uint64_t lastSlowFailTick;
};

// One slot's counts, or the totals: counters[entry][counter]; the lookups of killed threads
// that the gate's healing gave back (they never reach an outcome); and the real calls begun.
// A reader sums the totals and every slot: lookups in flight are the calls begun less the
// lookups passed (answered, failed, faulted) and less the healed ones.
struct alignas(64) CCounterSlot {
    std::uint64_t counters[ENTRY_COUNT][COUNTER_COUNT];
    std::uint64_t healed;
    std::uint64_t started;
};

// Format 3 on, after the slots.
struct alignas(64) CStateExtension {
    // Settings in force beside the identity's: 1 when reverse lookups are gated; 1 when the
    // forward streak is the session's.
    std::uint32_t gateReverseLookups;
    std::uint32_t shareStreak;
    // An EOrigin per ESetting from IDENTITY_ORIGIN_COUNT on; the rest zero.
    std::uint8_t settingOrigins[EXTENSION_ORIGIN_COUNT];
    std::uint8_t reserved[48];
    // The reverse lookups' gate, which has a streak of its own.
    CStateBlock reverseState;
    // Lookups refused because of the session's shared streak, per entry; each is also counted
    // as refused (at once or after waiting) in the totals. Interlocked adds.
    std::uint64_t sharedRefusals[ENTRY_COUNT];
};

struct CStateSection {
    CIdentity identity;
    // The forward lookups' gate.
    CStateBlock state;
    CCounterSlot totals;
    CCounterSlot slots[SLOT_COUNT];
    CStateExtension extension;
};

// Fixed for both widths; the unit test spells the same numbers out.
static_assert(sizeof(wchar_t) == 2);
static_assert(offsetof(CIdentity, creationTime) == 16);
static_assert(offsetof(CIdentity, settingOrigins) == 44);
static_assert(offsetof(CIdentity, imageName) == 48);
static_assert(sizeof(CIdentity) == 576);
static_assert(offsetof(CStateSection, state) == 576);
static_assert(sizeof(CStateBlock) == 64);
static_assert(offsetof(CStateSection, totals) == 640);
static_assert(sizeof(CCounterSlot) == 576);
static_assert(offsetof(CStateSection, slots) == 1216);
// Formats 1 and 2 ended here.
inline constexpr std::size_t FORMAT_2_SIZE = 1216 + 576 * SLOT_COUNT;
static_assert(offsetof(CStateSection, extension) == FORMAT_2_SIZE);
static_assert(offsetof(CStateExtension, settingOrigins) == 8);
static_assert(offsetof(CStateExtension, reverseState) == 64);
static_assert(offsetof(CStateExtension, sharedRefusals) == 128);
static_assert(sizeof(CStateExtension) == 192);
static_assert(sizeof(CStateSection) == FORMAT_2_SIZE + 192);

inline std::uint64_t LoadCounter(const std::uint64_t& word) noexcept {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
// Only the slot's own thread stores, so a load and a store are enough there.
inline void StoreCounter(std::uint64_t& word, std::uint64_t value) noexcept {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}
// For words that more than one thread changes: the totals.
inline void AddCounter(std::uint64_t& word, std::uint64_t value) noexcept {
    __atomic_fetch_add(&word, value, __ATOMIC_RELAXED);
}
inline std::uint32_t LoadWord(const std::uint32_t& word) noexcept {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
inline void StoreWord(std::uint32_t& word, std::uint32_t value) noexcept {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

static_assert(__atomic_always_lock_free(sizeof(std::uint64_t), nullptr),
              "64-bit counters must be one atomic access on both widths");

// The figures that the tool shows, derived from one entry's (or the sum's) counters.
struct CSums {
    std::uint64_t failed;
    std::uint64_t passed;
    std::uint64_t refused;
    std::uint64_t lookups;
};

constexpr CSums Sum(const std::uint64_t (&counters)[COUNTER_COUNT]) noexcept {
    CSums sums{};
    sums.failed = counters[FAILED_FAST] + counters[FAILED_SLOWLY];
    sums.passed = counters[ANSWERED] + sums.failed + counters[FAULTED];
    sums.refused = counters[REFUSED_AT_ONCE] + counters[REFUSED_AFTER_WAITING];
    for (std::uint32_t outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
        sums.lookups += counters[outcome];
    }
    return sums;
}

}  // namespace live_state
