#!/usr/bin/env python3
"""End-to-end tests of a host that kills its lookup threads and of one that ends with lookups in
flight: kill_storm.exe with dnsgate.dll loaded, under Wine, resolving through the real ws2_32
and the real Linux resolver against the slowly failing name service, in a private namespace of
its own per scenario (the dnsgate_sandbox package in tools/sandbox, on PYTHONPATH as CTest
sets it).

The storms: one slow failure starts a streak, then 8 threads resolve while one of them is killed
every 1-3 ms at an instant when it runs the DLL's own code, 400 kills in all, each thread
replaced; every 25 kills a fresh lookup must return within 2 s. Three runs: stale answers on,
every lookup gated on, both off. A fourth with every setting on (stale answers, every lookup,
reverse lookups, the session's streak, the live state) beside a second storm of the other width
(--other-storm, --other-gate) that shares the streak: besides the fresh lookups, each host once
idle must show nothing in flight and both gates normal in its live state. It is short in the
suite; DNSGATE_LONG_STORMS=1 makes it twelve rounds of such storms.

The exits: a process with 8 lookups in flight returns from main or calls ExitProcess, 200
times: the exit code is the program's own, nothing crashes, and a DLL told of the end after the
gate finds gethostbyname still intercepted (the gate rewrote nothing at exit).

Run as: kill_e2e.py --storm EXE --gate DLL --probe DLL --prefix DIR [--other-storm EXE
--other-gate DLL] [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import dnsgate_sandbox as sandbox

CONFIG = None
# Answered without a query, so that outside the streak a lookup spends a good part of its time
# in the DLL's own code; with stale answers on it is remembered before the streak.
KNOWN = "localhost"
FAILING = "nx-6000.fail.kill.test"
SLOW = "addr-3000.slow.kill.test"
KILLS = 400
STORM_BOUND_MS = 20000
EXITS = 200
EXIT_CODE = 7
ALL_ON = {"DNSGATE_SERVE_STALE": "120", "DNSGATE_GATE_ALL": "1", "DNSGATE_GATE_REVERSE": "1",
          "DNSGATE_SHARE_STREAK": "1", "DNSGATE_LIVE_STATE": "1"}
# Each scenario sets these as it says and leaves the others unset.
SETTINGS = tuple(ALL_ON)
LONG_STORMS = os.environ.get("DNSGATE_LONG_STORMS") == "1"


class KillScenario(sandbox.SandboxScenario):
    environment = {}
    # With stale answers off a lookup runs only a few instructions of the DLL's own between
    # system calls (measured: no instant inside the image in 112000 looks, 30 s, 3 million
    # lookups), so those storms are bounded by time and kill what they can.
    all_kills = True

    def setUp(self):
        super().setUp()
        for name in SETTINGS:
            self.set_environment(name, self.environment.get(name))

    def run_storm(self):
        self.box.start_dns(run_seconds=600)
        code, output = self.box.run_wine(CONFIG.storm, self.storm_args(CONFIG.gate, KILLS, STORM_BOUND_MS),
                                         "storm", 400)
        self.check_storm(code, output, KILLS)

    @staticmethod
    def storm_args(gate, kills, bound_ms, pause_ms=3):
        return ["storm", sandbox.windows_path(gate), KNOWN, FAILING, str(kills), str(bound_ms),
                str(pause_ms)]

    def check_storm(self, code, output, wanted_kills, own_streak=True):
        print("\n" + output.strip(), file=sys.stderr)
        self.assertIn("gate loaded", output)
        if own_streak:
            self.assertRegex(output, r"streak: \S+ failed=1 after (\d{4,}) ms", output)
        summary = re.search(r"kills=(\d+) skipped=(\d+) fresh=(\d+) late=(\d+)", output)
        self.assertIsNotNone(summary, output)
        kills, _, fresh, late = map(int, summary.groups())
        if self.all_kills:
            self.assertEqual(kills, wanted_kills, output)
        self.assertGreaterEqual(fresh, kills // 25, output)
        self.assertEqual(late, 0, output)
        self.assertNotIn("idle: fresh lookup", output)
        self.assertEqual(code, 0, output)


class KillStormStale(KillScenario):
    environment = {"DNSGATE_SERVE_STALE": "120"}

    def test_lookups_return_through_400_kills(self):
        self.run_storm()


class KillStormGateAll(KillScenario):
    environment = {"DNSGATE_GATE_ALL": "1"}
    all_kills = False

    def test_lookups_return_through_400_kills(self):
        self.run_storm()


class KillStormOff(KillScenario):
    all_kills = False
    def test_lookups_return_through_400_kills(self):
        self.run_storm()


class KillStormAllOn(KillScenario):
    """Every setting on, and a storm of the other width beside it over the session's streak."""
    environment = ALL_ON
    all_kills = False

    def test_lookups_return_and_the_live_state_settles(self):
        # Long enough to pass the refusal window of the two slow failures (level 2, 34 s), so
        # that the streak's probes and its end come under kills too. At most 500 kills a
        # process: a 32-bit process under Wine 8 has been seen to create no more threads
        # (ERROR_NOT_ENOUGH_MEMORY) after some 620 of its threads were killed. The long storms
        # are rounds of fresh processes. A kill every 1-150 ms spreads them over the window and
        # past it.
        kills, bound_ms, rounds = (500, 60000, 12) if LONG_STORMS else (500, 45000, 1)
        pause_ms = 150
        self.box.start_dns(run_seconds=rounds * (bound_ms // 1000 + 120))
        storms = [(CONFIG.storm, CONFIG.gate)]
        if CONFIG.other_storm:
            storms.append((CONFIG.other_storm, CONFIG.other_gate))

        def one(index, storm, gate, round_):
            return self.box.run_wine(storm, self.storm_args(gate, kills, bound_ms, pause_ms),
                                     "storm%d-%d" % (round_, index), bound_ms // 1000 + 120)

        for round_ in range(rounds):
            with ThreadPoolExecutor(max_workers=len(storms)) as pool:
                runs = [pool.submit(one, index, storm, gate, round_)
                        for index, (storm, gate) in enumerate(storms)]
                results = [run.result() for run in runs]
            for index, (code, output) in enumerate(results):
                with self.subTest(round=round_, storm=storms[index][0]):
                    # The second one's slow failure may find the session's streak already on.
                    self.check_storm(code, output, kills, own_streak=index == 0)
                    self.assertRegex(output, r"idle: in_flight=0 state=0 reverse_state=0", output)


class ExitInFlight(KillScenario):
    def test_exit_code_kept_with_eight_lookups_in_flight(self):
        self.box.start_dns(run_seconds=600)
        gate = sandbox.windows_path(CONFIG.gate)
        probe = sandbox.windows_path(CONFIG.probe)

        def one(index):
            how = "exitprocess" if index % 2 else "return"
            return how, self.box.run_wine(CONFIG.storm, ["exit", gate, SLOW, how, probe], "exit%d" % index, 60)

        with ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(one, range(EXITS)))
        bad = [(how, code, output) for how, (code, output) in results
               if code != EXIT_CODE or "ending with 8 lookups in flight" not in output
               or "at exit: gethostbyname still intercepted" not in output]
        print("\n%d exits, %d with another code, a missing line or the interception taken out"
              % (len(results), len(bad)), file=sys.stderr)
        self.assertEqual(bad, [], "\n".join("%s: exit %d\n%s" % row for row in bad[:3]))


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("storm", "gate", "probe", optional=("other-storm", "other-gate"))
    sys.exit(sandbox.run_scenarios(CONFIG))
