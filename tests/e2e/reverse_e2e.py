#!/usr/bin/env python3
"""End-to-end tests of gating reverse lookups: lookup.exe with the DLL loaded, under Wine,
asking for the names of addresses through the real ws2_32 and the real Linux resolver against
the slow name service, whose PTR answers go by the address (198.51.100.0/24 fails after 6 s,
192.0.2.0/24 answers at once), each scenario in a private namespace of its own.

One thread makes six lookups: GetNameInfoW of an address that answers, gethostbyaddr of a
failing address, then gethostbyaddr, getnameinfo and getnameinfo with NI_NAMEREQD of three other
failing addresses, and gethostbyname of a name that answers. With DNSGATE_GATE_REVERSE=1 the
first slow failure starts the reverse streak: the next three are refused in under 2 s without a
query (null, the numeric form, 11002), while the forward lookup is answered, its gate untouched.
With DNSGATE_GATE_REVERSE=0 every reverse call waits for the service. With stale answers on
too, the refused lookups of an address answered before get its name at once. The times seen are
printed.

Run as: reverse_e2e.py --lookup EXE --gate DLL --prefix DIR [unittest arguments]
"""

import ipaddress
import sys

import dnsgate_sandbox as sandbox

CONFIG = None
FIRST = "198.51.100.7"
REFUSED_ENTRY = "198.51.100.8"
NUMERIC = "198.51.100.9"
NAME_REQUIRED = "198.51.100.10"
FORWARD = "addr.forward.reverse.test"
ANSWERED = "192.0.2.7"
ANSWERED_NAME = "host-192-0-2-7.reverse.test"
FORWARD_ADDRESS = "192.0.2.1"
APIS = "GetNameInfoW,gethostbyaddr,gethostbyaddr,getnameinfo,getnameinfo-namereqd,gethostbyname"
NAMES = [ANSWERED, FIRST, REFUSED_ENTRY, NUMERIC, NAME_REQUIRED, FORWARD]
ENV_NAME = "DNSGATE_GATE_REVERSE"
SLOW_MS = 5000
REFUSED_UNDER_MS = 2000
TRY_AGAIN = 11002
NOT_FOUND = 11001


def ptr(address):
    return ipaddress.ip_address(address).reverse_pointer


class ReverseScenario(sandbox.SandboxScenario):
    environment = None  # DNSGATE_GATE_REVERSE for lookup.exe

    def setUp(self):
        super().setUp()
        self.set_environment(ENV_NAME, self.environment)

    def run_story(self):
        dns = self.box.start_dns()
        code, output = self.run_gated(["--api", APIS, "--count", str(len(NAMES))] + NAMES, timeout=100)
        self.assertEqual(code, 1, "lookup.exe failed:\n" + output)
        lookups, _ = sandbox.parse_lookup_output(output)
        trace = sandbox.trace(output, dns)
        self.assertEqual([l.name for l in lookups], NAMES, trace)
        sys.stderr.write("\n%s (%s=%s), times seen:\n" % (self.id().split(".")[-1], ENV_NAME,
                                                            self.environment))
        for api, lookup in zip(APIS.split(","), lookups):
            sys.stderr.write("  %-22s %-28s %s\n" % (api, lookup.name, lookup))
        answered, first, entry, numeric, required, forward = lookups
        self.assertEqual(first.error, NOT_FOUND, trace)
        self.assertGreater(first.ms, SLOW_MS, trace)
        self.assertTrue(forward.answered, trace)
        self.assertEqual(forward.address, FORWARD_ADDRESS, trace)
        self.assertTrue(answered.answered, trace)
        self.assertEqual(answered.address, ANSWERED_NAME, trace)
        self.assertEqual(len(dns.queries(ptr(ANSWERED))), 1, trace)
        return dns, trace, entry, numeric, required


class ReverseOn(ReverseScenario):
    environment = "1"

    def test_slow_reverse_failure_refuses_reverse_lookups_only(self):
        dns, trace, entry, numeric, required = self.run_story()
        # gethostbyaddr as gethostbyname: null, the caller's last error left as it was.
        self.assertTrue(entry.refused, trace)
        # Without NI_NAMEREQD the numeric form, as the real function gives when it finds no name.
        self.assertTrue(numeric.answered, trace)
        self.assertEqual(numeric.address, NUMERIC, trace)
        self.assertEqual(required.error, TRY_AGAIN, trace)
        for refused in (entry, numeric, required):
            self.assertLess(refused.ms, REFUSED_UNDER_MS, trace)
            self.assertEqual(len(dns.queries(ptr(refused.name))), 0, trace)


class ReverseOff(ReverseScenario):
    environment = "0"

    def test_every_reverse_call_waits_for_the_service(self):
        dns, trace, entry, numeric, required = self.run_story()
        self.assertEqual(entry.error, NOT_FOUND, trace)
        self.assertTrue(numeric.answered, trace)
        self.assertEqual(numeric.address, NUMERIC, trace)
        self.assertEqual(required.error, NOT_FOUND, trace)
        for waited in (entry, numeric, required):
            self.assertGreater(waited.ms, SLOW_MS, trace)
            self.assertGreaterEqual(len(dns.queries(ptr(waited.name))), 1, trace)


class ReverseStale(sandbox.SandboxScenario):
    """With stale answers on too, a refused reverse lookup of an address answered before gets
    the name the service gave, at once and without a query."""

    def setUp(self):
        super().setUp()
        self.set_environment(ENV_NAME, "1")
        self.set_environment("DNSGATE_SERVE_STALE", "300")

    def test_refused_reverse_lookup_gets_the_remembered_name(self):
        dns = self.box.start_dns()
        apis = "getnameinfo-namereqd,gethostbyaddr,getnameinfo-namereqd,gethostbyaddr,GetNameInfoW-namereqd"
        names = [ANSWERED, FIRST, ANSWERED, ANSWERED, ANSWERED]
        code, output = self.run_gated(["--api", apis, "--count", str(len(names))] + names)
        self.assertEqual(code, 1, "lookup.exe failed:\n" + output)
        lookups, _ = sandbox.parse_lookup_output(output)
        trace = sandbox.trace(output, dns)
        self.assertEqual([l.name for l in lookups], names, trace)
        sys.stderr.write("\nReverseStale, times seen:\n")
        for api, lookup in zip(apis.split(","), lookups):
            sys.stderr.write("  %-22s %-28s %s\n" % (api, lookup.name, lookup))
        fresh, slow = lookups[:2]
        self.assertEqual(fresh.address, ANSWERED_NAME, trace)
        self.assertEqual(slow.error, NOT_FOUND, trace)
        self.assertGreater(slow.ms, SLOW_MS, trace)
        for stale in lookups[2:]:
            self.assertTrue(stale.answered, trace)
            self.assertEqual(stale.address, ANSWERED_NAME, trace)
            self.assertLess(stale.ms, REFUSED_UNDER_MS, trace)
        self.assertEqual(len(dns.queries(ptr(ANSWERED))), 1, trace)


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("lookup", "gate")
    sys.exit(sandbox.run_scenarios(CONFIG))
