#pragma once

// The job the launcher starts its program in, so that the program never outlives a launcher
// that dies before letting it run: a suspended program would otherwise wait for ever.

#include "utils/Handle.h"

#include <windows.h>

namespace launcher {

// A job whose processes end when its last handle closes, until release() clears that limit.
class start_job {
public:
    start_job() noexcept;
    start_job(const start_job&) = delete;
    start_job& operator=(const start_job&) = delete;

    // Puts the process into the job; false (with the system's error) when it cannot be, for
    // example inside a job of its own that allows no other (before Windows 8).
    bool hold(HANDLE process, DWORD* error) noexcept;
    // From now on the job's processes live on their own: clears the kill-on-close limit.
    bool release(DWORD* error) noexcept;

private:
    utils::CHandle m_job;
};

}  // namespace launcher
