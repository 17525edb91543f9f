#pragma once

#include <windows.h>

namespace utils {

// Security attributes whose DACL allows `access` to this process's user and nobody else.
// Every buffer is the object's own, so the attributes hold as long as it lives.
class COwnerOnlySecurity {
public:
    // 0, or the error of the step that failed. With `protect`, the DACL takes nothing from a
    // parent's inheritable entries. With `ownerRightsToo`, a second entry allows the object's
    // owner (OWNER RIGHTS, S-1-3-4) the same `access` and no more: it takes the place of the
    // owner's implicit READ_CONTROL and WRITE_DAC, so that an owner who opens the object
    // cannot rewrite its DACL to grant itself more. (The creator's own handle keeps every
    // right it asked for, as a creator's does.)
    DWORD Build(ACCESS_MASK access, bool protect, bool ownerRightsToo = false) noexcept;

    SECURITY_ATTRIBUTES* Attributes() noexcept { return &m_attributes; }

private:
    // Room for a TOKEN_USER, the OWNER RIGHTS SID and an ACL with two allowing entries, each
    // for the largest SID.
    alignas(8) unsigned char m_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char m_ownerRights[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char m_acl[sizeof(ACL) +
                                   2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

}  // namespace utils
