#include "dns/entries/ProcessReverseGate.h"

CProcessReverseGate::CProcessReverseGate() noexcept
    : m_gate(CLiveState::ProcessReverse()), m_stale(utils::SystemClock()) {
    // The session's shared streak is the forward lookups'.
    m_gate.KeepOwnStreak();
    s_built.store(this, std::memory_order_release);
}

CProcessReverseGate::~CProcessReverseGate() {
    s_built.store(nullptr, std::memory_order_release);
}
