#pragma once

#include <windows.h>

namespace utils {

// Security attributes whose DACL has one entry: `access` for this process's user, nobody else.
// Every buffer is the object's own, so the attributes hold as long as it lives.
class COwnerOnlySecurity {
public:
    // 0, or the error of the step that failed. With `protect`, the DACL takes nothing from a
    // parent's inheritable entries.
    DWORD Build(ACCESS_MASK access, bool protect) noexcept;

    SECURITY_ATTRIBUTES* Attributes() noexcept { return &m_attributes; }

private:
    // Room for a TOKEN_USER and an ACL with one allowing entry, for the largest SID.
    alignas(8) unsigned char m_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(
        8) unsigned char m_acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

}  // namespace utils
