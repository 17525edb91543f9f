#pragma once

#include "dns/gate/DnsCenter.h"
#include "dns/stale/ReverseStaleCache.h"
#include "utils/Singleton.h"

#include <atomic>

// The process's reverse gate: a second gate of the lookup gate's own class, so reverse lookups
// have a streak, a fail level, a refusal window, a probe and an in-flight limit of their own
// by the same rules. A reverse zone can fail while forward names resolve: neither gate's
// failures refuse the other's lookups. Beside it, the pool of remembered reverse answers.
//
// Built at the first reverse lookup that the setting lets through to a gate.
class CProcessReverseGate : public utils::CSingleton<CProcessReverseGate> {
public:
    CProcessReverseGate() noexcept;
    ~CProcessReverseGate() override;

    CDnsCenter& Gate() noexcept { return m_gate; }
    CReverseStaleCache& Stale() noexcept { return m_stale; }

    // The reverse gate if it has been built, else null; never builds it (a thread's detach
    // must not).
    static CProcessReverseGate* IfBuilt() noexcept {
        return s_built.load(std::memory_order_acquire);
    }

private:
    CDnsCenter m_gate;
    CReverseStaleCache m_stale;

    static inline std::atomic<CProcessReverseGate*> s_built{nullptr};
};
