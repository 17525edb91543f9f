#pragma once

#include <windows.h>

#include "live_state/LiveStateLayout.h"

class CStaleCache;

// One call of a real name-service function, as the gate runs it: each entry's adapter says
// how to make the call and how its result reads, and the gate does the rest.
class CRealCall {
public:
    struct COutcome {
        bool failed = false;
        // The failure's code: the return value where the function returns one, else the
        // thread's last-error value right after the call.
        DWORD error = 0;
        // The failure is about the call's arguments and says nothing of the name service.
        bool aboutArguments = false;
    };

    // Calls the real function once. A structured exception may leave it; the gate catches it
    // and counts a failure with the thread's last-error value of that moment.
    virtual COutcome Run() noexcept = 0;

    // With stale answers on, where the gate would refuse the call: true when the adapter
    // answered it from the remembered answers instead; its result then reads as a success.
    virtual bool AnswerStale(CStaleCache&, DWORD /*maxAgeMs*/) noexcept { return false; }
    // With stale answers on, after the call returned: remembers what a success gave.
    virtual void RememberSuccess(CStaleCache&) noexcept {}

    // The entry whose counts the call goes into.
    live_state::EEntry Entry() const noexcept { return m_entry; }

protected:
    explicit CRealCall(live_state::EEntry entry) noexcept : m_entry(entry) {}
    ~CRealCall() = default;

private:
    live_state::EEntry m_entry;
};
