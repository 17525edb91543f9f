// The x64 guard resumes through the unwinder, which must hand the guard's caller back the
// callee-saved registers it had, even when the abandoned frames had changed them. The
// compiler cannot be made to keep values in registers across a call, so both ends are in
// assembly: a caller that loads a pattern into every callee-saved register, calls the guard
// and reports which ones came back changed, and a body that overwrites them all and faults.
#include "utils/SehGuard.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct CGuardedCall {
    decltype(&utils::CallGuarded) call;
    utils::SehBody body;
    void* context;
    utils::SehFilter filter;
    const void* filterContext;
    DWORD* caughtCode;
    bool result;
};

}  // namespace

extern "C" {
// Returns a mask: bits 0-7 rbx, rbp, rsi, rdi, r12-r15; bits 8-17 xmm6-xmm15 (low halves).
std::uint32_t seh_test_call_checking_registers(CGuardedCall* call);
void seh_test_clobber_and_fault(void*);
void seh_test_clobber_and_return(void*);
}

asm(R"(
    .text
    .p2align 4
    .globl seh_test_call_checking_registers
    .def seh_test_call_checking_registers; .scl 2; .type 32; .endef
    .seh_proc seh_test_call_checking_registers
seh_test_call_checking_registers:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $216, %rsp
    .seh_stackalloc 216
    movdqu %xmm6, 48(%rsp)
    .seh_savexmm %xmm6, 48
    movdqu %xmm7, 64(%rsp)
    .seh_savexmm %xmm7, 64
    movdqu %xmm8, 80(%rsp)
    .seh_savexmm %xmm8, 80
    movdqu %xmm9, 96(%rsp)
    .seh_savexmm %xmm9, 96
    movdqu %xmm10, 112(%rsp)
    .seh_savexmm %xmm10, 112
    movdqu %xmm11, 128(%rsp)
    .seh_savexmm %xmm11, 128
    movdqu %xmm12, 144(%rsp)
    .seh_savexmm %xmm12, 144
    movdqu %xmm13, 160(%rsp)
    .seh_savexmm %xmm13, 160
    movdqu %xmm14, 176(%rsp)
    .seh_savexmm %xmm14, 176
    movdqu %xmm15, 192(%rsp)
    .seh_savexmm %xmm15, 192
    .seh_endprologue
    movq %rcx, 208(%rsp)
    movq 40(%rcx), %rax
    movq %rax, 32(%rsp)
    movq 0(%rcx), %rax
    movq 32(%rcx), %r9
    movq 24(%rcx), %r8
    movq 16(%rcx), %rdx
    movq 8(%rcx), %rcx
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %rsi
    movabsq $0x4444444444444444, %rdi
    movabsq $0x5555555555555555, %r12
    movabsq $0x6666666666666666, %r13
    movabsq $0x7777777777777777, %r14
    movabsq $0x8888888888888888, %r15
    movq %rbx, %xmm6
    movq %rbp, %xmm7
    movq %rsi, %xmm8
    movq %rdi, %xmm9
    movq %r12, %xmm10
    movq %r13, %xmm11
    movq %r14, %xmm12
    movq %r15, %xmm13
    movq %rbx, %xmm14
    movq %rbp, %xmm15
    call *%rax
    movq 208(%rsp), %rcx
    movb %al, 48(%rcx)
    xorl %eax, %eax
    movabsq $0x1111111111111111, %rcx
    cmpq %rcx, %rbx
    je 1f
    orl $0x1, %eax
1:  movq %xmm6, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x100, %eax
1:  movq %xmm14, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x10000, %eax
1:  movabsq $0x2222222222222222, %rcx
    cmpq %rcx, %rbp
    je 1f
    orl $0x2, %eax
1:  movq %xmm7, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x200, %eax
1:  movq %xmm15, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x20000, %eax
1:  movabsq $0x3333333333333333, %rcx
    cmpq %rcx, %rsi
    je 1f
    orl $0x4, %eax
1:  movq %xmm8, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x400, %eax
1:  movabsq $0x4444444444444444, %rcx
    cmpq %rcx, %rdi
    je 1f
    orl $0x8, %eax
1:  movq %xmm9, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x800, %eax
1:  movabsq $0x5555555555555555, %rcx
    cmpq %rcx, %r12
    je 1f
    orl $0x10, %eax
1:  movq %xmm10, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x1000, %eax
1:  movabsq $0x6666666666666666, %rcx
    cmpq %rcx, %r13
    je 1f
    orl $0x20, %eax
1:  movq %xmm11, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x2000, %eax
1:  movabsq $0x7777777777777777, %rcx
    cmpq %rcx, %r14
    je 1f
    orl $0x40, %eax
1:  movq %xmm12, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x4000, %eax
1:  movabsq $0x8888888888888888, %rcx
    cmpq %rcx, %r15
    je 1f
    orl $0x80, %eax
1:  movq %xmm13, %rdx
    cmpq %rcx, %rdx
    je 1f
    orl $0x8000, %eax
1:  movdqu 48(%rsp), %xmm6
    movdqu 64(%rsp), %xmm7
    movdqu 80(%rsp), %xmm8
    movdqu 96(%rsp), %xmm9
    movdqu 112(%rsp), %xmm10
    movdqu 128(%rsp), %xmm11
    movdqu 144(%rsp), %xmm12
    movdqu 160(%rsp), %xmm13
    movdqu 176(%rsp), %xmm14
    movdqu 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    ret
    .seh_endproc

    .p2align 4
    .globl seh_test_clobber_and_fault
    .def seh_test_clobber_and_fault; .scl 2; .type 32; .endef
    .seh_proc seh_test_clobber_and_fault
seh_test_clobber_and_fault:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $168, %rsp
    .seh_stackalloc 168
    movdqu %xmm6, 0(%rsp)
    .seh_savexmm %xmm6, 0
    movdqu %xmm7, 16(%rsp)
    .seh_savexmm %xmm7, 16
    movdqu %xmm8, 32(%rsp)
    .seh_savexmm %xmm8, 32
    movdqu %xmm9, 48(%rsp)
    .seh_savexmm %xmm9, 48
    movdqu %xmm10, 64(%rsp)
    .seh_savexmm %xmm10, 64
    movdqu %xmm11, 80(%rsp)
    .seh_savexmm %xmm11, 80
    movdqu %xmm12, 96(%rsp)
    .seh_savexmm %xmm12, 96
    movdqu %xmm13, 112(%rsp)
    .seh_savexmm %xmm13, 112
    movdqu %xmm14, 128(%rsp)
    .seh_savexmm %xmm14, 128
    movdqu %xmm15, 144(%rsp)
    .seh_savexmm %xmm15, 144
    .seh_endprologue
    movq $-1, %rbx
    movq $-1, %rbp
    movq $-1, %rsi
    movq $-1, %rdi
    movq $-1, %r12
    movq $-1, %r13
    movq $-1, %r14
    movq $-1, %r15
    pcmpeqd %xmm6, %xmm6
    pcmpeqd %xmm7, %xmm7
    pcmpeqd %xmm8, %xmm8
    pcmpeqd %xmm9, %xmm9
    pcmpeqd %xmm10, %xmm10
    pcmpeqd %xmm11, %xmm11
    pcmpeqd %xmm12, %xmm12
    pcmpeqd %xmm13, %xmm13
    pcmpeqd %xmm14, %xmm14
    pcmpeqd %xmm15, %xmm15
    xorl %eax, %eax
    movl $1, (%rax)
    nop
    .seh_endproc

    .p2align 4
    .globl seh_test_clobber_and_return
    .def seh_test_clobber_and_return; .scl 2; .type 32; .endef
    .seh_proc seh_test_clobber_and_return
seh_test_clobber_and_return:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    movq $-1, %rbx
    popq %rbx
    ret
    .seh_endproc
)");

namespace {

std::uint32_t CallChecking(utils::SehBody body, bool* returned, DWORD* code) {
    CGuardedCall call{
        &utils::CallGuarded, body, nullptr, &utils::AcceptAnyException, nullptr, code, false};
    const std::uint32_t changed = seh_test_call_checking_registers(&call);
    *returned = call.result;
    return changed;
}

TEST(SehGuardX64, CallerRegistersSurviveACaughtException) {
    // Twice, so that state the first catch left behind shows in the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bool returned = true;
        DWORD code = 0;
        EXPECT_EQ(CallChecking(&seh_test_clobber_and_fault, &returned, &code), 0u);
        EXPECT_FALSE(returned);
        EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    }
}

TEST(SehGuardX64, CallerRegistersSurviveABodyThatReturns) {
    bool returned = false;
    DWORD code = 7;
    EXPECT_EQ(CallChecking(&seh_test_clobber_and_return, &returned, &code), 0u);
    EXPECT_TRUE(returned);
    EXPECT_EQ(code, 7u);
}

}  // namespace
