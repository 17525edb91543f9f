#pragma once

// What the module needs of the name-service side: the ways to the real entries, the
// replacements that stand in for them, the two gates that the replacements run through, and
// the report of the settings' first read.
#include "dns/entries/AddrInfoReplacements.h"
#include "dns/entries/HostByNameReplacement.h"
#include "dns/entries/ProcessReverseGate.h"
#include "dns/entries/RealEntries.h"
#include "dns/entries/ReverseReplacements.h"
#include "dns/entries/SettingsReport.h"
#include "dns/gate/DnsCenter.h"
