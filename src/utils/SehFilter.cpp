#include "utils/SehFilter.h"

namespace utils {

bool AcceptAnyException(const EXCEPTION_RECORD&, const void*) noexcept {
    return true;
}

bool AcceptMappedViewFault(const EXCEPTION_RECORD& exception, const void* context) noexcept {
    if (exception.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
        return true;
    }
    // An access violation's first two parameters are the kind of access and the address.
    if (exception.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || exception.NumberParameters < 2 ||
        context == nullptr) {
        return false;
    }
    const auto& view = *static_cast<const CMemoryRange*>(context);
    if (view.base == nullptr) {
        return false;
    }
    const auto base = reinterpret_cast<ULONG_PTR>(view.base);
    const ULONG_PTR address = exception.ExceptionInformation[1];
    // By subtraction, so that a range reaching the top of the address space cannot wrap.
    return address >= base && address - base < view.size;
}

}  // namespace utils
