#pragma once

#include "dns/shared_streak/SharedStreakLayout.h"
#include "utils/Handle.h"

#include <windows.h>

// Creates the session's shared streak section, or opens the one another process of the
// session made, and maps it. A section this creates has a DACL that lets the user's own
// processes in and no one else; one that exists keeps the DACL its maker gave it, and its
// contents are validated at every read, never trusted. Returns the mapped, prepared state, or
// null with the reason in `reason`. The name is a parameter for tests; the gate uses
// SHARED_STREAK_SECTION.
//
// The section is backed by `file` (created with the same DACL when missing), so that the
// streak outlives the processes that shared it. The file is opened without following a link,
// and used only when it is a regular file with one name (no reparse point, no directory, a
// link count of 1). `bootTime` readies a new state.
CSharedStreakLayout* OpenSharedStreakSection(const wchar_t* name, const wchar_t* file,
                                             LONG64 bootTime, utils::CHandle* section,
                                             utils::CMappedView* view,
                                             const char** reason) noexcept;
