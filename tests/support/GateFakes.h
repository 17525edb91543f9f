#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dns/gate/AccountingSeam.h"
#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "support/FakeClock.h"
#include "utils/Handle.h"

#include <array>
#include <cwchar>
#include <functional>
#include <string>

namespace test_dns {

// Whatever a platform call might leave behind; the gate must not let it reach its caller.
constexpr DWORD CLOBBERED_ERROR = 0xC10BBE4Du;

// The fake clock, plus two hooks that let a test act at an exact point of a lookup: after a
// given sleep, and inside the next tick read. A sleep also dirties the thread's last-error
// value, as a real platform call may; a tick read leaves it, as GetTickCount64 does.
class CScriptedClock final : public utils::CClock {
public:
    explicit CScriptedClock(DWORD start) noexcept : m_fake(start) {}
    ~CScriptedClock() { Gather(0); }

    ULONGLONG Ticks64() noexcept override {
        const ULONGLONG ticks = m_fake.Ticks64();
        if (::InterlockedExchange(&m_ticksHookArmed, 0) != 0) {
            m_onNextTicks();
        }
        return ticks;
    }
    void Sleep(DWORD milliseconds) noexcept override {
        m_fake.Sleep(milliseconds);
        if (m_onSleep) {
            m_onSleep(m_fake.Sleeps());
        }
        ::SetLastError(CLOBBERED_ERROR);
    }
    void LocalTime(SYSTEMTIME* time) noexcept override { m_fake.LocalTime(time); }

    void Set(DWORD ticks) noexcept { m_fake.Set(ticks); }
    void Advance(ULONGLONG milliseconds) noexcept { m_fake.Advance(milliseconds); }
    DWORD Now() noexcept { return m_fake.Ticks(); }
    ULONGLONG Now64() noexcept { return m_fake.Ticks64(); }
    LONG Sleeps() const noexcept { return m_fake.Sleeps(); }

    // Set while no lookup runs. The sleep hook gets the number of sleeps so far.
    void OnSleep(std::function<void(LONG)> hook) { m_onSleep = std::move(hook); }
    void OnNextTicks(std::function<void()> hook) {
        m_onNextTicks = std::move(hook);
        ::InterlockedExchange(&m_ticksHookArmed, 1);
    }

    // The next `lookups` lookups, started on threads of their own, make their decision
    // together: each waits after its decision, before its count rises, until all have come
    // that far, so all read the in-flight count before any raises it. Set while no lookup
    // runs; 0 ends it. One clock gathers at a time.
    void Gather(LONG lookups) noexcept {
        if (lookups <= 0) {
            if (s_gathering == this) {
                g_accountingSeam = nullptr;
                s_gathering = nullptr;
            }
            return;
        }
        ::InterlockedExchange(&m_gathered, 0);
        ::InterlockedExchange(&m_gatherTarget, lookups);
        s_gathering = this;
        g_accountingSeam = &CScriptedClock::GatherSeam;
    }

private:
    static void GatherSeam(EAccountingStep step) noexcept {
        CScriptedClock* clock = s_gathering;
        if (clock == nullptr || step != EAccountingStep::PLACE_TAKEN) {
            return;
        }
        const LONG arrival = ::InterlockedIncrement(&clock->m_gathered);
        if (arrival > clock->m_gatherTarget) {
            return;
        }
        // Bounded, so a broken test ends instead of hanging.
        for (int waited = 0; clock->m_gathered < clock->m_gatherTarget && waited < 10000;
             ++waited) {
            ::Sleep(1);
        }
    }

    static inline CScriptedClock* volatile s_gathering = nullptr;

    test_support::CFakeClock m_fake;
    std::function<void(LONG)> m_onSleep;
    std::function<void()> m_onNextTicks;
    volatile LONG m_ticksHookArmed = 0;
    volatile LONG m_gatherTarget = 0;
    volatile LONG m_gathered = 0;
};

enum class EFault { None, AccessViolation, Raise };

// What one call of the fake real function does: optionally wait until the test releases it,
// then let durationMs pass on the clock, set the last error and return or fault.
struct CCallPlan {
    hostent* result = nullptr;
    DWORD error = 0;
    DWORD durationMs = 0;
    EFault fault = EFault::None;
    bool held = false;
};

inline hostent g_host{};

inline CCallPlan Success(DWORD durationMs = 0) {
    return {&g_host, 0, durationMs};
}
inline CCallPlan SlowNotFound(DWORD durationMs = 6000) {
    return {nullptr, WSAHOST_NOT_FOUND, durationMs};
}
inline CCallPlan Held(CCallPlan plan) {
    plan.held = true;
    return plan;
}

// The stand-in for the real gethostbyname. Calls take the queued plans in order, then
// succeed at once.
class CFakeResolver {
public:
    static constexpr int MAX_PLANS = 32;

    explicit CFakeResolver(CScriptedClock& clock) noexcept : m_clock(clock) { s_current = this; }
    ~CFakeResolver() {
        ReleaseAll();
        s_current = nullptr;
    }

    CFakeResolver(const CFakeResolver&) = delete;
    CFakeResolver& operator=(const CFakeResolver&) = delete;

    // Only while no call is between entering and taking its plan.
    int Push(const CCallPlan& plan) {
        const int index = m_planCount;
        m_plans[index] = plan;
        if (plan.held) {
            m_release[index].reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        }
        ::InterlockedIncrement(&m_planCount);
        return index;
    }
    void Release(int index) noexcept { ::SetEvent(m_release[index].get()); }
    void ReleaseAll() noexcept {
        for (auto& event : m_release) {
            if (event) {
                ::SetEvent(event.get());
            }
        }
    }

    LONG Calls() const noexcept { return m_calls; }
    // Lets the next call take the next plan pushed, after calls that ran without one.
    void SkipToNextCall() {
        while (m_planCount < m_calls) {
            Push(Success());
        }
    }
    const char* LastName() const noexcept { return m_lastName; }
    GetHostByNameFn Real() const noexcept { return m_function; }

private:
    static hostent* WSAAPI Call(const char* name) { return s_current->Run(name); }

    hostent* Run(const char* name) {
        const LONG index = ::InterlockedIncrement(&m_calls) - 1;
        m_lastName = name;
        CCallPlan plan;
        if (index < m_planCount) {
            plan = m_plans[index];
        } else {
            plan = Success();
        }
        if (plan.held) {
            // Bounded, so a broken test ends instead of hanging.
            ::WaitForSingleObject(m_release[index].get(), 10000);
        }
        m_clock.Advance(plan.durationMs);
        ::SetLastError(plan.error);
        if (plan.fault == EFault::AccessViolation) {
            *s_nowhere = 1;
        } else if (plan.fault == EFault::Raise) {
            ::RaiseException(0xE0D45001u, 0, 0, nullptr);
        }
        return plan.result;
    }

    static inline CFakeResolver* s_current = nullptr;
    static inline volatile int* volatile s_nowhere = nullptr;

    CScriptedClock& m_clock;
    GetHostByNameFn m_function = &CFakeResolver::Call;
    std::array<CCallPlan, MAX_PLANS> m_plans{};
    std::array<utils::CHandle, MAX_PLANS> m_release;
    volatile LONG m_planCount = 0;
    volatile LONG m_calls = 0;
    const char* volatile m_lastName = nullptr;
};

// A gate's in-flight places as a test reads them and holds them for an owner of its own.
struct CPlaceTable {
    // Gives every free home place to `owner`; returns how many it took.
    static int OccupyFreeHomes(CInFlightPlaces& places, LONG owner) noexcept {
        int taken = 0;
        for (int i = 0; i < CInFlightPlaces::HOME_PLACES; ++i) {
            if (::InterlockedCompareExchange(&places.PlaceAt(i).owner, owner, 0) == 0) {
                ++taken;
            }
        }
        return taken;
    }
    static void VacateHomes(CInFlightPlaces& places, LONG owner) noexcept {
        for (int i = 0; i < CInFlightPlaces::HOME_PLACES; ++i) {
            ::InterlockedCompareExchange(&places.PlaceAt(i).owner, 0, owner);
        }
    }
    // The places whose owner is not 0, and those of them not idle.
    static int Held(CInFlightPlaces& places, bool busyOnly = false) noexcept {
        int held = 0;
        for (int i = 0; i < CInFlightPlaces::PLACE_COUNT; ++i) {
            const CInFlightPlaces::CPlace& place = places.PlaceAt(i);
            if (place.owner != 0 && (!busyOnly || (place.steps & 3) != CInFlightPlaces::IDLE)) {
                ++held;
            }
        }
        return held;
    }
    static bool IsHome(CInFlightPlaces& places, const CInFlightPlaces::CPlace* place) noexcept {
        return place < &places.PlaceAt(0) + CInFlightPlaces::HOME_PLACES;
    }
};

// The session streak's setting on, as the environment gives it, and nothing else.
class CShareStreakOn final : public utils::CSettingsSource {
public:
    bool ReadEnvironment(const wchar_t* name, std::wstring& value) noexcept override {
        value.clear();
        if (std::wcscmp(name, utils::SHARE_STREAK_ENV) != 0) {
            return false;
        }
        value = L"1";
        return true;
    }
    bool ReadRegistryDword(const wchar_t*, DWORD*) noexcept override { return false; }
};

// A gate over the scripted clock and the fake real function.
struct CGateRig {
    static constexpr const char* HOST_NAME = "host.example";

    explicit CGateRig(DWORD start) : clock(start), resolver(clock), gate(clock) {}

    hostent* Lookup() { return GateGetHostByName(gate, resolver.Real(), HOST_NAME); }

    CScriptedClock clock;
    CFakeResolver resolver;
    CDnsCenter gate;
};

}  // namespace test_dns
