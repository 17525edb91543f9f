#!/usr/bin/env python3
"""End-to-end tests of the session's shared streak: short-lived lookup.exe runs, one after
another, each with dnsgate loaded and one lookup of a name the slowly failing name service
fails after 6 s, under Wine, through the real ws2_32 and the real Linux resolver, in a private
namespace of its own per scenario (the dnsgate_sandbox package in tools/sandbox, on PYTHONPATH
as CTest sets it). With --other-lookup and --other-gate the runs alternate between the two
widths.

With DNSGATE_SHARE_STREAK=1 the first run takes the service's delay and every later one is
refused at once, with no query of its own, until one probes after the shared refusal window. With
the setting off every run takes the delay. A run killed while it holds the probe leaves it to the
next run, which probes at once. A state file overwritten with garbage is ignored: every run takes
the delay, and each says so once in the error log. Each scenario prints the times it saw.

Run as: share_streak_e2e.py --lookup EXE --gate DLL --prefix DIR [--other-lookup EXE
--other-gate DLL] [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import os
import sys
import time
import unittest

import dnsgate_sandbox as sandbox

CONFIG = None
FAILING = "nx-6000.fail.share.test"
KNOWN = "addr.known.share.test"
STATE_FILE = "dnsgate.streak.v2"
ENV_NAME = "DNSGATE_SHARE_STREAK"
# The shared window after one slow failure is 16 s; a run that probes comes within a few
# seconds after it. Refused runs: the gate's 100 ms pause plus Wine's start of a program.
PROBE_BY_S = 60
REFUSED_MAX_MS = 2000


class ShareStreakScenario(sandbox.SandboxScenario):
    environment = None  # DNSGATE_SHARE_STREAK for lookup.exe; None: not set

    def setUp(self):
        super().setUp()
        self.set_environment(ENV_NAME, self.environment)
        self.widths = [(CONFIG.lookup, CONFIG.gate)]
        if CONFIG.other_lookup:
            self.widths.append((CONFIG.other_lookup, CONFIG.other_gate))
        self.dns = self.box.start_dns()
        self.started = time.monotonic()
        self.runs = []

    def run_once(self, name=FAILING):
        """One lookup.exe --count 1 run of `name`: (its lookup, seconds since the first run began, the
        queries the service has seen so far, the width's program)."""
        program, gate = self.widths[len(self.runs) % len(self.widths)]
        at = time.monotonic() - self.started
        code, output = self.run_gated(["--count", "1", name], "lookup-%d" % len(self.runs), program=program,
                                      gate=gate)
        self.assertIn("gate loaded", output, output)
        lookups, _ = sandbox.parse_lookup_output(output)
        self.assertEqual(len(lookups), 1, output)
        run = (lookups[0], at, len(self.dns.queries()), os.path.basename(program))
        self.runs.append(run)
        print("run %2d at %5.1f s %-12s %s, queries so far %d"
              % (len(self.runs), at, run[3], run[0].outcome if run[0].error is None else "error %s" % run[0].error,
                 run[2]), end="", file=sys.stderr)
        print(" (%d ms)" % run[0].ms, file=sys.stderr)
        return run

    def find(self, name):
        for folder, _, files in os.walk(self.box.prefix):
            if name in files:
                return os.path.join(folder, name)
        return None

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


class ShareStreakKilledProbe(ShareStreakScenario):
    environment = "1"

    def test_probe_of_a_killed_process_is_taken_over_at_once(self):
        first, _, _, _ = self.run_once()
        self.assertEqual(first.error, 11001, self.trace())
        failed_at = time.monotonic()
        # Past the 16 s window: the next lookup of the session probes.
        time.sleep(17)
        program, gate = self.widths[0]
        holder = self.box.start_wine(
            program, ["--gate", sandbox.windows_path(gate)] + sandbox.LOOKUP_FORMAT + ["--count", "1", FAILING],
            "holder")
        deadline = time.monotonic() + 10
        while len(self.dns.queries()) < 2:
            self.assertLess(time.monotonic(), deadline, "the holder never probed:\n" + self.trace())
            time.sleep(0.05)
        holder.kill()
        holder.wait(timeout=10)
        killed_s = time.monotonic() - failed_at
        print("probe holder killed %.1f s after the first failure" % killed_s, file=sys.stderr)
        # The next lookup finds the probe's owner gone and probes itself, with a query of its own,
        # instead of waiting 8 s on a probe that never comes back and being refused.
        lookup, _, queries, _ = self.run_once()
        self.assertFalse(lookup.refused, self.trace())
        self.assertEqual(lookup.error, 11001, self.trace())
        self.assertGreaterEqual(lookup.ms, 6000, self.trace())
        self.assertLess(lookup.ms, 8000, self.trace())
        self.assertEqual(queries, 3, self.trace())


class ShareStreakPlantedGarbage(ShareStreakScenario):
    environment = "1"

    def test_garbage_is_ignored_and_said_once(self):
        # A first run makes the state's file; then its size field is overwritten.
        known, _, _, _ = self.run_once(KNOWN)
        self.assertTrue(known.answered, self.trace())
        state = self.find(STATE_FILE)
        self.assertIsNotNone(state, "no %s in the prefix" % STATE_FILE)
        with open(state, "r+b") as f:
            f.write(b"\x34\x12\x00\x00")
        # The prefix's error log may hold lines of other programs already: this sandbox's copy
        # starts empty.
        for error_log in self.box.error_logs():
            os.remove(error_log)
        # Every run now takes the delay, as with the setting off, and says why in the error log.
        for expected in range(2, 4):
            lookup, _, queries, _ = self.run_once()
            self.assertEqual(lookup.error, 11001, self.trace())
            self.assertGreaterEqual(lookup.ms, 6000, self.trace())
            self.assertEqual(queries, expected, self.trace())
        error_logs = self.box.error_logs()
        self.assertEqual(len(error_logs), 1, "error logs of the box: %s" % error_logs)
        error_log = error_logs[0]
        with open(error_log, "rb") as f:
            text = f.read().decode("latin-1")
        # The error log holds the bare messages one after another.
        said = text.count("dnsgate: the session's shared streak")
        print("error log: %d messages about the shared streak: %s" % (said, text[-200:]), file=sys.stderr)
        # Once per process that found it.
        self.assertEqual(said, 2, text)
        self.assertEqual(text.count("(its size is wrong)"), 2, text)


class ShareStreakLinkedFile(ShareStreakScenario):
    environment = "1"

    def test_a_link_in_place_of_the_file_is_not_written_through(self):
        # A first run makes the state's file; then it is replaced by a link to another file.
        known, _, _, _ = self.run_once(KNOWN)
        self.assertTrue(known.answered, self.trace())
        state = self.find(STATE_FILE)
        self.assertIsNotNone(state, "no %s in the prefix" % STATE_FILE)
        other = os.path.join(os.path.dirname(state), "other.txt")
        with open(other, "wb") as f:
            f.write(b"other")
        os.remove(state)
        os.symlink(other, state)
        for error_log in self.box.error_logs():
            os.remove(error_log)
        # Every run keeps its own gate and takes the delay; the other file stays as it was.
        for expected in range(2, 4):
            lookup, _, queries, _ = self.run_once()
            self.assertEqual(lookup.error, 11001, self.trace())
            self.assertGreaterEqual(lookup.ms, 6000, self.trace())
            self.assertEqual(queries, expected, self.trace())
        with open(other, "rb") as f:
            self.assertEqual(f.read(), b"other")
        error_logs = self.box.error_logs()
        self.assertEqual(len(error_logs), 1, "error logs of the box: %s" % error_logs)
        error_log = error_logs[0]
        with open(error_log, "rb") as f:
            text = f.read().decode("latin-1")
        print("error log: %s" % text[-200:], file=sys.stderr)
        # Once per process that found it.
        self.assertEqual(text.count("(its file is not a regular file with one name)"), 2, text)


class PacedScenario(ShareStreakScenario):
    """Four processes of four threads, each thread one lookup of the failing name every 500 ms
    for 60 s, started together (alternating widths where two are given)."""

    PROCESSES = 4
    SECONDS = 60

    def run_paced(self):
        children = []
        for i in range(self.PROCESSES):
            program, gate = self.widths[i % len(self.widths)]
            children.append(self.box.start_wine(
                program, ["--gate", sandbox.windows_path(gate)] + sandbox.LOOKUP_FORMAT
                + ["--threads", "4", "--duration", str(self.SECONDS), "--every", "500", FAILING],
                "paced-%d" % i))
        per_process = []
        for i, child in enumerate(children):
            child.wait(timeout=self.SECONDS + 60)
            lookups, _ = sandbox.parse_lookup_output(self.box.read("paced-%d.out" % i))
            self.assertGreater(len(lookups), 0, self.box.read("paced-%d.out" % i))
            # A lookup that took the service's delay is one that queried.
            per_process.append(sum(1 for l in lookups if l.error == 11001 and l.ms >= 5000))
        queries = sorted(q["t"] for q in self.dns.queries())
        first_failure = min(a["t"] for a in self.dns.events("answer"))
        before = [t for t in queries if t <= first_failure]
        after = [t for t in queries if t > first_failure]
        print("%s: queries per process %s, %d in all; %d before the first slow failure at %.1f s, "
              "then at %s" % (type(self).__name__, per_process, len(queries), len(before), first_failure,
                              ", ".join("%.1f s" % t for t in after)), file=sys.stderr)
        self.assertEqual(sum(per_process), len(queries))
        return per_process, before, after


class ShareStreakPacedOn(PacedScenario):
    environment = "1"

    def test_one_probe_per_window_for_the_session(self):
        per_process, before, after = self.run_paced()
        # Each process's own limit of two in flight until the first failure is published.
        self.assertLessEqual(len(before), 2 * self.PROCESSES)
        # Then one probe at a time for the whole session: each after a window of at least 10 s
        # that followed the last failure, which took 6 s.
        for earlier, later in zip(after, after[1:]):
            self.assertGreaterEqual(later - earlier, 6 + 10 - 1, after)
        self.assertLessEqual(len(after), self.SECONDS // 16 + 1, after)


class ShareStreakPacedOff(PacedScenario):
    def test_each_process_learns_alone(self):
        per_process, before, after = self.run_paced()
        # Each process pays its own first failures and probes its own windows: at least its two
        # first lookups and one probe, as one process alone would.
        for count in per_process:
            self.assertGreaterEqual(count, 3, per_process)


class ShareStreakOff(ShareStreakScenario):
    def test_every_run_takes_the_delay(self):
        for expected in range(1, 4):
            lookup, _, queries, _ = self.run_once()
            self.assertEqual(lookup.error, 11001, self.trace())
            self.assertGreaterEqual(lookup.ms, 6000, self.trace())
            self.assertEqual(queries, expected, self.trace())


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("lookup", "gate", optional=("other-lookup", "other-gate"))
    sys.exit(sandbox.run_scenarios(CONFIG))
