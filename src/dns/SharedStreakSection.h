#pragma once

#include "dns/SharedStreakLayout.h"
#include "utils/Handle.h"

#include <windows.h>

// Creates the session's shared streak section, or opens the one another process of the
// session made, and maps it. A section this creates has a DACL that lets the user's own
// processes in and no one else; one that exists keeps the DACL its maker gave it, and its
// contents are validated at every read, never trusted. Returns the mapped, prepared state, or
// null with the reason in `reason`. The name is a parameter for tests; the gate uses
// SHARED_STREAK_SECTION.
CSharedStreakLayout* OpenSharedStreakSection(const wchar_t* name, utils::CHandle* section,
                                             utils::CMappedView* view,
                                             const char** reason) noexcept;
