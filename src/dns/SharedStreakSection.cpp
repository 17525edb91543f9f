#include "dns/SharedStreakSection.h"

#include "dns/SharedStreak.h"
#include "utils/LastErrorSaver.h"

#include <cstddef>

namespace {

// Room for a TOKEN_USER of any SID (a SID is at most 68 bytes).
constexpr DWORD USER_BUFFER_SIZE = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
constexpr DWORD ACL_BUFFER_SIZE =
    sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SECURITY_MAX_SID_SIZE;

// A descriptor whose DACL has one entry: all access for the process's user. Every buffer is
// the caller's, so the descriptor lives as long as they do.
struct COwnerOnlyDescriptor {
    alignas(8) unsigned char user[USER_BUFFER_SIZE];
    alignas(8) unsigned char acl[ACL_BUFFER_SIZE];
    SECURITY_DESCRIPTOR descriptor;

    bool Build() noexcept {
        utils::CHandle token;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
            return false;
        }
        DWORD length = 0;
        if (!::GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &length)) {
            return false;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
        auto* list = reinterpret_cast<ACL*>(acl);
        return ::InitializeAcl(list, sizeof(acl), ACL_REVISION) &&
               ::AddAccessAllowedAce(list, ACL_REVISION, SECTION_ALL_ACCESS, sid) &&
               ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    }
};

}  // namespace

CSharedStreakLayout* OpenSharedStreakSection(const wchar_t* name, const wchar_t* file,
                                             LONG64 bootTime, utils::CHandle* section,
                                             utils::CMappedView* view,
                                             const char** reason) noexcept {
    utils::CLastErrorSaver callerError;
    COwnerOnlyDescriptor owner;
    if (!owner.Build()) {
        *reason = "no owner-only security descriptor could be made";
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &owner.descriptor, FALSE};
    // The section of a process of the session that holds it, if there is one: its file is
    // the same, and opening that would only cost time.
    section->reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
    if (!*section) {
        utils::CFileHandle backing(
            ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!backing) {
            *reason = "its file cannot be created or opened";
            return nullptr;
        }
        // Made by another process since the open above: the existing section comes back.
        section->reset(::CreateFileMappingW(backing.get(), &attributes, PAGE_READWRITE, 0,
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
