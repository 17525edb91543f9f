#include "dns/ReverseGate.h"

CReverseGate::CReverseGate() noexcept
    : m_gate(CLiveState::ProcessReverse()), m_stale(utils::SystemClock()) {
    s_built.store(this, std::memory_order_release);
}

CReverseGate::~CReverseGate() {
    s_built.store(nullptr, std::memory_order_release);
}
