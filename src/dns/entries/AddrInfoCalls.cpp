#include "AddrInfoCalls.h"

#include "NumericHost.h"
#include "dns/stale/AddrInfoStaleAnswers.h"

namespace {

// The codes by number (winerror.h): what a refused call and a faulted call return.
constexpr INT REFUSED_CODE = 11002;  // WSATRY_AGAIN, EAI_AGAIN
constexpr INT FAULTED_CODE = 11003;  // WSANO_RECOVERY, EAI_FAIL

// Stale answers of an entry that has none.
struct CNoStaleAnswers {
    bool Serve(CStaleCache&, DWORD, INT*) noexcept { return false; }
    void Remember(CStaleCache&, ULONGLONG) noexcept {}
};

// Stale answers of getaddrinfo and GetAddrInfoW: served and remembered by the functions of
// AddrInfoStaleAnswers.h over the call's own arguments.
template <class ServeFn, class RememberFn>
struct CStaleAnswers {
    ServeFn serve;
    RememberFn remember;

    bool Serve(CStaleCache& cache, DWORD maxAgeMs, INT* code) noexcept {
        return serve(cache, maxAgeMs, code);
    }
    void Remember(CStaleCache& cache, ULONGLONG tick) noexcept { remember(cache, tick); }
};

template <class ServeFn, class RememberFn>
CStaleAnswers<ServeFn, RememberFn> StaleAnswers(ServeFn serve, RememberFn remember) noexcept {
    return {serve, remember};
}

// Runs the real function through the gate and reads its return code.
template <class Invoke, class Stale>
class CAddrInfoCall final : public CGatedCall {
public:
    CAddrInfoCall(live_state::EEntry entry, Invoke& invoke, Stale& stale) noexcept
        : CGatedCall(&CAddrInfoCall::Call, entry), m_invoke(invoke), m_stale(stale) {}

    bool AnswerStale(CStaleCache& cache, DWORD maxAgeMs) noexcept override {
        return m_stale.Serve(cache, maxAgeMs, &m_code);
    }
    void RememberSuccess(CStaleCache& cache, ULONGLONG tick, int) noexcept override {
        m_stale.Remember(cache, tick);
    }
    INT Code() const noexcept { return m_code; }

private:
    static void Call(void* self) noexcept {
        auto& call = *static_cast<CAddrInfoCall*>(self);
        call.m_code = call.m_invoke();
        if (call.m_code != 0) {
            call.failed = true;
            call.error = static_cast<DWORD>(call.m_code);
            call.aboutArguments = IsAddrInfoArgumentError(call.m_code);
        }
    }

    Invoke& m_invoke;
    Stale& m_stale;
    INT m_code = 0;
};

template <class Result>
INT Failed(INT code, Result* result) noexcept {
    if (result != nullptr) {
        *result = nullptr;
    }
    ::SetLastError(static_cast<DWORD>(code));
    return code;
}

template <class Result, class Invoke, class Stale = CNoStaleAnswers>
INT Gate(CDnsCenter& gate, live_state::EEntry entry, Result* result, Invoke invoke,
         Stale stale = {}) noexcept {
    CAddrInfoCall<Invoke, Stale> call(entry, invoke, stale);
    switch (gate.Pass(call)) {
        case CDnsCenter::EPass::REFUSED:
            return Failed(REFUSED_CODE, result);
        case CDnsCenter::EPass::FAULTED:
            return Failed(FAULTED_CODE, result);
        case CDnsCenter::EPass::RETURNED:
            break;
    }
    return call.Code();
}

// An empty node asks for the local host's own addresses, as a null one does: no name
// service is asked. A null result pointer is the caller's mistake, which the real function
// answers; the gate must not write through it, and it counts nothing.
template <class Char, class Hints, class Result>
bool PassesUngated(const Char* node, const Hints* hints, Result* result) noexcept {
    return node == nullptr || node[0] == 0 || result == nullptr ||
           (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) || IsNumericHost(node);
}

}  // namespace

bool IsAddrInfoArgumentError(INT code) noexcept {
    switch (code) {
        case 10022:  // EAI_BADFLAGS, WSAEINVAL
        case 10047:  // EAI_FAMILY, WSAEAFNOSUPPORT
        case 10044:  // EAI_SOCKTYPE, WSAESOCKTNOSUPPORT
        case 10109:  // EAI_SERVICE, WSATYPE_NOT_FOUND
        case 8:      // EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY
            return true;
        default:
            return false;
    }
}

// The narrow and the wide entry differ only in their types and in the stale-answer functions
// that match them; one body serves both.
template <class Real, class Char, class Hints, class Entry, class Serve, class Remember>
INT GateForwardLookup(CDnsCenter& gate, live_state::EEntry entry, Real real, const Char* node,
                      const Char* service, const Hints* hints, Entry** result, Serve serve,
                      Remember remember) noexcept {
    if (PassesUngated(node, hints, result)) {
        gate.Live().CountUngated(entry);
        return real(node, service, hints, result);
    }
    return Gate(
        gate, entry, result, [&] { return real(node, service, hints, result); },
        StaleAnswers(
            [&](CStaleCache& cache, DWORD maxAgeMs, INT* code) {
                return serve(cache, maxAgeMs, real, node, service, hints, result, code);
            },
            [&](CStaleCache& cache, ULONGLONG tick) { remember(cache, node, *result, tick); }));
}

INT GateGetAddrInfo(CDnsCenter& gate, GetAddrInfoFn real, PCSTR node, PCSTR service,
                    const ADDRINFOA* hints, PADDRINFOA* result) noexcept {
    return GateForwardLookup(gate, live_state::ENTRY_GETADDRINFO, real, node, service, hints,
                             result, &ServeStaleAddrInfo, &RememberAddrInfo);
}

INT GateGetAddrInfoW(CDnsCenter& gate, GetAddrInfoWFn real, PCWSTR node, PCWSTR service,
                     const ADDRINFOW* hints, PADDRINFOW* result) noexcept {
    return GateForwardLookup(gate, live_state::ENTRY_GETADDRINFOW, real, node, service, hints,
                             result, &ServeStaleAddrInfoW, &RememberAddrInfoW);
}

INT GateGetAddrInfoExW(CDnsCenter& gate, GetAddrInfoExWFn real, PCWSTR name, PCWSTR service,
                       DWORD nameSpace, LPGUID nspId, const ADDRINFOEXW* hints,
                       PADDRINFOEXW* result, timeval* timeout, LPOVERLAPPED overlapped,
                       LPLOOKUPSERVICE_COMPLETION_ROUTINE completion,
                       LPHANDLE nameHandle) noexcept {
    auto invoke = [&] {
        return real(name, service, nameSpace, nspId, hints, result, timeout, overlapped, completion,
                    nameHandle);
    };
    // The asynchronous form returns at once and finishes elsewhere: nothing to hold back.
    if (overlapped != nullptr || completion != nullptr || PassesUngated(name, hints, result)) {
        gate.Live().CountUngated(live_state::ENTRY_GETADDRINFOEXW);
        return invoke();
    }
    return Gate(gate, live_state::ENTRY_GETADDRINFOEXW, result, invoke);
}
