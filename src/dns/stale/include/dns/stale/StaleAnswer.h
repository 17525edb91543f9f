#pragma once

#include <winsock2.h>
#include <windows.h>

// The bounds of what is kept of one answer, and the answer as kept.

inline constexpr int STALE_MAX_NAME_CHARS = 255;
inline constexpr int STALE_MAX_ADDRESSES = 16;
inline constexpr int STALE_MAX_ALIASES = 8;

// One remembered answer: the name as asked (ASCII-lowered, for the comparison), and what the
// real function gave for it, in its order.
struct CStaleAnswer {
    char name[STALE_MAX_NAME_CHARS + 1];
    char officialName[STALE_MAX_NAME_CHARS + 1];
    char aliases[STALE_MAX_ALIASES][STALE_MAX_NAME_CHARS + 1];
    IN_ADDR addresses[STALE_MAX_ADDRESSES];
    int nameLength;
    int aliasCount;
    int addressCount;
    // The 64-bit tick at which the lookup that got it began.
    ULONGLONG answerTick;
};
