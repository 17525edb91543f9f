#pragma once

#include <windows.h>

#include <cstddef>

namespace utils {

// Decides whether a structured exception guard takes an exception. It sees the whole
// record, so it can judge by the faulting address as well as by the code; context is what
// the guard's caller handed in beside the filter. The filters do not depend on how the guard
// is built for an architecture.
using SehFilter = bool (*)(const EXCEPTION_RECORD& exception, const void* context) noexcept;

// A stretch of the address space, for filters that judge by address. A size of 0 holds
// nothing.
struct CMemoryRange {
    const volatile void* base;
    std::size_t size;
};

bool AcceptAnyException(const EXCEPTION_RECORD& exception, const void* context) noexcept;

// The faults that a mapped view of a section raises when the section is not what it claims:
// an in-page error anywhere (the file behind a view could not be read), and an access
// violation whose faulting address lies inside the CMemoryRange that context points to (the
// section's file was cut short, or its pages were never committed). Every other exception,
// an access violation elsewhere included, is declined.
bool AcceptMappedViewFault(const EXCEPTION_RECORD& exception, const void* context) noexcept;

}  // namespace utils
