#!/usr/bin/env python3
"""End-to-end tests of stale answers: lookup.exe with dnsgate.dll loaded, under Wine, resolving
through the real ws2_32 and the real Linux resolver against the slowly failing name service, in a
private namespace of its own per scenario (the dnsgate_sandbox package in tools/sandbox, on
PYTHONPATH as CTest sets it).

One thread looks up, in this order: a name the service answers at once, a name it fails after
6 s (which starts a streak), the first name again and a name never seen, both inside the refusal
window. With stale answers on, the first name is answered from what the gate remembered, at
once and without a query; the other is refused. With them off, both are refused.
With the seconds past one day (from the environment or the registry), they serve as one day,
and the DLL says so once in the error log file.

Run as: stale_e2e.py --lookup EXE --gate DLL --prefix DIR [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import os
import sys

import dnsgate_sandbox as sandbox

CONFIG = None
ANSWER = "192.0.2.1"
KNOWN = "addr.known.stale.test"
FAILING = "nx-6000.fail.stale.test"
NEVER = "addr.never.stale.test"
ENV_NAME = "DNSGATE_SERVE_STALE"
GATE_ALL_ENV = "DNSGATE_GATE_ALL"
# How getaddrinfo and GetAddrInfoW report a refusal: "try again later".
TRY_AGAIN = 11002
# A stale answer takes no pause; a refusal one 100 ms pause, with room for a loaded machine.
STALE_MAX_MS = 100
REFUSAL_MS = (90, 600)


class StaleScenario(sandbox.SandboxScenario):
    environment = None  # DNSGATE_SERVE_STALE for lookup.exe; None: not set
    registry = None  # ServeStaleSeconds in the sandbox's registry; None: not set
    expect_stale = False
    api = "gethostbyname"  # the entry lookup.exe calls; the others need DNSGATE_GATE_ALL=1
    cut_said = None  # the error log's line about seconds past one day, when the value is that

    def setUp(self):
        super().setUp()
        self.set_environment(ENV_NAME, self.environment)
        self.set_environment(GATE_ALL_ENV, None if self.api == "gethostbyname" else "1")
        if self.registry is not None:
            self.box.set_registry(r"HKLM\SOFTWARE\Veltrano\Ardentia", "ServeStaleSeconds", "REG_DWORD",
                                  self.registry)
        # The prefix's error log may hold lines of other programs already: this sandbox's copy
        # starts empty.
        for error_log in self.box.error_logs():
            os.remove(error_log)

    def run_story(self):
        dns = self.box.start_dns()
        code, output = self.run_gated(["--api", self.api, "--count", "4", KNOWN, FAILING, KNOWN, NEVER])
        # 1: some lookup was not answered, as the slow failure never is.
        self.assertEqual(code, 1, "lookup.exe failed:\n" + output)
        self.assertIn("gate loaded", output)
        lookups, _ = sandbox.parse_lookup_output(output)
        trace = sandbox.trace(output, dns)
        self.assertEqual([l.name for l in lookups], [KNOWN, FAILING, KNOWN, NEVER], trace)
        answered, failed, again, never = lookups

        self.assertTrue(answered.answered, trace)
        self.assertEqual(answered.address, ANSWER, trace)
        self.assertEqual(failed.error, 11001, trace)
        self.assertGreaterEqual(failed.ms, 6000, trace)
        # Both later lookups start well inside the 10 s window after the slow failure.
        self.assertLess(never.end_s, failed.end_s + 5.0, trace)

        # Neither later lookup reached the name service.
        self.assertEqual(len(dns.queries(KNOWN)), 1, trace)
        self.assertEqual(len(dns.queries(NEVER)), 0, trace)
        self.assertEqual(len(dns.queries()), 2, trace)

        if self.expect_stale:
            self.assertTrue(again.answered, "the remembered answer was not served\n" + trace)
            self.assertEqual(again.address, ANSWER, trace)
            self.assertLess(again.ms, STALE_MAX_MS, trace)
        else:
            self.assert_refused(again, trace)
        self.assert_refused(never, trace)

        # A value past one day serves as one day, and the DLL says so once in the error log.
        said = ""
        for error_log in self.box.error_logs():
            with open(error_log, "rb") as f:
                said += f.read().decode("latin-1")
        if self.cut_said:
            self.assertEqual(said.count(self.cut_said), 1, said)
        self.assertEqual(said.count("above 86400 seconds"), 1 if self.cut_said else 0, said)

    def assert_refused(self, lookup, trace):
        if self.api == "gethostbyname":
            self.assertTrue(lookup.refused, trace)
        else:
            self.assertEqual(lookup.error, TRY_AGAIN, trace)
        self.assertGreaterEqual(lookup.ms, REFUSAL_MS[0], trace)
        self.assertLessEqual(lookup.ms, REFUSAL_MS[1], trace)


class ServeStaleFromEnvironment(StaleScenario):
    environment = "60"
    expect_stale = True

    def test_known_name_served_at_once_never_seen_name_refused(self):
        self.run_story()


class ServeStaleCutFromEnvironment(StaleScenario):
    environment = "99999999999999999999"
    expect_stale = True
    cut_said = "Settings:: DNSGATE_SERVE_STALE is above 86400 seconds (one day); 86400 is used"

    def test_past_one_day_serves_as_one_day_and_is_said(self):
        self.run_story()


class ServeStaleCutFromRegistry(StaleScenario):
    registry = 100000
    expect_stale = True
    cut_said = "Settings:: ServeStaleSeconds is above 86400 seconds (one day); 86400 is used"

    def test_past_one_day_serves_as_one_day_and_is_said(self):
        self.run_story()


class ServeStaleFromRegistry(StaleScenario):
    registry = 60
    expect_stale = True

    def test_known_name_served_at_once_never_seen_name_refused(self):
        self.run_story()


class ServeStaleEnvironmentOverridesRegistry(StaleScenario):
    environment = "0"
    registry = 60

    def test_both_refused(self):
        self.run_story()


class ServeStaleOff(StaleScenario):
    def test_both_refused(self):
        self.run_story()


class ServeStaleGetAddrInfo(StaleScenario):
    environment = "60"
    expect_stale = True
    api = "getaddrinfo"

    def test_known_name_served_at_once_never_seen_name_refused(self):
        self.run_story()


class ServeStaleGetAddrInfoW(StaleScenario):
    environment = "60"
    expect_stale = True
    api = "GetAddrInfoW"

    def test_known_name_served_at_once_never_seen_name_refused(self):
        self.run_story()


class ServeStaleGetAddrInfoOff(StaleScenario):
    api = "getaddrinfo"

    def test_both_refused(self):
        self.run_story()


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("lookup", "gate")
    sys.exit(sandbox.run_scenarios(CONFIG))
