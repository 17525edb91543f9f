#include "SharedStreakSection.h"

#include "dns/shared_streak/SharedStreak.h"
#include "utils/LastErrorSaver.h"
#include "utils/OwnerOnlySecurity.h"

#include <cstddef>

namespace {

constexpr DWORD STATE_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD FINAL_PATH_CAPACITY = 2 * MAX_PATH;

HANDLE OpenStateFile(const wchar_t* file, SECURITY_ATTRIBUTES* attributes,
                     DWORD disposition) noexcept {
    return ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE, STATE_SHARE, attributes, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The file's name itself, never what a link in its place points to: an existing name is opened
// as it is (a reparse point as itself), and a missing one is made new, which a dangling link
// does not let through.
HANDLE OpenStateFile(const wchar_t* file, SECURITY_ATTRIBUTES* attributes) noexcept {
    HANDLE opened = OpenStateFile(file, attributes, OPEN_EXISTING);
    if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        opened = OpenStateFile(file, attributes, CREATE_NEW);
        // Made by another process meanwhile.
        if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
            opened = OpenStateFile(file, attributes, OPEN_EXISTING);
        }
    }
    return opened;
}

// Whether the open file is the one that `file` names in its folder. Wine follows a Unix
// symbolic link whatever the flags, and shows its target's attributes: the target's own path
// is what gives it away.
bool IsNamedBy(HANDLE opened, const wchar_t* file) noexcept {
    const int length = ::lstrlenW(file);
    int slash = length - 1;
    while (slash >= 0 && file[slash] != L'\\') {
        --slash;
    }
    if (slash < 0 || slash >= MAX_PATH) {
        return false;
    }
    wchar_t folder[MAX_PATH + 1];
    ::lstrcpynW(folder, file, slash + 2);
    utils::CFileHandle home(::CreateFileW(folder, FILE_READ_ATTRIBUTES, STATE_SHARE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!home) {
        return false;
    }
    wchar_t expected[FINAL_PATH_CAPACITY];
    wchar_t actual[FINAL_PATH_CAPACITY];
    const DWORD at = ::GetFinalPathNameByHandleW(home.get(), expected, FINAL_PATH_CAPACITY,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const int name = length - slash - 1;
    if (at == 0 || at + 1 + static_cast<DWORD>(name) >= FINAL_PATH_CAPACITY) {
        return false;
    }
    // A root folder's final path ends in its separator already.
    DWORD end = at;
    if (expected[end - 1] != L'\\') {
        expected[end++] = L'\\';
    }
    ::lstrcpyW(expected + end, file + slash + 1);
    const DWORD got = ::GetFinalPathNameByHandleW(opened, actual, FINAL_PATH_CAPACITY,
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return got != 0 && got < FINAL_PATH_CAPACITY &&
           ::CompareStringOrdinal(expected, -1, actual, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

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
        utils::CFileHandle backing(OpenStateFile(file, attributes));
        if (!backing) {
            *reason = "its file cannot be created or opened";
            return nullptr;
        }
        // Written only when it is a file of its own: through a link or a second name it would
        // write into another file.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(backing.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
                0 ||
            info.nNumberOfLinks != 1 || !IsNamedBy(backing.get(), file)) {
            *reason = "its file is not a regular file with one name";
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
