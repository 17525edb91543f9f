#include "HostByNameCall.h"

namespace {

// gethostbyname through the gate: a null entry is a failure with the thread's last error.
class CHostByNameCall final : public CGatedCall {
public:
    CHostByNameCall(GetHostByNameFn real, const char* name) noexcept
        : CGatedCall(&CHostByNameCall::Call, live_state::ENTRY_GETHOSTBYNAME),
          m_real(real),
          m_name(name) {}

    bool AnswerStale(CStaleCache& cache, DWORD maxAgeMs) noexcept override {
        m_result = cache.Serve(m_name, maxAgeMs);
        return m_result != nullptr;
    }
    void RememberSuccess(CStaleCache& cache, ULONGLONG tick, int home) noexcept override {
        // Keeps the real call's last-error value.
        cache.Remember(m_name, m_result, tick, home);
    }
    hostent* Result() const noexcept { return m_result; }

private:
    static void Call(void* self) noexcept {
        auto& call = *static_cast<CHostByNameCall*>(self);
        call.m_result = call.m_real(call.m_name);
        if (call.m_result == nullptr) {
            call.failed = true;
            call.error = ::GetLastError();
        }
    }

    GetHostByNameFn m_real;
    const char* m_name;
    hostent* m_result = nullptr;
};

}  // namespace

hostent* GateGetHostByName(CDnsCenter& gate, GetHostByNameFn real, const char* name) noexcept {
    CHostByNameCall call(real, name);
    return gate.Pass(call) == CDnsCenter::EPass::RETURNED ? call.Result() : nullptr;
}
