#include "dns/ReverseGate.h"

CReverseGate::CReverseGate() noexcept
    : m_gate(CLiveState::ProcessReverse()), m_stale(utils::SystemClock()) {
    // The session's shared streak is the forward lookups'.
    m_gate.KeepOwnStreak();
    s_built.store(this, std::memory_order_release);
}

CReverseGate::~CReverseGate() {
    s_built.store(nullptr, std::memory_order_release);
}
