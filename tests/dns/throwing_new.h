#pragma once

#include <windows.h>

namespace test_dns {

// While one of these lives, every global operator new on the thread that built it throws
// std::bad_alloc; other threads allocate as usual. This is how a test makes the failure
// history's node allocation fail.
class CFailAllocations {
public:
    CFailAllocations() noexcept;
    ~CFailAllocations();

    CFailAllocations(const CFailAllocations&) = delete;
    CFailAllocations& operator=(const CFailAllocations&) = delete;

    // Allocations refused since this object was built.
    LONG Refused() const noexcept;

private:
    LONG m_refusedAtStart;
};

}  // namespace test_dns
