#pragma once

// The points between the steps by which a lookup is counted in and out. Test builds of the
// gate call a hook at each, so that a test can stop a lookup there and kill it; the
// product's build compiles the calls away.
enum class EAccountingStep {
    PLACE_TAKEN,
    RAISING_MARKED,
    COUNT_RAISED,
    IN_FLIGHT_MARKED,
    COMPLETING_MARKED,
    COUNT_LOWERED,
    IDLE_MARKED,
};

inline constexpr int ACCOUNTING_STEPS = 7;

#ifdef DNSGATE_ACCOUNTING_SEAM
// Set by a test while no lookup runs; called on the lookup's own thread.
extern void (*volatile g_accountingSeam)(EAccountingStep step);
inline void AccountingStep(EAccountingStep step) noexcept {
    if (void (*seam)(EAccountingStep) = g_accountingSeam) {
        seam(step);
    }
}
#else
inline void AccountingStep(EAccountingStep) noexcept {}
#endif
