#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "exec_buffer.h"
#include "intercept/intercept.h"

namespace {

using intercept_test::exec_buffer;
using bytes = std::vector<std::uint8_t>;

enum class convention { stack_arg, ecx_arg };

using stack_fn = int (*)(int);
using ecx_fn = int(__fastcall*)(int);

// The variable the kit rewrites; the replacements call the original through it.
void* g_real = nullptr;
constexpr int HOOK_OFFSET = 1000;

int hook_stack(int x) {
    return reinterpret_cast<stack_fn>(g_real)(x) + HOOK_OFFSET;
}
int __fastcall hook_ecx(int x) {
    return reinterpret_cast<ecx_fn>(g_real)(x) + HOOK_OFFSET;
}

int call(const void* fn, convention conv, int x) {
    if (conv == convention::stack_arg) {
        return reinterpret_cast<stack_fn>(const_cast<void*>(fn))(x);
    }
    return reinterpret_cast<ecx_fn>(const_cast<void*>(fn))(x);
}

void* hook_for(convention conv) {
    return conv == convention::stack_arg ? reinterpret_cast<void*>(&hook_stack)
                                         : reinterpret_cast<void*>(&hook_ecx);
}

int plus_seven(int x) {
    return x + 7;
}
int zero_is_42(int x) {
    return x == 0 ? 42 : x + 7;
}

LONG attach_one(void** pointer, void* detour) {
    LONG error = DetourTransactionBegin();
    if (error != 0) {
        return error;
    }
    DetourUpdateThread(::GetCurrentThread());
    DetourAttach(pointer, detour);
    return DetourTransactionCommit();
}

LONG detach_one(void** pointer, void* detour) {
    LONG error = DetourTransactionBegin();
    if (error != 0) {
        return error;
    }
    DetourUpdateThread(::GetCurrentThread());
    DetourDetach(pointer, detour);
    return DetourTransactionCommit();
}

struct prologue_row {
    const char* name;
    std::size_t entry_offset;
    bytes padding;  // placed just before the entry
    bytes code;
    convention conv;
    int (*expected)(int);
    bool hot_patch;
};

void PrintTo(const prologue_row& row, std::ostream* os) {
    *os << row.name << " at +" << row.entry_offset << ":";
    for (std::uint8_t b : row.code) {
        char text[4];
        std::snprintf(text, sizeof text, " %02x", b);
        *os << text;
    }
}

const bytes NOP5 = {0x90, 0x90, 0x90, 0x90, 0x90};
const bytes INT3_5 = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
// mov edi,edi; push ebp; mov ebp,esp; mov eax,[ebp+8]; add eax,7; pop ebp; ret
const bytes HOT_PATCHABLE = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45,
                             0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};
// lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp; mov ebp,esp; push ecx;
// mov eax,[ecx]; add eax,7; pop ecx; pop ebp; lea esp,[ecx-4]; ret
const bytes WINE_PROLOGUE = {0x8D, 0x4C, 0x24, 0x04, 0x83, 0xE4, 0xF0, 0xFF, 0x71,
                             0xFC, 0x55, 0x89, 0xE5, 0x51, 0x8B, 0x01, 0x83, 0xC0,
                             0x07, 0x59, 0x5D, 0x8D, 0x61, 0xFC, 0xC3};

const prologue_row PROLOGUE_ROWS[] = {
    {"HotPatchNopPadding", 0x108, NOP5, HOT_PATCHABLE, convention::stack_arg, plus_seven, true},
    {"MovEdiEdiInt3Padding", 0x108, INT3_5, HOT_PATCHABLE, convention::stack_arg, plus_seven,
     false},
    // The hot-patch block would straddle a cache line here, so the plain form is used.
    {"HotPatchBlockAcrossLine", 0x142, NOP5, HOT_PATCHABLE, convention::stack_arg, plus_seven,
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
    // mov eax,[esp+0x00000004] (SIB, disp32); add eax,7; ret
    {"Disp32",
     0x100,
     {},
     {0x8B, 0x84, 0x24, 0x04, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x07, 0xC3},
     convention::stack_arg,
     plus_seven,
     false},
};

class KitPrologue : public ::testing::TestWithParam<prologue_row> {
protected:
    exec_buffer m_buffer;
};

TEST_P(KitPrologue, AttachRunsReplacementTrampolineKeepsOriginalDetachRestores) {
    const prologue_row& row = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    if (!row.padding.empty()) {
        m_buffer.put(row.entry_offset - row.padding.size(), row.padding.data(), row.padding.size());
    }
    std::uint8_t* entry = m_buffer.put(row.entry_offset, row.code.data(), row.code.size());
    const bytes before(entry - 16, entry + row.code.size() + 16);

    for (int x : {0, 5}) {
        ASSERT_EQ(call(entry, row.conv, x), row.expected(x)) << "synthetic function is wrong";
    }

    g_real = entry;
    ASSERT_EQ(attach_one(&g_real, hook_for(row.conv)), 0);
    EXPECT_NE(g_real, entry);
    if (row.hot_patch) {
        EXPECT_EQ(entry[0], 0xEB);
        EXPECT_EQ(entry[1], 0xF9);
        EXPECT_EQ(entry[-5], 0xE9);
        EXPECT_EQ(g_real, entry + 2);
    } else {
        EXPECT_EQ(entry[0], 0xE9);
        EXPECT_EQ(std::memcmp(entry - 16, before.data(), 16), 0) << "padding was touched";
    }
    for (int x : {0, 5, -3}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(call(entry, row.conv, x), row.expected(x) + HOOK_OFFSET);
        EXPECT_EQ(call(g_real, row.conv, x), row.expected(x));
    }

    ASSERT_EQ(detach_one(&g_real, hook_for(row.conv)), 0);
    EXPECT_EQ(g_real, entry);
    EXPECT_EQ(bytes(entry - 16, entry + row.code.size() + 16), before);
    for (int x : {0, 5}) {
        EXPECT_EQ(call(entry, row.conv, x), row.expected(x));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KitPrologue, ::testing::ValuesIn(PROLOGUE_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

struct refused_row {
    const char* name;
    bytes code;
};

void PrintTo(const refused_row& row, std::ostream* os) {
    *os << row.name;
}

const refused_row REFUSED_ROWS[] = {
    // xor eax,eax; ret, then int3 filler
    {"ThreeByteFunction", {0x31, 0xC0, 0xC3}},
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
    // loop back to the entry: no rel32 form exists
    {"LoopInstruction", {0xE2, 0x03, 0x90, 0x90, 0x90, 0x90, 0xC3}},
};

class KitRefuses : public ::testing::TestWithParam<refused_row> {
protected:
    exec_buffer m_buffer;
};

TEST_P(KitRefuses, CommitFailsAndNothingChanges) {
    const refused_row& row = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    std::uint8_t* entry = m_buffer.put(0x100, row.code.data(), row.code.size());
    const bytes before(entry - 8, entry + 32);

    g_real = entry;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourUpdateThread(::GetCurrentThread()), 0);
    EXPECT_EQ(DetourAttach(&g_real, reinterpret_cast<void*>(&hook_stack)), 0)
        << "attach only records";
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
    EXPECT_EQ(g_real, entry);
    EXPECT_EQ(bytes(entry - 8, entry + 32), before);
    // The failed commit ended the transaction.
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourTransactionCommit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, KitRefuses, ::testing::ValuesIn(REFUSED_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// A small fixture with two independent, attachable functions.
class KitTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_buffer.base(), nullptr);
        m_first = m_buffer.put(0x100, WINE_PROLOGUE.data(), WINE_PROLOGUE.size());
        m_second = m_buffer.put(0x200, WINE_PROLOGUE.data(), WINE_PROLOGUE.size());
        m_refused = m_buffer.put(0x300, {0x31, 0xC0, 0xC3});
        m_firstBefore.assign(m_first, m_first + 16);
        m_secondBefore.assign(m_second, m_second + 16);
    }

    bool unchanged() const {
        return bytes(m_first, m_first + 16) == m_firstBefore &&
               bytes(m_second, m_second + 16) == m_secondBefore;
    }

    exec_buffer m_buffer;
    std::uint8_t* m_first = nullptr;
    std::uint8_t* m_second = nullptr;
    std::uint8_t* m_refused = nullptr;
    bytes m_firstBefore;
    bytes m_secondBefore;
};

void* g_first_real = nullptr;
void* g_second_real = nullptr;
int first_hook(int x) {
    return reinterpret_cast<stack_fn>(g_first_real)(x) + 1;
}
int second_hook(int x) {
    return reinterpret_cast<stack_fn>(g_second_real)(x) + 2;
}
void* const FIRST_HOOK = reinterpret_cast<void*>(&first_hook);
void* const SECOND_HOOK = reinterpret_cast<void*>(&second_hook);

TEST_F(KitTransaction, CallsOutsideATransactionFail) {
    g_first_real = m_first;
    EXPECT_EQ(DetourUpdateThread(::GetCurrentThread()), ERROR_INVALID_OPERATION);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), ERROR_INVALID_OPERATION);
    EXPECT_EQ(DetourDetach(&g_first_real, FIRST_HOOK), ERROR_INVALID_OPERATION);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_OPERATION);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, OneOpenTransactionOwnedByItsThread) {
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourTransactionBegin(), ERROR_INVALID_OPERATION);

    g_first_real = m_first;
    LONG results[4] = {-1, -1, -1, -1};
    auto other = [&] {
        results[0] = DetourTransactionBegin();
        results[1] = DetourAttach(&g_first_real, FIRST_HOOK);
        results[2] = DetourUpdateThread(::GetCurrentThread());
        results[3] = DetourTransactionCommit();
    };
    struct thunk {
        static DWORD WINAPI run(void* context) {
            (*static_cast<decltype(other)*>(context))();
            return 0;
        }
    };
    HANDLE thread = ::CreateThread(nullptr, 0, &thunk::run, &other, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    ::CloseHandle(thread);
    for (LONG result : results) {
        EXPECT_EQ(result, ERROR_INVALID_OPERATION);
    }
    // The owner's transaction is still open and still empty.
    EXPECT_EQ(DetourTransactionCommit(), 0);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
}

DWORD WINAPI return_at_once(void*) {
    return 0;
}

TEST_F(KitTransaction, AnotherThreadCannotBeEnlistedAndPoisonsTheCommit) {
    HANDLE thread = ::CreateThread(nullptr, 0, &return_at_once, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    g_first_real = m_first;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourUpdateThread(::GetCurrentThread()), 0);
    HANDLE self = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                                  ::GetCurrentProcess(), &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(DetourUpdateThread(self), 0) << "a real handle to the caller is the caller";
    EXPECT_EQ(DetourUpdateThread(thread), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
    ::ResumeThread(thread);
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    ::CloseHandle(self);
}

TEST_F(KitTransaction, OneRefusedOperationAbandonsTheWholeCommit) {
    g_first_real = m_first;
    g_second_real = m_second;
    void* refused = m_refused;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourAttach(&g_second_real, SECOND_HOOK), 0);
    EXPECT_EQ(DetourAttach(&refused, FIRST_HOOK), 0);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_EQ(g_second_real, m_second);
    EXPECT_EQ(refused, m_refused);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(call(m_first, convention::stack_arg, 1), 8);
}

TEST_F(KitTransaction, BadArgumentsFailTheCallAndTheCommit) {
    g_first_real = m_first;
    void* null_target = nullptr;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourAttach(&null_target, FIRST_HOOK), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DetourAttach(nullptr, FIRST_HOOK), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, SeveralOperationsCommitTogether) {
    g_first_real = m_first;
    g_second_real = m_second;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourAttach(&g_second_real, SECOND_HOOK), 0);
    ASSERT_EQ(DetourTransactionCommit(), 0);
    EXPECT_EQ(call(m_first, convention::stack_arg, 1), 9);
    EXPECT_EQ(call(m_second, convention::stack_arg, 1), 10);

    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourDetach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourDetach(&g_second_real, SECOND_HOOK), 0);
    ASSERT_EQ(DetourTransactionCommit(), 0);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_EQ(g_second_real, m_second);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, TheSameFunctionTwiceInOneTransactionIsRefused) {
    g_first_real = m_first;
    void* again = m_first;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourAttach(&again, SECOND_HOOK), 0);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_OPERATION);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, DetachWithoutAttachFailsAndWritesNothing) {
    g_first_real = m_first;
    EXPECT_EQ(detach_one(&g_first_real, FIRST_HOOK), ERROR_NOT_FOUND);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());

    // Attached, but detached with the wrong replacement.
    ASSERT_EQ(attach_one(&g_first_real, FIRST_HOOK), 0);
    void* trampoline = g_first_real;
    const bytes patched(m_first, m_first + 16);
    EXPECT_EQ(detach_one(&g_first_real, SECOND_HOOK), ERROR_NOT_FOUND);
    EXPECT_EQ(g_first_real, trampoline);
    EXPECT_EQ(bytes(m_first, m_first + 16), patched);
    ASSERT_EQ(detach_one(&g_first_real, FIRST_HOOK), 0);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, DetachRefusesAnEntrySomeoneElseRewrote) {
    g_first_real = m_first;
    ASSERT_EQ(attach_one(&g_first_real, FIRST_HOOK), 0);
    void* trampoline = g_first_real;
    const bytes ours(m_first, m_first + 5);
    m_buffer.put(0x100, {0xE9, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(detach_one(&g_first_real, FIRST_HOOK), ERROR_INVALID_DATA);
    EXPECT_EQ(g_first_real, trampoline);
    EXPECT_EQ(m_first[1], 0x11);
    // Put ours back so the interception can be removed properly.
    m_buffer.put(0x100, ours.data(), ours.size());
    EXPECT_EQ(detach_one(&g_first_real, FIRST_HOOK), 0);
    EXPECT_TRUE(unchanged());
}

// A second interception on an already intercepted entry moves the first one's jmp rel32;
// both run, innermost last, and they come off in reverse order.
TEST_F(KitTransaction, InterceptionsChainAndUnwindInReverse) {
    g_first_real = m_first;
    g_second_real = m_first;
    ASSERT_EQ(attach_one(&g_first_real, FIRST_HOOK), 0);
    ASSERT_EQ(attach_one(&g_second_real, SECOND_HOOK), 0);
    EXPECT_EQ(call(m_first, convention::stack_arg, 1), 1 + 7 + 1 + 2);
    EXPECT_EQ(call(g_second_real, convention::stack_arg, 1), 1 + 7 + 1);

    EXPECT_EQ(detach_one(&g_first_real, FIRST_HOOK), ERROR_INVALID_DATA)
        << "the outer interception still owns the entry";
    ASSERT_EQ(detach_one(&g_second_real, SECOND_HOOK), 0);
    EXPECT_EQ(call(m_first, convention::stack_arg, 1), 1 + 7 + 1);
    ASSERT_EQ(detach_one(&g_first_real, FIRST_HOOK), 0);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, AttachingAgainReusesTheStub) {
    g_first_real = m_first;
    ASSERT_EQ(attach_one(&g_first_real, FIRST_HOOK), 0);
    void* first_stub = g_first_real;
    ASSERT_EQ(detach_one(&g_first_real, FIRST_HOOK), 0);
    ASSERT_EQ(attach_one(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(g_first_real, first_stub);
    EXPECT_EQ(call(m_first, convention::stack_arg, 2), 10);
    ASSERT_EQ(detach_one(&g_first_real, FIRST_HOOK), 0);
    EXPECT_TRUE(unchanged());
}

}  // namespace
