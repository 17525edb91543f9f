#!/usr/bin/env python3
"""End-to-end tests of gating the getaddrinfo family: lookup.exe with dnsgate.dll loaded, under
Wine, resolving through the real ws2_32 and the real Linux resolver against the slowly failing
name service, each scenario in a private namespace of its own (the dnsgate_sandbox package in
tools/slow_dns, on PYTHONPATH as CTest sets it).

One thread makes five lookups, one entry each: getaddrinfo of a name the service fails after 6 s,
then GetAddrInfoW and gethostbyname of names it answers, getaddrinfo of 127.0.0.1, and an
asynchronous GetAddrInfoExW of an answered name. With DNSGATE_GATE_ALL=1 the slow getaddrinfo
failure starts the streak that refuses the next two within 100-600 ms without a query, while the
literal and the asynchronous call pass. With DNSGATE_GATE_ALL=0 only gethostbyname is gated, and
a getaddrinfo failure counts for nothing: every call reaches the name service.

Run as: gate_all_e2e.py --lookup EXE --gate DLL --prefix DIR [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import sys

import dnsgate_sandbox as sandbox

CONFIG = None
ANSWER = "192.0.2.1"
FAILING = "nx-6000.fail.all.test"
WIDE = "addr.wide.all.test"
NARROW = "addr.narrow.all.test"
ASYNC = "addr.async.all.test"
LITERAL = "127.0.0.1"
APIS = "getaddrinfo,GetAddrInfoW,gethostbyname,getaddrinfo,GetAddrInfoExW-async"
ENV_NAME = "DNSGATE_GATE_ALL"
# A refusal takes one 100 ms pause, with room for a loaded machine.
REFUSAL_MS = (90, 600)
TRY_AGAIN = 11002


class GateAllScenario(sandbox.SandboxScenario):
    environment = None  # DNSGATE_GATE_ALL for lookup.exe

    def setUp(self):
        super().setUp()
        self.set_environment(ENV_NAME, self.environment)

    def run_story(self):
        dns = self.box.start_dns()
        code, output = self.run_gated(["--api", APIS, "--count", "5", FAILING, WIDE, NARROW, LITERAL, ASYNC],
                                      timeout=90)
        # 1: some lookup was not answered, as the slow failure never is.
        self.assertEqual(code, 1, "lookup.exe failed:\n" + output)
        lookups, _ = sandbox.parse_lookup_output(output)
        trace = sandbox.trace(output, dns)
        self.assertEqual([l.name for l in lookups], [FAILING, WIDE, NARROW, LITERAL, ASYNC], trace)
        failed, wide, narrow, literal, asynchronous = lookups

        self.assertEqual(failed.error, 11001, trace)
        self.assertGreaterEqual(failed.ms, 6000, trace)
        self.assertTrue(literal.answered, trace)
        self.assertEqual(literal.address, LITERAL, trace)
        self.assertTrue(asynchronous.answered, "the asynchronous form was held back\n" + trace)
        self.assertEqual(asynchronous.address, ANSWER, trace)
        self.assertEqual(len(dns.queries(ASYNC)), 1, trace)
        return dns, trace, wide, narrow


class GateAllOn(GateAllScenario):
    environment = "1"

    def test_slow_getaddrinfo_refuses_the_other_entries(self):
        dns, trace, wide, narrow = self.run_story()
        # GetAddrInfoW is refused with "try again"; gethostbyname as it always is, with the
        # caller's last error left alone.
        self.assertEqual(wide.error, TRY_AGAIN, trace)
        self.assertTrue(narrow.refused, trace)
        for refused in (wide, narrow):
            self.assertGreaterEqual(refused.ms, REFUSAL_MS[0], trace)
            self.assertLessEqual(refused.ms, REFUSAL_MS[1], trace)
        self.assertEqual(len(dns.queries(WIDE)), 0, trace)
        self.assertEqual(len(dns.queries(NARROW)), 0, trace)


class GateAllOff(GateAllScenario):
    environment = "0"

    def test_every_call_reaches_the_name_service(self):
        dns, trace, wide, narrow = self.run_story()
        self.assertTrue(wide.answered, trace)
        self.assertTrue(narrow.answered, trace)
        self.assertEqual(len(dns.queries(WIDE)), 1, trace)
        self.assertEqual(len(dns.queries(NARROW)), 1, trace)


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("lookup", "gate")
    sys.exit(sandbox.run_scenarios(CONFIG))
