#include "utils/OwnerOnlySecurity.h"

#include "utils/Handle.h"

namespace utils {

DWORD COwnerOnlySecurity::Build(ACCESS_MASK access, bool protect, bool ownerRightsToo) noexcept {
    CHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        return ::GetLastError();
    }
    DWORD length = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, m_user, sizeof(m_user), &length)) {
        return ::GetLastError();
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(m_user)->User.Sid;
    auto* acl = reinterpret_cast<ACL*>(m_acl);
    if (!::InitializeAcl(acl, sizeof(m_acl), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, access, user)) {
        return ::GetLastError();
    }
    if (ownerRightsToo) {
        // S-1-3-4: the creator authority's OWNER RIGHTS.
        SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
        PSID ownerRights = m_ownerRights;
        if (!::InitializeSid(ownerRights, &creator, 1)) {
            return ::GetLastError();
        }
        *::GetSidSubAuthority(ownerRights, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;
        if (!::AddAccessAllowedAce(acl, ACL_REVISION, access, ownerRights)) {
            return ::GetLastError();
        }
    }
    if (!::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
        (protect &&
         !::SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))) {
        return ::GetLastError();
    }
    m_attributes = {sizeof(m_attributes), &m_descriptor, FALSE};
    return 0;
}

}  // namespace utils
