#include "utils/SehGuard.h"

namespace utils {
namespace {

// The system walks the thread's chain of these records from NT_TIB::ExceptionList; the
// registration must come first and live on the guarded call's stack.
struct CGuardFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    SehFilter filter;
    const void* filterContext;
    DWORD code;
    void* resume[5];
};

// fs:[0] is the head of the current thread's chain.
EXCEPTION_REGISTRATION_RECORD* ChainHead() noexcept {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(EXCEPTION_REGISTRATION_RECORD* head) noexcept {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION NTAPI GuardHandler(EXCEPTION_RECORD* exception, void* establisher, CONTEXT*,
                                         void*) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        return ExceptionContinueSearch;
    }
    auto* frame = static_cast<CGuardFrame*>(establisher);
    if (!frame->filter(*exception, frame->filterContext)) {
        return ExceptionContinueSearch;
    }
    frame->code = exception->ExceptionCode;
    // Let every handler between the fault and this frame clean up, and leave this frame at
    // the head of the chain; then resume in CallGuarded.
    ::RtlUnwind(establisher, nullptr, exception, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace

const void* SehChainHead() noexcept {
    return ChainHead();
}

__attribute__((noinline)) bool CallGuarded(SehBody body, void* context, SehFilter filter,
                                           const void* filterContext, DWORD* caughtCode) noexcept {
    CGuardFrame frame;
    frame.filter = filter;
    frame.filterContext = filterContext;
    frame.code = 0;
    frame.registration.Handler = &GuardHandler;
    frame.registration.Next = ChainHead();

    if (__builtin_setjmp(frame.resume) == 0) {
        SetChainHead(&frame.registration);
        body(context);
        SetChainHead(frame.registration.Next);
        return true;
    }
    SetChainHead(frame.registration.Next);
    if (caughtCode != nullptr) {
        *caughtCode = frame.code;
    }
    return false;
}

}  // namespace utils
