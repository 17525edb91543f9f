#pragma once

#include <winsock2.h>
#include <windows.h>

#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "dns/stale/StaleHostBuffer.h"
#include "support/GateFakes.h"
#include "support/StaleFakes.h"

namespace test_dns {

// A gate with a stale-answer setting over the scripted clock and the fake real function, and
// a name's answer with an alias and two addresses for it to remember. The thread's buffer of
// served answers goes back with the rig.
struct CStaleGateRig {
    CStaleGateRig(DWORD start, const wchar_t* environment, bool inRegistry = false,
                  DWORD registry = 0)
        : clock(start),
          resolver(clock),
          settings(environment, inRegistry, registry),
          gate(clock, &settings) {}
    ~CStaleGateRig() { CStaleHostBuffer::ReleaseForThisThread(); }

    CStaleGateRig(const CStaleGateRig&) = delete;
    CStaleGateRig& operator=(const CStaleGateRig&) = delete;

    hostent* Lookup(const char* name) { return GateGetHostByName(gate, resolver.Real(), name); }

    CScriptedClock clock;
    CFakeResolver resolver;
    CStaleSettingSource settings;
    CDnsCenter gate;
    CHostEntry known{"known-official.example.test",
                     {"alias.example.test"},
                     {Address(192, 0, 2, 10), Address(192, 0, 2, 11)}};
};

}  // namespace test_dns
