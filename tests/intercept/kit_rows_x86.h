#pragma once

// 32-bit synthetic functions for the kit tests. Stack-argument functions read their int at
// [esp+4]; ecx-argument ones (fastcall) take it in ecx.

#include "kit_rows.h"

namespace intercept_test {

const bytes NOP5 = {0x90, 0x90, 0x90, 0x90, 0x90};
const bytes INT3_5 = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
// The 32-bit Windows entry: mov edi,edi; push ebp; mov ebp,esp; then mov eax,[ebp+8];
// add eax,7; pop ebp; ret
const bytes HOT_PATCHABLE = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45,
                             0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};
// Wine's gethostbyname entry: lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp;
// mov ebp,esp; then push ecx; mov eax,[ecx]; add eax,7; pop ecx; pop ebp; lea esp,[ecx-4]; ret
const bytes WINE_PROLOGUE = {0x8D, 0x4C, 0x24, 0x04, 0x83, 0xE4, 0xF0, 0xFF, 0x71,
                             0xFC, 0x55, 0x89, 0xE5, 0x51, 0x8B, 0x01, 0x83, 0xC0,
                             0x07, 0x59, 0x5D, 0x8D, 0x61, 0xFC, 0xC3};
// A first instruction longer than the jump: no thread can stand between two instructions
// the jump replaces. mov eax,[esp+0x00000004]; add eax,7; ret
const bytes LONG_FIRST_INSN = {0x8B, 0x84, 0x24, 0x04, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x07, 0xC3};
// xor eax,eax; ret: too short to take a jump
const bytes TOO_SHORT = {0x31, 0xC0, 0xC3};
// A PC thunk at the entry: call $+5; pop eax; mov eax,[eax+11] (the 7 at +16);
// add eax,[esp+4]; ret
const bytes PC_THUNK = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0x8B, 0x40, 0x0B, 0x03,
                        0x44, 0x24, 0x04, 0xC3, 0xCC, 0xCC, 0x07, 0x00, 0x00, 0x00};

const prologue_row PROLOGUE_ROWS[] = {
    {"HotPatchNopPadding", 0x108, NOP5, HOT_PATCHABLE, convention::stack_arg, plus_seven, true},
    {"HotPatchInt3Padding", 0x108, INT3_5, HOT_PATCHABLE, convention::stack_arg, plus_seven, true},
    // The hot-patch block would straddle a cache line here, so the plain form is used.
    {"HotPatchBlockAcrossLine", 0x142, NOP5, HOT_PATCHABLE, convention::stack_arg, plus_seven,
     false},
    {"HotPatchInt3BlockAcrossLine", 0x142, INT3_5, HOT_PATCHABLE, convention::stack_arg, plus_seven,
     false},
    // push ebp; mov ebp,esp; sub esp,8; mov eax,[ebp+8]; add eax,7; mov esp,ebp; pop ebp; ret
    {"PushEbpSubEspImm8",
     0x100,
     {},
     {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x8B, 0xE5, 0x5D,
      0xC3},
     convention::stack_arg,
     plus_seven,
     false},
    {"WineGetHostByName", 0x100, {}, WINE_PROLOGUE, convention::stack_arg, plus_seven, false},
    // The first 8 bytes cross a cache line: the jump goes in behind a 2-byte self-loop.
    {"WineGetHostByNameAtLineEnd",
     0x13D,
     {},
     WINE_PROLOGUE,
     convention::stack_arg,
     plus_seven,
     false},
    // call +11 (to mov eax,[esp+8]; add eax,7; ret); ret
    {"CallRel32",
     0x100,
     {},
     {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
      0xCC, 0xCC, 0xCC, 0xCC, 0x8B, 0x44, 0x24, 0x08, 0x83, 0xC0, 0x07, 0xC3},
     convention::stack_arg,
     plus_seven,
     false},
    // The callee reads its return address to find its data: it must see the original one.
    {"PcThunkCall", 0x100, {}, PC_THUNK, convention::stack_arg, plus_seven, false},
    // jmp +3 over three nops; mov eax,[esp+4]; add eax,7; ret
    {"JmpRel8",
     0x100,
     {},
     {0xEB, 0x03, 0x90, 0x90, 0x90, 0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3},
     convention::stack_arg,
     plus_seven,
     false},
    // test ecx,ecx; jz +4; lea eax,[ecx+7]; ret; mov eax,42; ret
    {"JccRel8",
     0x100,
     {},
     {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3},
     convention::ecx_arg,
     zero_is_42,
     false},
    // test ecx,ecx; jnz +6 (rel32 form); mov eax,42; ret; lea eax,[ecx+7]; ret
    {"JccRel32",
     0x100,
     {},
     {0x85, 0xC9, 0x0F, 0x85, 0x06, 0x00, 0x00, 0x00, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3, 0x8D,
      0x41, 0x07, 0xC3},
     convention::ecx_arg,
     zero_is_42,
     false},
    {"Disp32", 0x100, {}, LONG_FIRST_INSN, convention::stack_arg, plus_seven, false},
};

// push ebp; mov ebp,esp; test ecx,ecx; jz +0x60 | pop ebp; ret; nop... | at +0x70:
// jmp back to the mov, past a ret and further on than a fixed window would look
inline bytes branch_back_after_ret() {
    bytes code = {0x55, 0x8B, 0xEC, 0x85, 0xC9, 0x0F, 0x84, 0x60, 0x00, 0x00, 0x00, 0x5D, 0xC3};
    code.resize(0x70, 0x90);
    const bytes back = {0xE9, 0x00, 0x00, 0x00, 0x00, 0xC3};
    code.insert(code.end(), back.begin(), back.end());
    const std::int32_t rel = 1 - (0x70 + 5);
    for (int i = 0; i < 4; ++i) {
        code[0x71 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(rel) >> (8 * i));
    }
    return code;
}

const refused_row REFUSED_ROWS[] = {
    {"ThreeByteFunction", TOO_SHORT},
    {"UndefinedOpcode", {0x0F, 0x04, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    {"SaltUndefined", {0xD6, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    // mov eax,ecx; ret; nop...
    {"RetInsideMovedBytes", {0x8B, 0xC1, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90}},
    // jmp [0x00402000]
    {"IndirectJump", {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00, 0x90, 0x90}},
    // dec ecx; jnz back to the entry; lea eax,[ecx+7]; ret
    {"LoopToEntry", {0x49, 0x75, 0xFD, 0x8D, 0x41, 0x07, 0xC3}},
    // push ebp; mov ebp,esp; nop; nop | nop; jmp back to the mov
    {"LaterBranchIntoMovedBytes", {0x55, 0x8B, 0xEC, 0x90, 0x90, 0x90, 0xEB, 0xFA, 0xC3}},
    {"BranchBackPastARet", branch_back_after_ret()},
    // loop back to the entry: no rel32 form exists
    {"LoopInstruction", {0xE2, 0x03, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    // call edx, then more moved bytes: the callee would return to code that was moved away
    {"CallNotLastMoved", {0xFF, 0xD2, 0x90, 0x90, 0x90, 0xC3}},
    // nop; call [esp+4]: the pushed return address would move the operand
    {"IndirectCallThroughTheStack", {0x90, 0xFF, 0x54, 0x24, 0x04, 0xC3}},
    // call far [0x00402000]
    {"FarCall", {0xFF, 0x1D, 0x00, 0x20, 0x40, 0x00, 0xC3}},
};

// push ebp; mov ebp,esp; mov eax,[ebp+8]; add eax,7; test esp,esp; jz +0x100 (never
// taken); pop ebp; ret; nop; nop; nop
const bytes FORWARD_BRANCH_OFF_THE_REGION = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0,
                                             0x07, 0x85, 0xE4, 0x0F, 0x84, 0x00, 0x01, 0x00,
                                             0x00, 0x5D, 0xC3, 0x90, 0x90, 0x90};

// call [slot]; ret, where the callee returns its own return address: an indirect call
// moved as the last instruction must still return to the original code.
inline bytes indirect_call_entry(const void* /*entry: the operand is absolute*/, const void* slot) {
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(slot));
    return {0xFF,
            0x15,
            static_cast<std::uint8_t>(at),
            static_cast<std::uint8_t>(at >> 8),
            static_cast<std::uint8_t>(at >> 16),
            static_cast<std::uint8_t>(at >> 24),
            0xC3};
}
// mov eax,[esp]; ret
const bytes RETURN_ADDRESS_CALLEE = {0x8B, 0x04, 0x24, 0xC3};
constexpr std::size_t INDIRECT_CALL_LENGTH = 6;

}  // namespace intercept_test
