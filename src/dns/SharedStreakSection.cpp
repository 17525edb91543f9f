#include "dns/SharedStreakSection.h"

#include "dns/SharedStreak.h"
#include "utils/LastErrorSaver.h"
#include "utils/OwnerOnlySecurity.h"

#include <cstddef>

CSharedStreakLayout* OpenSharedStreakSection(const wchar_t* name, const wchar_t* file,
                                             LONG64 bootTime, utils::CHandle* section,
                                             utils::CMappedView* view,
                                             const char** reason) noexcept {
    utils::CLastErrorSaver callerError;
    utils::COwnerOnlySecurity owner;
    if (owner.Build(SECTION_ALL_ACCESS, false) != 0) {
        *reason = "no owner-only security descriptor could be made";
        return nullptr;
    }
    SECURITY_ATTRIBUTES* attributes = owner.Attributes();
    // The section of a process of the session that holds it, if there is one: its file is
    // the same, and opening that would only cost time.
    section->reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
    if (!*section) {
        utils::CFileHandle backing(
            ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!backing) {
            *reason = "its file cannot be created or opened";
            return nullptr;
        }
        // Made by another process since the open above: the existing section comes back.
        section->reset(::CreateFileMappingW(backing.get(), attributes, PAGE_READWRITE, 0,
                                            sizeof(CSharedStreakLayout), name));
    }
    if (!*section) {
        *reason = "its section cannot be created or opened";
        return nullptr;
    }
    view->reset(::MapViewOfFile(section->get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                sizeof(CSharedStreakLayout)));
    if (!*view) {
        *reason = "its section cannot be mapped at its size";
        return nullptr;
    }
    auto* state = static_cast<CSharedStreakLayout*>(view->get());
    CSharedStreak::Prepare(*state, bootTime);
    return state;
}
