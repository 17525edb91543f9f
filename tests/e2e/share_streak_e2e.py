#!/usr/bin/env python3
"""End-to-end tests of the session's shared streak: short-lived lookup.exe runs, one after
another, each with dnsgate loaded and one lookup of a name the slowly failing name service
fails after 6 s, under Wine, through the real ws2_32 and the real Linux resolver, in a private
namespace of its own per scenario (the dnsgate_sandbox package in tools/slow_dns, on PYTHONPATH
as CTest sets it). With --other-lookup and --other-gate the runs alternate between the two
widths.

With DNSGATE_SHARE_STREAK=1 the first run takes the service's delay and every later one is
refused at once, with no query of its own, until one probes after the shared refusal window. With
the setting off every run takes the delay. Each scenario prints the times it saw.

Run as: share_streak_e2e.py --lookup EXE --gate DLL --prefix DIR [--other-lookup EXE
--other-gate DLL] [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import argparse
import os
import sys
import time
import unittest

import dnsgate_sandbox as sandbox

CONFIG = None
FAILING = "nx-6000.fail.share.test"
ENV_NAME = "DNSGATE_SHARE_STREAK"
# The shared window after one slow failure is 16 s; a run that probes comes within a few
# seconds after it. Refused runs: the gate's 100 ms pause plus Wine's start of a program.
PROBE_BY_S = 60
REFUSED_MAX_MS = 2000


class ShareStreakScenario(unittest.TestCase):
    environment = None  # DNSGATE_SHARE_STREAK for lookup.exe; None: not set

    def setUp(self):
        self.box = sandbox.Sandbox(CONFIG.prefix)
        self.box.__enter__()
        self.addCleanup(self.box.stop)
        saved = os.environ.pop(ENV_NAME, None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, ENV_NAME, saved)
        if self.environment is not None:
            os.environ[ENV_NAME] = self.environment
            self.addCleanup(os.environ.pop, ENV_NAME, None)
        self.widths = [(CONFIG.lookup, CONFIG.gate)]
        if CONFIG.other_lookup:
            self.widths.append((CONFIG.other_lookup, CONFIG.other_gate))
        self.dns = self.box.start_dns()
        self.started = time.monotonic()
        self.runs = []

    def run_once(self):
        """One lookup.exe --count 1 run: (its lookup, seconds since the first run began, the
        queries the service has seen so far, the width's program)."""
        program, gate = self.widths[len(self.runs) % len(self.widths)]
        at = time.monotonic() - self.started
        code, output = self.box.run_wine(
            program, ["--gate", sandbox.windows_path(gate)] + sandbox.LOOKUP_FORMAT + ["--count", "1", FAILING],
            "lookup-%d" % len(self.runs), 60)
        self.assertIn("gate loaded", output, output)
        lookups, _ = sandbox.parse_lookup_output(output)
        self.assertEqual(len(lookups), 1, output)
        run = (lookups[0], at, len(self.dns.queries()), os.path.basename(program))
        self.runs.append(run)
        print("run %2d at %5.1f s %-12s %s, queries so far %d"
              % (len(self.runs), at, run[3], "refused" if run[0].refused else "error %s" % run[0].error,
                 run[2]), end="", file=sys.stderr)
        print(" (%d ms)" % run[0].ms, file=sys.stderr)
        return run

    def trace(self):
        return "runs:\n%s\nqueries:\n%s" % ("\n".join(map(str, self.runs)), "\n".join(map(str, self.dns.queries())))


class ShareStreakOn(ShareStreakScenario):
    environment = "1"

    def test_later_runs_refused_at_once_until_one_probes(self):
        first, first_at, queries, _ = self.run_once()
        self.assertEqual(first.error, 11001, self.trace())
        self.assertGreaterEqual(first.ms, 6000, self.trace())
        self.assertEqual(queries, 1, self.trace())
        failed_by_s = first_at + first.ms / 1000 + 1
        refused = 0
        while True:
            lookup, at, queries, _ = self.run_once()
            if not lookup.refused:
                break
            refused += 1
            self.assertLess(lookup.ms, REFUSED_MAX_MS, self.trace())
            self.assertEqual(queries, 1, "a refused run queried:\n" + self.trace())
            self.assertLess(at, PROBE_BY_S, "no run probed:\n" + self.trace())
            # A script's pace rather than a tight loop: fewer runs to read, the same story.
            time.sleep(0.3)
        # The probe: after the 16 s window that followed the first failure, and the only query
        # since it.
        self.assertGreater(refused, 0, self.trace())
        self.assertEqual(lookup.error, 11001, self.trace())
        self.assertGreaterEqual(lookup.ms, 6000, self.trace())
        self.assertGreaterEqual(at, failed_by_s - 1 + 16 - 2, self.trace())
        self.assertEqual(queries, 2, self.trace())
        # And the probe's slow failure refuses the next run at once again.
        lookup, _, queries, _ = self.run_once()
        self.assertTrue(lookup.refused, self.trace())
        self.assertEqual(queries, 2, self.trace())


class ShareStreakOff(ShareStreakScenario):
    def test_every_run_takes_the_delay(self):
        for expected in range(1, 4):
            lookup, _, queries, _ = self.run_once()
            self.assertEqual(lookup.error, 11001, self.trace())
            self.assertGreaterEqual(lookup.ms, 6000, self.trace())
            self.assertEqual(queries, expected, self.trace())


def main():
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--lookup", required=True)
    parser.add_argument("--gate", required=True)
    parser.add_argument("--other-lookup")
    parser.add_argument("--other-gate")
    parser.add_argument("--prefix", required=True, help="the build's Wine prefix, overlaid per scenario")
    CONFIG, rest = parser.parse_known_args()
    for path in (CONFIG.lookup, CONFIG.gate, CONFIG.other_lookup, CONFIG.other_gate):
        if path is not None and not os.path.isfile(path):
            print("error: %s is not built" % path, file=sys.stderr)
            return 1
    sandbox.reenter_in_namespace()
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
