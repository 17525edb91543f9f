#include "utils/SehGuard.h"

#include <cstddef>
#include <cstdint>

// x64 keeps no handler chain on the stack: the system finds a frame's handler through the
// unwind tables of the function that owns the frame. The guarded call is therefore a function
// of its own in assembly, whose table entry names GuardHandler as its exception handler, and a
// caught exception resumes inside it through RtlUnwindEx, which runs the unwind handlers of
// every frame in between and restores the registers those frames had saved.

extern "C" {
int utils_seh_guarded_call(utils::SehBody body, void* context, utils::SehFilter filter,
                           const void* filterContext, DWORD* caughtCode);
EXCEPTION_DISPOSITION utils_seh_guard_handler(EXCEPTION_RECORD* exception, void* establisher,
                                              CONTEXT* context, DISPATCHER_CONTEXT* dispatcher);
extern const char utils_seh_guard_resume[];
}

namespace {

// Where utils_seh_guarded_call keeps its arguments, as offsets from its stack pointer after
// the prologue, which is the establisher frame the system hands to the handler.
constexpr std::size_t FILTER_SLOT = 32;
constexpr std::size_t FILTER_CONTEXT_SLOT = 40;
constexpr std::size_t CAUGHT_CODE_SLOT = 48;

}  // namespace

// The frame: 32 bytes of home space for the body's call, the filter, its context and the
// code's destination (the fifth argument, which came on the stack). RtlUnwindEx enters
// utils_seh_guard_resume with the stack pointer back at the establisher frame and the code of
// the caught exception in eax.
asm(R"(
    .text
    .p2align 4
    .globl utils_seh_guarded_call
    .def utils_seh_guarded_call; .scl 2; .type 32; .endef
    .seh_proc utils_seh_guarded_call
utils_seh_guarded_call:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    .seh_handler utils_seh_guard_handler, @except
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq 96(%rsp), %rax
    movq %rax, 48(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    movl $1, %eax
    addq $56, %rsp
    ret
    .globl utils_seh_guard_resume
utils_seh_guard_resume:
    movq 48(%rsp), %rdx
    testq %rdx, %rdx
    jz 1f
    movl %eax, (%rdx)
1:
    xorl %eax, %eax
    addq $56, %rsp
    ret
    .seh_endproc
)");

static_assert(FILTER_SLOT == 32 && FILTER_CONTEXT_SLOT == 40 && CAUGHT_CODE_SLOT == 48,
              "the slots the assembly above uses");

extern "C" EXCEPTION_DISPOSITION utils_seh_guard_handler(EXCEPTION_RECORD* exception,
                                                         void* establisher, CONTEXT*,
                                                         DISPATCHER_CONTEXT* dispatcher) {
    // The table entry asks for this handler only while exceptions are dispatched, but a
    // nested dispatch may still pass it an unwinding record.
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        return ExceptionContinueSearch;
    }
    auto* frame = static_cast<char*>(establisher);
    const auto filter = *reinterpret_cast<utils::SehFilter*>(frame + FILTER_SLOT);
    const auto* filterContext = *reinterpret_cast<const void**>(frame + FILTER_CONTEXT_SLOT);
    if (!filter(*exception, filterContext)) {
        return ExceptionContinueSearch;
    }
    CONTEXT scratch;
    ::RtlUnwindEx(establisher, const_cast<char*>(utils_seh_guard_resume), exception,
                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(exception->ExceptionCode)),
                  &scratch, dispatcher->HistoryTable);
    // RtlUnwindEx does not come back when it reaches the target.
    return ExceptionContinueSearch;
}

namespace utils {

bool CallGuarded(SehBody body, void* context, SehFilter filter, const void* filterContext,
                 DWORD* caughtCode) noexcept {
    return utils_seh_guarded_call(body, context, filter, filterContext, caughtCode) != 0;
}

}  // namespace utils
