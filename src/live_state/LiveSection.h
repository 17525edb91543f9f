#pragma once

#include <windows.h>

#include "live_state/LiveStateLayout.h"
#include "utils/Settings.h"

// The named section in which this process publishes its live state, and its security.
//
// Its DACL is explicit and protected from inheritance: one entry allowing the process's user
// to query and map it for reading, and an OWNER RIGHTS entry allowing its owner the same and
// no more, so that the owner's implicit WRITE_DAC is gone. The creator's own handle has every
// right (a creator's does whatever the DACL says), so only this process holds a handle that
// writes. Other users can neither read nor write it; processes of the same user are trusted
// with it anyway, since they could duplicate the creator's handle.
struct CLiveSectionResult {
    // The mapped view, null when nothing is published.
    live_state::CStateSection* view = nullptr;
    // Why not: the name existed already, or the system's error code.
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
};

// The access that the section's one entry allows its owner.
inline constexpr DWORD LIVE_SECTION_READER_ACCESS = SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL;

// The section's name for a process: SECTION_PREFIX and the id.
void LiveSectionName(DWORD processId, wchar_t (&name)[64]) noexcept;

// Makes the section of this process and fills its identity. The section's handle is kept open
// for the life of the process (the section lives as long as anything might publish); it is
// never closed, nor the view unmapped.
CLiveSectionResult MakeLiveSection(const utils::CSettings& settings) noexcept;
// The same under any name, for tests.
CLiveSectionResult MakeLiveSectionNamed(const wchar_t* name, const utils::CSettings& settings,
                                        HANDLE* section) noexcept;
