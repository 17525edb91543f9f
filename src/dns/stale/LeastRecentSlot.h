#pragma once

#include <windows.h>

// Where a pool of remembered answers puts an answer for a key it does not hold: the first free
// slot (sequence 0), else the one stamped least recently (the lowest sequence).
inline int LeastRecentSlot(const ULONGLONG* sequences, int count) noexcept {
    int oldest = 0;
    for (int i = 0; i < count; ++i) {
        if (sequences[i] == 0) {
            return i;
        }
        if (sequences[i] < sequences[oldest]) {
            oldest = i;
        }
    }
    return oldest;
}
