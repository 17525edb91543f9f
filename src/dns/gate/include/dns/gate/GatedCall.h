#pragma once

#include <windows.h>

#include "live_state/LiveStateLayout.h"

class CStaleCache;

// One call of a real name-service function, as the gate runs it: each entry's adapter says
// how to make the call and how its result reads, and the gate does the rest.
//
// The gate runs Body under its structured-exception guard with the call itself as the
// guard's context: nothing stands between the guard and the real function. The body writes
// the outcome into the call's fields.
class CGatedCall {
public:
    using Body = void (*)(void* call) noexcept;

    // Written by the body. The failure's code: the return value where the function returns
    // one, else the thread's last-error value right after the call.
    bool failed = false;
    DWORD error = 0;
    // The failure is about the call's arguments and says nothing of the name service.
    bool aboutArguments = false;

    // Calls the real function once. A structured exception may leave it; the gate catches it
    // and counts a failure with the thread's last-error value of that moment.
    Body Run() const noexcept { return m_body; }

    // With stale answers on, where the gate would refuse the call: true when the adapter
    // answered it from the remembered answers instead; its result then reads as a success.
    virtual bool AnswerStale(CStaleCache&, DWORD /*maxAgeMs*/) noexcept { return false; }
    // With stale answers on, after the call returned: remembers what a success gave, stamped
    // with the lookup's entry tick. `home` is the lookup's home place, or -1 (see
    // CStaleCache::Remember).
    virtual void RememberSuccess(CStaleCache&, ULONGLONG /*tick*/, int /*home*/) noexcept {}

    // The entry whose counts the call goes into.
    live_state::EEntry Entry() const noexcept { return m_entry; }

protected:
    CGatedCall(Body body, live_state::EEntry entry) noexcept : m_body(body), m_entry(entry) {}
    ~CGatedCall() = default;

private:
    Body m_body;
    live_state::EEntry m_entry;
};
