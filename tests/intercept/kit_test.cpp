#include <windows.h>

#include "support/RowName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "code_patch.h"
#include "exec_buffer.h"
#include "exec_memory.h"
#include "intercept/intercept.h"
#include "kit_rows.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"
#include "utils/Handle.h"

namespace intercept_test {

int plus_seven(int x) {
    return x + 7;
}
int zero_is_42(int x) {
    return x == 0 ? 42 : x + 7;
}

}  // namespace intercept_test

namespace {

using namespace intercept_test;
using intercept::write_method;
using test_support::CThread;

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

// In 64-bit code the functions lie above 4 GB and far from the replacements, as ws2_32's
// do under Wine.
class KitPrologue : public ::testing::TestWithParam<prologue_row> {
protected:
    exec_buffer m_buffer{exec_buffer::placement::above_4gb};
};

TEST_P(KitPrologue, AttachRunsReplacementTrampolineKeepsOriginalDetachRestores) {
    const prologue_row& row = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    if (!row.padding.empty()) {
        m_buffer.put(row.entry_offset - row.padding.size(), row.padding.data(), row.padding.size());
    }
    std::uint8_t* entry = m_buffer.put(row.entry_offset, row.code.data(), row.code.size());
    const bytes before(entry - 16, entry + row.code.size() + 16);
    if constexpr (sizeof(void*) == 8) {
        ASSERT_GT(reinterpret_cast<std::uintptr_t>(entry), 0xFFFFFFFFull);
    }

    for (int x : {0, 5}) {
        ASSERT_EQ(call(entry, row.conv, x), row.expected(x)) << "synthetic function is wrong";
    }

    g_real = entry;
    ASSERT_EQ(attach_one(&g_real, hook_for(row.conv)), 0);
    EXPECT_NE(g_real, entry);
    EXPECT_TRUE(intercept::stub_in_reach(static_cast<std::uint8_t*>(g_real), entry))
        << "the trampoline is out of a rel32's reach of the function";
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

    const bytes attached(entry - 16, entry + row.code.size() + 16);
    ASSERT_EQ(detach_one(&g_real, hook_for(row.conv)), 0);
    EXPECT_EQ(g_real, entry);
    if (row.hot_patch) {
        // Only the entry's two bytes return; the padding keeps its jump for good.
        bytes expected = attached;
        expected[16] = before[16];
        expected[17] = before[17];
        EXPECT_EQ(bytes(entry - 16, entry + row.code.size() + 16), expected);
        EXPECT_EQ(entry[-5], 0xE9);
    } else {
        EXPECT_EQ(bytes(entry - 16, entry + row.code.size() + 16), before);
    }
    for (int x : {0, 5}) {
        EXPECT_EQ(call(entry, row.conv, x), row.expected(x));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KitPrologue, ::testing::ValuesIn(PROLOGUE_ROWS),
                         test_support::ROW_NAME);

class KitRefuses : public ::testing::TestWithParam<refused_row> {
protected:
    exec_buffer m_buffer;
};

TEST_P(KitRefuses, CommitFailsAndNothingChanges) {
    const refused_row& row = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    std::uint8_t* entry = m_buffer.put(0x100, row.code.data(), row.code.size());
    const bytes before(entry - 8, entry + row.code.size() + 8);

    g_real = entry;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourUpdateThread(::GetCurrentThread()), 0);
    EXPECT_EQ(DetourAttach(&g_real, reinterpret_cast<void*>(&hook_stack)), 0)
        << "attach only records";
    EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
    EXPECT_EQ(g_real, entry);
    EXPECT_EQ(bytes(entry - 8, entry + row.code.size() + 8), before);
    // The failed commit ended the transaction.
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourTransactionCommit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, KitRefuses, ::testing::ValuesIn(REFUSED_ROWS),
                         test_support::ROW_NAME);

// A small fixture with two independent, attachable functions.
class KitTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_buffer.base(), nullptr);
        m_first = m_buffer.put(0x100, WINE_PROLOGUE.data(), WINE_PROLOGUE.size());
        m_second = m_buffer.put(0x200, WINE_PROLOGUE.data(), WINE_PROLOGUE.size());
        m_refused = m_buffer.put(0x300, TOO_SHORT.data(), TOO_SHORT.size());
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
    {
        CThread other([&] {
            results[0] = DetourTransactionBegin();
            results[1] = DetourAttach(&g_first_real, FIRST_HOOK);
            results[2] = DetourUpdateThread(::GetCurrentThread());
            results[3] = DetourTransactionCommit();
        });
        ASSERT_TRUE(other.Started());
        ASSERT_TRUE(other.Join(10000));
    }
    for (LONG result : results) {
        EXPECT_EQ(result, ERROR_INVALID_OPERATION);
    }
    // The owner's transaction is still open and still empty.
    EXPECT_EQ(DetourTransactionCommit(), 0);
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
}

TEST_F(KitTransaction, AnotherThreadCannotBeEnlistedAndPoisonsTheCommit) {
    CThread thread([] {}, CThread::EStart::Suspended);
    ASSERT_TRUE(thread.Started());
    g_first_real = m_first;
    ASSERT_EQ(DetourTransactionBegin(), 0);
    EXPECT_EQ(DetourUpdateThread(::GetCurrentThread()), 0);
    HANDLE self = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                                  ::GetCurrentProcess(), &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
    const utils::CHandle self_owner(self);
    EXPECT_EQ(DetourUpdateThread(self), 0) << "a real handle to the caller is the caller";
    EXPECT_EQ(DetourUpdateThread(thread.Handle()), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DetourUpdateThread(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DetourAttach(&g_first_real, FIRST_HOOK), 0);
    EXPECT_EQ(DetourTransactionCommit(), ERROR_NOT_SUPPORTED) << "the first failure counts";
    EXPECT_EQ(g_first_real, m_first);
    EXPECT_TRUE(unchanged());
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

// --- the hot-patch form attached and detached again ---------------------------------------
// The hot-patch form exists in 32-bit code only.
#if !defined(__x86_64__) && !defined(_M_X64)

void* g_hot_real = nullptr;
constexpr int FIRST_OFFSET = 1000;
constexpr int SECOND_OFFSET = 2000;
int hot_first(int x) {
    return reinterpret_cast<stack_fn>(g_hot_real)(x) + FIRST_OFFSET;
}
int hot_second(int x) {
    return reinterpret_cast<stack_fn>(g_hot_real)(x) + SECOND_OFFSET;
}
void* const HOT_FIRST = reinterpret_cast<void*>(&hot_first);
void* const HOT_SECOND = reinterpret_cast<void*>(&hot_second);

// A hot-patchable function (nop padding, then mov edi,edi and x + 7) in a page of its own.
class KitHotPatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_buffer.base(), nullptr);
        m_buffer.put(0x103, NOP5.data(), NOP5.size());
        m_entry = m_buffer.put(0x108, HOT_PATCHABLE.data(), HOT_PATCHABLE.size());
        g_hot_real = m_entry;
    }
    void TearDown() override {
        if (g_hot_real != m_entry) {
            EXPECT_EQ(detach_one(&g_hot_real, m_attached), 0);
        }
    }

    bool attach(void* detour) {
        m_attached = detour;
        return attach_one(&g_hot_real, detour) == 0;
    }
    bool detach() { return detach_one(&g_hot_real, m_attached) == 0; }

    // The padding's jump and where it leads.
    bytes padding() const { return bytes(m_entry - 5, m_entry); }
    std::uint8_t* relay() const {
        std::int32_t displacement = 0;
        std::memcpy(&displacement, m_entry - 4, sizeof displacement);
        return m_entry + displacement;
    }
    bytes relay_code() const { return bytes(relay(), relay() + 6); }
    void* relay_pointer() const {
        std::uint32_t slot = 0;
        std::memcpy(&slot, relay() + 2, sizeof slot);
        return *reinterpret_cast<void* const*>(static_cast<std::uintptr_t>(slot));
    }

    exec_buffer m_buffer;
    std::uint8_t* m_entry = nullptr;
    void* m_attached = nullptr;
};

TEST_F(KitHotPatch, AfterTheFirstAttachOnlyTheEntrysTwoBytesAndTheRelaysPointerChange) {
    ASSERT_TRUE(attach(HOT_FIRST));
    ASSERT_EQ(m_entry[-5], 0xE9);
    const bytes jump = padding();
    const bytes relay_jump = relay_code();
    EXPECT_EQ(relay_jump[0], 0xFF);
    EXPECT_EQ(relay_jump[1], 0x25);
    EXPECT_EQ(relay_pointer(), HOT_FIRST);
    EXPECT_EQ(std::uintptr_t(relay() + 8) % sizeof(void*), 0u) << "the pointer is aligned";
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8 + FIRST_OFFSET);

    ASSERT_TRUE(detach());
    EXPECT_EQ(bytes(m_entry, m_entry + 2), (bytes{0x8B, 0xFF}));
    EXPECT_EQ(padding(), jump);
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8);

    // The same replacement again, then another one: the same padding, the same relay.
    ASSERT_TRUE(attach(HOT_FIRST));
    EXPECT_EQ(bytes(m_entry, m_entry + 2), (bytes{0xEB, 0xF9}));
    EXPECT_EQ(padding(), jump);
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8 + FIRST_OFFSET);
    ASSERT_TRUE(detach());
    ASSERT_TRUE(attach(HOT_SECOND));
    EXPECT_EQ(g_hot_real, m_entry + 2);
    EXPECT_EQ(padding(), jump);
    EXPECT_EQ(relay_code(), relay_jump);
    EXPECT_EQ(relay_pointer(), HOT_SECOND);
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8 + SECOND_OFFSET);
    ASSERT_TRUE(detach());
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8);
    EXPECT_EQ(relay_pointer(), HOT_SECOND) << "a detach changes only the entry's two bytes";
}

// A padding whose jump leads anywhere but to a relay of the kit is no hot-patch padding: the
// plain form is used and the padding is left alone.
TEST_F(KitHotPatch, AJumpInThePaddingThatIsNotOursIsLeftAlone) {
    m_buffer.put(0x103, {0xE9, 0x00, 0x01, 0x00, 0x00});
    const bytes foreign = padding();
    ASSERT_TRUE(attach(HOT_FIRST));
    EXPECT_EQ(m_entry[0], 0xE9) << "the plain form";
    EXPECT_EQ(padding(), foreign);
    EXPECT_EQ(call(m_entry, convention::stack_arg, 1), 8 + FIRST_OFFSET);
    ASSERT_TRUE(detach());
    EXPECT_EQ(bytes(m_entry, m_entry + HOT_PATCHABLE.size()), HOT_PATCHABLE);
}

// A caller placed (SetThreadContext) at each instruction boundary it can occupy in the
// hot-patch path, then let go: it must run the original function or a replacement, and
// return with its result to a landing that stores it and ends the thread.
class KitHotPatchPlaced : public KitHotPatch {
protected:
    static inline volatile LONG s_parked = 0;
    static inline volatile LONG s_release = 0;
    static inline volatile LONG s_landed = 0;
    static inline volatile LONG s_result = 0;

    static DWORD WINAPI park(void*) {
        ::InterlockedExchange(&s_parked, 1);
        while (s_release == 0) {
            YieldProcessor();
        }
        return 0;
    }

    void SetUp() override {
        KitHotPatch::SetUp();
        // mov [s_result], eax; mov dword [s_landed], 1; push 0; mov eax, ExitThread; call eax
        const auto address = [](const volatile void* p) {
            return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
        };
        const std::uint32_t exit_thread = address(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "ExitThread")));
        ASSERT_NE(exit_thread, 0u);
        std::uint8_t code[24] = {0xA3, 0, 0, 0,    0,    0xC7, 0x05, 0, 0, 0, 0,    1,
                                 0,    0, 0, 0x6A, 0x00, 0xB8, 0,    0, 0, 0, 0xFF, 0xD0};
        const std::uint32_t result_at = address(&s_result);
        const std::uint32_t landed_at = address(&s_landed);
        std::memcpy(code + 1, &result_at, 4);
        std::memcpy(code + 7, &landed_at, 4);
        std::memcpy(code + 18, &exit_thread, 4);
        m_landing = m_buffer.put(0x400, code, sizeof code);
    }

    // Runs a parked thread from `at` as if it had just called the function with x; its
    // result, or -1 when it did not land.
    int run_from(const void* at, int x) {
        s_parked = 0;
        s_release = 0;
        s_landed = 0;
        s_result = -1;
        utils::CHandle thread(::CreateThread(nullptr, 0, &park, nullptr, 0, nullptr));
        if (!thread || !test_support::WaitUntil([] { return s_parked != 0; })) {
            ADD_FAILURE() << "the thread did not start";
            ::InterlockedExchange(&s_release, 1);
            return -1;
        }
        if (::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
            ADD_FAILURE() << "SuspendThread failed";
            ::InterlockedExchange(&s_release, 1);
            return -1;
        }
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        bool placed = ::GetThreadContext(thread.get(), &context) != FALSE;
        if (placed) {
            // The call's frame, the return address and then the argument, goes over the top
            // of the parked one: that memory is committed, and the thread never returns to
            // it. Nothing below the stack pointer is touched while the thread is suspended.
            auto* frame =
                reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(context.Esp));
            frame[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m_landing));
            frame[1] = static_cast<std::uint32_t>(x);
            context.Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frame));
            context.Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(at));
            placed = ::SetThreadContext(thread.get(), &context) != FALSE;
        }
        if (!placed) {
            ADD_FAILURE() << "the thread could not be placed";
            ::InterlockedExchange(&s_release, 1);
        }
        ::ResumeThread(thread.get());
        EXPECT_EQ(::WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
        return s_landed != 0 ? static_cast<int>(s_result) : -1;
    }

    std::uint8_t* m_landing = nullptr;
};

TEST_F(KitHotPatchPlaced, EveryBoundaryAfterADetachRunsTheOriginalOrTheReplacement) {
    ASSERT_TRUE(attach(HOT_FIRST));
    ASSERT_TRUE(detach());
    // The entry leads to the original; a caller that took the jump before the detach goes
    // on to the replacement it was bound for, which calls the original itself.
    EXPECT_EQ(run_from(m_entry, 1), 8);
    EXPECT_EQ(run_from(m_entry + 2, 1), 8);
    EXPECT_EQ(run_from(m_entry - 5, 1), 8 + FIRST_OFFSET);
    EXPECT_EQ(run_from(relay(), 1), 8 + FIRST_OFFSET);
}

TEST_F(KitHotPatchPlaced, EveryBoundaryAfterAnAttachWithAnotherReplacementRunsIt) {
    ASSERT_TRUE(attach(HOT_FIRST));
    ASSERT_TRUE(detach());
    ASSERT_TRUE(attach(HOT_SECOND));
    EXPECT_EQ(run_from(m_entry, 2), 9 + SECOND_OFFSET);
    EXPECT_EQ(run_from(m_entry - 5, 2), 9 + SECOND_OFFSET);
    EXPECT_EQ(run_from(relay(), 2), 9 + SECOND_OFFSET);
    EXPECT_EQ(run_from(m_entry + 2, 2), 9) << "past mov edi,edi is the original";
}

#endif

// --- where in a cache line the entry lies ----------------------------------------------

// What the entry's 5-byte jump gets at each offset within a line: one compare-exchange
// while the 8 bytes fit the line, the self-loop while the loop's 2 bytes do, and at the
// line's last byte a refusal, because the loop itself would straddle two lines.
write_method expected_method(unsigned offset) {
    if (offset + intercept::ATOMIC_WRITE_LENGTH <= intercept::CACHE_LINE) {
        return write_method::one_exchange;
    }
    return offset + 1 < intercept::CACHE_LINE ? write_method::behind_self_loop
                                              : write_method::refused;
}

class KitEntryOffset : public ::testing::TestWithParam<unsigned> {
protected:
    exec_buffer m_buffer;
};

TEST_P(KitEntryOffset, GetsItsWriteMethodOrARefusalWithNothingWritten) {
    const unsigned offset = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    std::uint8_t* entry =
        m_buffer.put(0x100 + offset, LONG_FIRST_INSN.data(), LONG_FIRST_INSN.size());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(entry) % intercept::CACHE_LINE, offset);
    const write_method method = intercept::write_method_for(entry, intercept::JMP_REL32_LENGTH);
    EXPECT_EQ(method, expected_method(offset));
    const bytes before(entry - 8, entry + LONG_FIRST_INSN.size() + 8);

    g_real = entry;
    const LONG attached = attach_one(&g_real, reinterpret_cast<void*>(&hook_stack));
    if (method == write_method::refused) {
        EXPECT_EQ(attached, ERROR_INVALID_BLOCK);
        EXPECT_EQ(g_real, entry);
        EXPECT_EQ(bytes(entry - 8, entry + LONG_FIRST_INSN.size() + 8), before);
        return;
    }
    ASSERT_EQ(attached, 0);
    EXPECT_EQ(entry[0], 0xE9);
    EXPECT_EQ(call(entry, convention::stack_arg, 3), 10 + HOOK_OFFSET);
    EXPECT_EQ(call(g_real, convention::stack_arg, 3), 10);
    ASSERT_EQ(detach_one(&g_real, reinterpret_cast<void*>(&hook_stack)), 0);
    EXPECT_EQ(bytes(entry - 8, entry + LONG_FIRST_INSN.size() + 8), before);
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, KitEntryOffset, ::testing::Range(0u, 64u));

// Callers run the function on other threads while it is attached and detached again and
// again, at an offset of each write method. Its first instruction is longer than the jump,
// so no caller can stand between two of the instructions the jump replaces.
std::uint8_t* g_busy_entry = nullptr;
void* g_busy_real = nullptr;
volatile LONG g_busy_hook_calls = 0;
// How long the attach and detach cycles may go on until a call went through the replacement.
constexpr DWORD SEEN_BOUND_MS = 30000;

int busy_hook(int x) {
    ::InterlockedIncrement(&g_busy_hook_calls);
    return reinterpret_cast<stack_fn>(g_busy_real)(x);
}

class KitConcurrent : public ::testing::TestWithParam<unsigned> {
protected:
    exec_buffer m_buffer;
};

TEST_P(KitConcurrent, CallersSeeTheRightResultWhileTheEntryIsAttachedAndDetached) {
    const unsigned offset = GetParam();
    ASSERT_NE(m_buffer.base(), nullptr);
    g_busy_entry = m_buffer.put(0x100 + offset, LONG_FIRST_INSN.data(), LONG_FIRST_INSN.size());
    const bytes before(g_busy_entry - 8, g_busy_entry + LONG_FIRST_INSN.size() + 8);
    const bool refused = expected_method(offset) == write_method::refused;
    g_busy_real = g_busy_entry;
    g_busy_hook_calls = 0;

    volatile LONG stop = 0;
    volatile LONG calls = 0;
    volatile LONG wrong = 0;
    std::vector<std::unique_ptr<CThread>> callers;
    for (int i = 0; i < 6; ++i) {
        callers.push_back(std::make_unique<CThread>([&] {
            for (int x = 0; stop == 0; x = (x + 1) & 0xFFFF) {
                if (reinterpret_cast<stack_fn>(g_busy_entry)(x) != x + 7) {
                    ::InterlockedIncrement(&wrong);
                }
                ::InterlockedIncrement(&calls);
            }
        }));
        ASSERT_TRUE(callers.back()->Started());
    }

    ASSERT_TRUE(test_support::WaitUntil([&] { return calls >= 1000; }))
        << "the callers did not get going";

    void* hook = reinterpret_cast<void*>(&busy_hook);
    const LONG attach_result = refused ? ERROR_INVALID_BLOCK : 0;
    const LONG detach_result = refused ? ERROR_NOT_FOUND : 0;
    int unexpected = 0;
    auto cycle = [&] {
        unexpected += attach_one(&g_busy_real, hook) != attach_result;
        unexpected += detach_one(&g_busy_real, hook) != detach_result;
    };
    for (int i = 0; i < 500; ++i) {
        cycle();
    }
    // A call goes through the replacement only when a caller runs while the entry is attached;
    // on a busy machine the callers may not be scheduled in any of the cycles above. Cycle on
    // until one was, within a bound.
    const DWORD extraStart = ::GetTickCount();
    while (!refused && g_busy_hook_calls == 0 && ::GetTickCount() - extraStart < SEEN_BOUND_MS) {
        cycle();
    }
    ::InterlockedExchange(&stop, 1);
    for (auto& caller : callers) {
        EXPECT_TRUE(caller->Join(30000));
    }

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unexpected, 0);
    if (refused) {
        EXPECT_EQ(g_busy_hook_calls, 0);
    } else {
        EXPECT_GT(g_busy_hook_calls, 0)
            << "no call went through the replacement in " << SEEN_BOUND_MS << " ms of cycles";
    }
    EXPECT_EQ(g_busy_real, g_busy_entry);
    EXPECT_EQ(bytes(g_busy_entry - 8, g_busy_entry + LONG_FIRST_INSN.size() + 8), before);
}

INSTANTIATE_TEST_SUITE_P(OneOfEachMethod, KitConcurrent, ::testing::Values(0u, 60u, 63u));

// --- what the relocation follows and moves ---------------------------------------------

// The function's last bytes end its committed region and a forward branch points beyond
// it: following the function stops at the region's end instead of reading into the
// reserved page behind it.
TEST(KitFollowsTheFunction, NeverReadsPastTheCommittedRegion) {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    auto* base = static_cast<std::uint8_t*>(
        ::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(::VirtualAlloc(base, page, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
    std::memset(base, 0xCC, page);
    const bytes code = FORWARD_BRANCH_OFF_THE_REGION;
    std::uint8_t* entry = base + page - code.size();
    std::memcpy(entry, code.data(), code.size());
    ::FlushInstructionCache(::GetCurrentProcess(), entry, code.size());
    ASSERT_EQ(call(entry, convention::stack_arg, 4), 11);

    g_real = entry;
    ASSERT_EQ(attach_one(&g_real, reinterpret_cast<void*>(&hook_stack)), 0);
    EXPECT_EQ(call(entry, convention::stack_arg, 4), 11 + HOOK_OFFSET);
    ASSERT_EQ(detach_one(&g_real, reinterpret_cast<void*>(&hook_stack)), 0);
    EXPECT_EQ(bytes(entry, entry + code.size()), code);
    ::VirtualFree(base, 0, MEM_RELEASE);
}

// An indirect call as the last moved instruction: the callee returns its own return address,
// which must be the original one right after the call, not a place inside the stub.
TEST(KitMovedCall, AnIndirectCallReturnsToTheOriginalCode) {
    exec_buffer buffer;
    ASSERT_NE(buffer.base(), nullptr);
    std::uint8_t* callee =
        buffer.put(0x300, RETURN_ADDRESS_CALLEE.data(), RETURN_ADDRESS_CALLEE.size());
    void** slot = reinterpret_cast<void**>(buffer.base() + 0x400);
    *slot = callee;
    const bytes code = indirect_call_entry(buffer.base() + 0x100, slot);
    std::uint8_t* entry = buffer.put(0x100, code.data(), code.size());
    using address_fn = std::uintptr_t (*)();
    const auto returned = [](const void* fn) {
        return reinterpret_cast<address_fn>(const_cast<void*>(fn))();
    };
    const std::uintptr_t after_call =
        reinterpret_cast<std::uintptr_t>(entry) + INDIRECT_CALL_LENGTH;
    ASSERT_EQ(returned(entry), after_call);

    g_real = entry;
    ASSERT_EQ(attach_one(&g_real, reinterpret_cast<void*>(&hook_stack)), 0);
    EXPECT_NE(g_real, entry);
    EXPECT_EQ(returned(g_real), after_call);
    ASSERT_EQ(detach_one(&g_real, reinterpret_cast<void*>(&hook_stack)), 0);
    EXPECT_EQ(bytes(entry, entry + code.size()), code);
}

}  // namespace
