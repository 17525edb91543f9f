#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The slow-failure streak that every process of the session with the setting on shares, as
// it lies in its section. 32- and 64-bit processes map the same bytes: fixed-width fields
// only, every 64-bit one at an offset that is a multiple of 8, so that the 64-bit interlocked
// operations of both widths apply to it.
//
// No lock: each field changes by single interlocked operations only, so a process killed at
// any instruction leaves a state the others can go on with. Nothing in it is trusted; every
// read validates (see CSharedStreak).
struct CSharedStreakLayout {
    static constexpr std::uint32_t VERSION = 2;
    static constexpr unsigned HISTORY_SIZE = 6;
    // The low bits of the sequence and level words; the rest is the sequence number.
    static constexpr unsigned LOW_BITS = 3;
    static constexpr LONG64 LOW_MASK = (1 << LOW_BITS) - 1;

    // sizeof(CSharedStreakLayout) and VERSION; set once, by whichever process finds them 0.
    volatile std::uint32_t size;
    volatile std::uint32_t version;
    // Low bits: the recorded slow failures still in the streak (0 to 6; 0 is no streak).
    // Above: the sequence number, raised by one by every recorded failure and every end of a
    // streak, never lowered. Failure number s (counted from 0) stands in failTicks[s % 6].
    volatile LONG64 sequence;
    // Low bits: the fail level (0 to 6). Above: the sequence number it was computed at; a
    // newer sequence marks it for recomputation.
    volatile LONG64 level;
    // The probe's owner: the identity of the thread whose lookup probes (its thread id in the
    // low 32 bits, the low bits of its creation time, odd, in the high ones; see
    // utils::CThreadIdentity); 0 while no lookup probes. (Version 1 named a process here.)
    volatile LONG64 probeToken;
    // When the probe was taken, on the 64-bit tick.
    volatile LONG64 probeTick;
    // When the machine started, in milliseconds of system time, as the process that last
    // readied the state computed it: the section is backed by a file and outlives a restart,
    // after which its ticks belong to another clock.
    volatile LONG64 boot;
    // When each recorded slow failure returned, on the 64-bit tick.
    volatile LONG64 failTicks[HISTORY_SIZE];
};

static_assert(offsetof(CSharedStreakLayout, sequence) == 8);
static_assert(offsetof(CSharedStreakLayout, level) == 16);
static_assert(offsetof(CSharedStreakLayout, probeToken) == 24);
static_assert(offsetof(CSharedStreakLayout, probeTick) == 32);
static_assert(offsetof(CSharedStreakLayout, boot) == 40);
static_assert(offsetof(CSharedStreakLayout, failTicks) == 48);
static_assert(sizeof(CSharedStreakLayout) == 96);

// The format version is in the name: two versions never share one section.
inline constexpr wchar_t SHARED_STREAK_SECTION[] = L"Local\\dnsgate.streak.v2";
// The file behind it, in the user's temporary folder: a section lasts only while a process
// holds it, and the processes that most need the streak are short-lived ones.
inline constexpr wchar_t SHARED_STREAK_FILE[] = L"dnsgate.streak.v2";
