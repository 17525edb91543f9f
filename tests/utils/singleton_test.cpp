#include "utils/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_builds{0};

class CCounted : public utils::CSingleton<CCounted> {
public:
    CCounted() {
        ++g_builds;
        // Widen the window in which other threads find the build claimed.
        for (int i = 0; i < 50; ++i) {
            ::SwitchToThread();
        }
    }
    int m_value = 42;
};

TEST(Singleton, ManyThreadsFirstCallBuildOnce) {
    constexpr int THREADS = 16;
    std::atomic<bool> go{false};
    std::vector<CCounted*> seen(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            seen[i] = CCounted::GetInstance();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_builds.load(), 1);
    for (CCounted* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_NE(reinterpret_cast<ULONG_PTR>(p), 1u);
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(p->m_value, 42);
    }
    EXPECT_EQ(CCounted::GetInstance(), seen[0]);
}

// Fails the first build after a pause, so that other threads are yielding on the word
// while it throws; the second build succeeds.
std::atomic<int> g_flakyAttempts{0};
std::atomic<bool> g_flakyInside{false};
std::atomic<bool> g_flakyRelease{false};

class CFlaky : public utils::CSingleton<CFlaky> {
public:
    CFlaky() {
        if (g_flakyAttempts++ == 0) {
            g_flakyInside = true;
            while (!g_flakyRelease.load()) {
                ::SwitchToThread();
            }
            throw std::runtime_error("first build fails");
        }
    }
};

TEST(Singleton, ThrowingConstructorReachesCallerAndNextCallBuilds) {
    std::exception_ptr failure;
    std::thread builder([&] {
        try {
            CFlaky::GetInstance();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (!g_flakyInside.load()) {
        ::SwitchToThread();
    }
    // This thread finds the build claimed and yields; after the failure it must build
    // again rather than return null.
    std::atomic<CFlaky*> waiterResult{nullptr};
    std::atomic<bool> waiterThrew{false};
    std::thread waiter([&] {
        try {
            waiterResult = CFlaky::GetInstance();
        } catch (...) {
            waiterThrew = true;
        }
    });
    for (int i = 0; i < 100; ++i) {
        ::SwitchToThread();
    }
    g_flakyRelease = true;
    builder.join();
    waiter.join();

    ASSERT_TRUE(failure != nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
    EXPECT_FALSE(waiterThrew.load());
    CFlaky* built = waiterResult.load();
    ASSERT_NE(built, nullptr);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(built), 1u);
    EXPECT_EQ(CFlaky::GetInstance(), built);
    EXPECT_EQ(g_flakyAttempts.load(), 2);
}

// A builder killed inside the constructor leaves no claim behind: the next caller finds it
// ended and builds again; Existing never builds and finds nothing until then.
std::atomic<int> g_killedAttempts{0};
HANDLE g_killedInside = nullptr;

class CKilledBuilder : public utils::CSingleton<CKilledBuilder> {
public:
    CKilledBuilder() {
        if (g_killedAttempts++ == 0) {
            ::SetEvent(g_killedInside);
            ::Sleep(INFINITE);
        }
    }
    int m_value = 7;
};

DWORD WINAPI BuildKilledBuilder(void*) {
    CKilledBuilder::GetInstance();
    return 0;
}

TEST(Singleton, BuilderKilledInsideTheConstructorIsBuiltOver) {
    g_killedInside = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE builder = ::CreateThread(nullptr, 0, &BuildKilledBuilder, nullptr, 0, nullptr);
    ASSERT_NE(builder, nullptr);
    ASSERT_EQ(::WaitForSingleObject(g_killedInside, 10000), WAIT_OBJECT_0);
    // While the builder lives, a caller that may not wait gets nothing.
    EXPECT_EQ(CKilledBuilder::TryGetInstance(), nullptr);
    EXPECT_EQ(CKilledBuilder::Existing(), nullptr);
    ASSERT_TRUE(::TerminateThread(builder, 9));
    ASSERT_EQ(::WaitForSingleObject(builder, 10000), WAIT_OBJECT_0);
    ::CloseHandle(builder);
    EXPECT_EQ(CKilledBuilder::Existing(), nullptr);

    CKilledBuilder* built = CKilledBuilder::GetInstance();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->m_value, 7);
    EXPECT_EQ(g_killedAttempts.load(), 2);
    EXPECT_EQ(CKilledBuilder::Existing(), built);
    EXPECT_EQ(CKilledBuilder::TryGetInstance(), built);
    ::CloseHandle(g_killedInside);
}

}  // namespace
