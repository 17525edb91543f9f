#!/usr/bin/env python3
"""End-to-end tests: lookup.exe with dnsgate.dll loaded, under Wine, resolving through the real
ws2_32 and the real Linux resolver against the slowly failing name service, each scenario in a
private network and mount namespace of its own (the dnsgate_sandbox package in tools/sandbox,
on PYTHONPATH as CTest sets it).

Run as: gate_e2e.py --lookup EXE --logview EXE --gate DLL --prefix DIR [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

import dnsgate_sandbox as sandbox

CONFIG = None
ANSWER = "192.0.2.1"
# The fail level's report as the viewer prints it: thread id, local time, module and file.
FAIL_LEVEL_LINE = re.compile(r"^\((\d+)\) \d\d:\d\d:\d\d\.\d{3} DnsGate_FailLevel: (GetFailLevel:: .*)$")
# A refusal is one 100 ms pause; the upper bound leaves room for a loaded machine.
REFUSAL_MS = (90, 600)


def log_lines(output):
    return [line for line in output.splitlines() if not line.startswith("logview:") and line.strip()]


class GateScenario(sandbox.SandboxScenario):
    """One sandbox per test; helpers to run the tools in it."""

    def start_viewer(self, name, *args):
        viewer = self.box.start_wine(CONFIG.logview, ["--seconds", "120"] + list(args), name)
        self.box.wait_for_output(name, r"^logview: (reading the log ring|window .* ready)", 30, viewer)
        return viewer

    def run_lookups(self, *args, timeout=90):
        code, output = self.run_gated(args, timeout=timeout)
        # 1 says that some lookup failed or was refused: what most scenarios are about.
        self.assertIn(code, (0, 1), "lookup.exe failed:\n" + output)
        self.assertIn("gate loaded", output)
        lookups, summary = sandbox.parse_lookup_output(output)
        self.assertTrue(summary, "lookup.exe printed no summary:\n" + output)
        self.assertEqual(summary["lookups"], len(lookups), output)
        return lookups, summary, output

    def viewer_lines(self, name, viewer, expected):
        """Waits (bounded) until the viewer shows at least `expected` log lines, then stops it."""
        pattern = r"^\(\d+\) " if expected else r"^logview: "
        try:
            self.box.wait_for_output(name, pattern, 5, viewer)
        except sandbox.SandboxError:
            pass  # the assertion on the lines says what is missing
        self.box.stop(viewer)
        return log_lines(self.box.read(name + ".out"))


class SlowFailureStreak(GateScenario):
    """The name service answers NXDOMAIN after 6 s, then comes back: the story of one streak."""

    def test_streak_refuses_then_probes_and_ends_when_the_service_answers(self):
        # Queries from 12 s on are answered after 2 s: the service is back before the probe
        # (about 23 s in) and after the first failure, and nothing else should reach it between.
        dns = self.box.start_dns("--recover-after", "12", "--recover-outcome", "addr-2000")
        viewer = self.start_viewer("ring-viewer")
        # Thread 0 starts at 0 and every 3 s after; thread 1 at 7.5 s and every 3 s after. No
        # lookup starts within half a second of the refusal window's end (6 s + 16 s).
        lookups, summary, output = self.run_lookups("--threads", "2", "--every", "3000", "--stagger", "7500",
                                                    "--duration", "26", "nx-6000.t{t}k{k}.streak.test")
        trace = "lookups:\n%s\nqueries:\n%s" % (output, "\n".join(map(str, dns.queries())))
        queried = {q["name"] for q in dns.queries()}
        for q in dns.queries():
            self.assertEqual(q["qtype"], 1, "one A query per lookup\n" + trace)

        first = lookups[0]
        self.assertEqual((first.thread, first.error), (0, 11001), trace)
        self.assertGreaterEqual(first.ms, 6000, trace)
        self.assertLess(first.ms, 7500, trace)
        self.assertEqual(len(dns.queries(first.name)), 1, trace)

        window_end = first.end_s + 16.0
        inside = [l for l in lookups[1:] if l.start_s < window_end]
        after = [l for l in lookups if l.start_s >= window_end]
        self.assertGreaterEqual(len(inside), 8, trace)
        for lookup in inside:
            with self.subTest(lookup=lookup):
                self.assertTrue(lookup.refused, trace)
                self.assertGreaterEqual(lookup.ms, REFUSAL_MS[0], trace)
                self.assertLessEqual(lookup.ms, REFUSAL_MS[1], trace)
                self.assertNotIn(lookup.name, queried, "a refused lookup reached the name service\n" + trace)
        # The lookup 1.5 s after the failure is refused at once.
        self.assertEqual(inside[1].thread, 1, trace)

        self.assertGreaterEqual(len(after), 3, trace)
        probe = after[0]
        self.assertEqual(probe.address, ANSWER, trace)
        self.assertEqual(len(dns.queries(probe.name)), 1, trace)
        numbers = {q["name"]: q["number"] for q in dns.queries()}
        self.assertEqual(numbers[probe.name], 2, "the probe is the next query after the failure\n" + trace)

        # A lookup that arrives while the probe is in flight waits for it, then goes to the
        # service itself once the streak has ended.
        waiting = [l for l in after[1:] if l.start_s < probe.end_s]
        self.assertEqual(len(waiting), 1, trace)
        waiter = waiting[0]
        self.assertEqual(waiter.address, ANSWER, trace)
        probe_answered = [a["t"] for a in dns.events("answer") if a["name"] == probe.name]
        waiter_query = dns.queries(waiter.name)
        self.assertEqual(len(waiter_query), 1, trace)
        self.assertGreaterEqual(waiter_query[0]["t"], probe_answered[0], "the waiter went out before the probe came back\n"
                                + trace)
        self.assertGreaterEqual(waiter.end_s, probe.end_s + 1.9, trace)

        # Once the streak is over, lookups pass at once.
        passing = [l for l in after[1:] if l.start_s >= probe.end_s]
        self.assertTrue(passing, trace)
        for lookup in passing:
            self.assertEqual(lookup.address, ANSWER, trace)
            self.assertIn(lookup.name, queried, trace)

        self.assertEqual(summary["refused"], len(inside), trace)
        self.assertEqual(summary["failed"], 1, trace)
        self.assertEqual(len(dns.queries()), len(lookups) - len(inside), trace)

        # The one recomputation of the level (one recorded failure) reached the ring viewer,
        # decrypted, and nothing else did.
        lines = self.viewer_lines("ring-viewer", viewer, 1)
        self.assertEqual(len(lines), 1, "ring viewer:\n" + "\n".join(lines))
        match = FAIL_LEVEL_LINE.match(lines[0])
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group(2), "GetFailLevel:: less fail info, Fail level=1")


class SlowServfail(GateScenario):
    """A slow SERVFAIL (11002) is no slow failure: the next lookup goes to the service. The same
    delay with NXDOMAIN then does start a streak, so the gate was in the path all along."""

    def test_slow_servfail_starts_no_streak(self):
        dns = self.box.start_dns()
        lookups, _, output = self.run_lookups("--count", "4", "servfail-5500.k{k}.servfail.test",
                                              "addr-0.k{k}.servfail.test", "nx-5500.k{k}.servfail.test",
                                              "addr-0.k{k}.servfail.test")
        trace = "lookups:\n%s\nqueries:\n%s" % (output, "\n".join(map(str, dns.queries())))
        self.assertEqual(len(lookups), 4, trace)
        servfail, after_servfail, nxdomain, after_nxdomain = lookups
        self.assertEqual(servfail.error, 11002, trace)
        self.assertGreater(servfail.ms, 5000, trace)
        self.assertEqual(after_servfail.address, ANSWER, trace)
        self.assertEqual(len(dns.queries(after_servfail.name)), 1, trace)
        self.assertLess(after_servfail.ms, 1000, trace)

        self.assertEqual(nxdomain.error, 11001, trace)
        self.assertGreater(nxdomain.ms, 5000, trace)
        self.assertTrue(after_nxdomain.refused, trace)
        self.assertEqual(dns.queries(after_nxdomain.name), [], trace)


class WindowRoute(GateScenario):
    """With the registry switch on, the fail level's lines go to the viewer window, not the
    ring; and a slow "no data" (11004) starts a streak just as 11001 does."""

    def test_fail_level_line_reaches_the_window_instead_of_the_ring(self):
        self.box.set_registry(r"HKLM\Software\Veltrano\Ardentia", "EnableLogToView", "REG_DWORD", 1)
        dns = self.box.start_dns()
        ring_viewer = self.start_viewer("ring-viewer", "--filter", "*_*")
        window_viewer = self.start_viewer("window-viewer", "--window")
        lookups, _, output = self.run_lookups("--count", "2", "nodata-5500.k{k}.window.test")
        trace = "lookups:\n%s\nqueries:\n%s" % (output, "\n".join(map(str, dns.queries())))
        self.assertEqual(len(lookups), 2, trace)
        self.assertEqual(lookups[0].error, 11004, trace)
        self.assertGreater(lookups[0].ms, 5000, trace)
        self.assertTrue(lookups[1].refused, trace)
        self.assertEqual(dns.queries(lookups[1].name), [], trace)

        window_lines = self.viewer_lines("window-viewer", window_viewer, 1)
        ring_lines = self.viewer_lines("ring-viewer", ring_viewer, 0)
        self.assertEqual(len(window_lines), 1, "window viewer:\n" + "\n".join(window_lines))
        match = FAIL_LEVEL_LINE.match(window_lines[0])
        self.assertIsNotNone(match, window_lines[0])
        self.assertEqual(match.group(2), "GetFailLevel:: less fail info, Fail level=1")
        self.assertEqual(ring_lines, [], "the ring got lines although the window route is on")


class ToolErrors(GateScenario):
    """The tools say what is wrong in one line and exit with the status that --help lists."""

    def run_tool(self, label, program, args, timeout=30):
        return self.box.run_wine(program, args, re.sub(r"\W+", "-", label), timeout)

    def test_second_viewer_and_bad_options_are_refused(self):
        self.start_viewer("ring-viewer")
        self.start_viewer("window-viewer", "--window")
        not_a_dll = self.box.path("not-a-dll.dll")
        with open(not_a_dll, "wb") as out:
            out.write(b"MZ" + b"\0" * 200)
        cases = [
            ("second ring viewer", CONFIG.logview, ["--seconds", "5"], 3, "already exists"),
            ("second window viewer", CONFIG.logview, ["--window", "--seconds", "5"], 3, "already exists"),
            ("viewer option", CONFIG.logview, ["--capacity", "none"], 2, "--capacity needs"),
            ("lookup option", CONFIG.lookup, ["--threads", "0", "x.test"], 2, "--threads needs"),
            ("lookup signed number", CONFIG.lookup, ["--count", "+5", "x.test"], 2, "--count needs"),
            ("lookup spaced number", CONFIG.lookup, ["--every", " 5", "x.test"], 2, "--every needs"),
            ("lookup count and duration", CONFIG.lookup, ["--count", "2", "--duration", "3", "x.test"], 2,
             "cannot go together"),
            ("lookup too many records", CONFIG.lookup, ["--threads", "64", "--count", "1000000", "x.test"], 2,
             "records"),
            ("lookup unknown format", CONFIG.lookup, ["--format", "xml", "x.test"], 2, "--format needs"),
            ("lookup unknown option", CONFIG.lookup, ["--bogus", "x.test"], 2, "unknown option --bogus"),
            ("viewer unknown option", CONFIG.logview, ["--bogus"], 2, "unknown option --bogus"),
            ("viewer argument", CONFIG.logview, ["/x"], 2, "unexpected argument /x"),
            ("viewer empty filter", CONFIG.logview, ["--filter", ""], 2, "the filter is empty"),
            ("viewer filter without underscore", CONFIG.logview, ["--filter", "nounderscore"], 2,
             "filter entry 'nounderscore' can never match"),
            ("viewer bad pid", CONFIG.logview, ["--pid", "0"], 2, "--pid needs a process id"),
            ("lookup late help", CONFIG.lookup, ["x.test", "--help"], 2, "--help comes alone, as the first"),
            ("viewer late version", CONFIG.logview, ["--paused", "--version"], 2,
             "--version comes alone, as the first"),
            ("missing gate", CONFIG.lookup, ["--gate", "Z:\\nonexistent\\dnsgate.dll", "x.test"], 3,
             "cannot load"),
            ("gate not a dll", CONFIG.lookup, ["--gate", sandbox.windows_path(not_a_dll), "x.test"], 3,
             "not a Windows DLL"),
        ]
        for label, program, args, code, message in cases:
            with self.subTest(label):
                got, output = self.run_tool(label, program, args)
                self.assertEqual(got, code, output)
                self.assertIn(message, output)
                if code == 2:
                    # One line that names the problem, not the whole usage.
                    lines = [line for line in output.splitlines() if line.strip()]
                    self.assertEqual(len(lines), 1, output)
                    self.assertTrue(lines[0].endswith("try --help"), output)

    def test_help_and_version_answer_the_first_argument(self):
        for program in (CONFIG.lookup, CONFIG.logview):
            name = os.path.basename(program)
            for flag in ("--help", "/?", "-?", "-h"):
                with self.subTest(program=name, flag=flag):
                    code, output = self.run_tool("help " + flag, program, [flag])
                    self.assertEqual(code, 0, output)
                    # The usage names the program as it runs: lookup64.exe in the 64-bit build.
                    self.assertTrue(output.startswith("usage: %s " % name), output)
                    self.assertIn("Exit status:", output)
                    self.assertRegex(output, r"(?m)^\s+2\s+bad usage")
            with self.subTest(program=name, flag="--version"):
                code, output = self.run_tool("version", program, ["--version"])
                self.assertEqual(code, 0, output)
                # Each names its own file, lookup64.exe in the 64-bit build.
                self.assertRegex(output, r"^%s \(dnsgate\) \d+\.\d+\.\d+\n" % re.escape(name))
            # A help or version word takes no other argument: one line, as any bad usage.
            for args in (["--version", "x.test"], ["--help", "--bogus"], ["/?", "x.test"]):
                with self.subTest(program=name, args=args):
                    code, output = self.run_tool("alone", program, args)
                    self.assertEqual(code, 2, output)
                    lines = [line for line in output.splitlines() if line.strip()]
                    self.assertEqual(lines, ["%s: %s takes no other argument; try --help" % (name, args[0])], output)
        # Later, "/?" is what any argument there is: for lookup.exe a name to resolve.
        code, output = self.run_tool("slash name", CONFIG.lookup, ["--count", "1", "/?"])
        self.assertNotIn("Exit status:", output)
        self.assertIn("/?", output)


class LookupOutcomes(GateScenario):
    """lookup.exe's exit status and its records, without the gate."""

    def run_plain(self, args, name, timeout=60):
        return self.box.run_wine(CONFIG.lookup, args, name, timeout)

    def test_exit_status_follows_the_outcomes(self):
        self.box.start_dns()
        cases = [
            ("answered", ["addr-0.k{k}.exit.test"], 0),
            ("one failed", ["addr-0.k{k}.exit.test", "nx-0.k{k}.exit.test"], 1),
        ]
        for label, names, code in cases:
            with self.subTest(label):
                got, output = self.run_plain(["--count", "2"] + sandbox.LOOKUP_FORMAT + names, label)
                self.assertEqual(got, code, output)
                lookups, summary = sandbox.parse_lookup_output(output)
                self.assertEqual(len(lookups), 2, output)
                self.assertEqual(summary["answered"], 2 if code == 0 else 1, output)

    def test_formats_carry_the_same_lookups(self):
        self.box.start_dns()
        names = ["addr-0.k{k}.format.test", "nx-0.k{k}.format.test"]
        outputs = {}
        for fmt in ("text", "csv", "jsonl"):
            code, outputs[fmt] = self.run_plain(["--count", "2", "--format", fmt] + names, fmt)
            self.assertEqual(code, 1, outputs[fmt])
        self.assertRegex(outputs["text"], r"(?m)^\s+\+\d+\.\d{3}s  thread 0  addr-0\.k0\.format\.test  192\.0\.2\.1  \d+ ms$")
        self.assertRegex(outputs["text"], r"(?m)^\s+\+\d+\.\d{3}s  thread 0  nx-0\.k1\.format\.test  error 11001  \d+ ms$")
        rows = [line.split(",") for line in outputs["csv"].splitlines() if re.match(r"^\d+\.\d{3},", line)]
        self.assertIn("start_s,thread,lookup,name,outcome,code,address,duration_ms,duration_us", outputs["csv"])
        self.assertEqual([r[3:7] for r in rows], [["addr-0.k0.format.test", "answered", "", "192.0.2.1"],
                                                  ["nx-0.k1.format.test", "failed", "11001", ""]], outputs["csv"])
        lookups, summary = sandbox.parse_lookup_output(outputs["jsonl"])
        self.assertEqual([(l.name, l.outcome, l.error, l.address) for l in lookups],
                         [("addr-0.k0.format.test", "answered", None, "192.0.2.1"),
                          ("nx-0.k1.format.test", "failed", 11001, None)], outputs["jsonl"])
        self.assertEqual((summary["lookups"], summary["answered"], summary["failed"]), (2, 1, 1))

    def test_ctrl_c_prints_the_summary_with_the_unfinished_and_exits_130(self):
        self.box.start_dns()
        host = self.box.start_wine(CONFIG.lookup, ["--threads", "2", "--count", "3"] + sandbox.LOOKUP_FORMAT
                                   + ["addr-0.t{t}k{k}.interrupt.test", "nx-8000.t{t}k{k}.interrupt.test"], "lookup")
        # Thread 0 answers its first lookup at once and then waits 8 s in its second; thread 1
        # waits 8 s in its first.
        self.box.wait_for_output("lookup", r'"name":"addr-0\.t0k0', 20, host)
        time.sleep(1.0)
        host.send_signal(signal.SIGINT)
        sent = time.monotonic()
        self.box.wait_for_output("lookup", r'"kind":"summary"', 5, None)
        printed_after = time.monotonic() - sent
        code = host.wait(timeout=10)
        output = self.box.read("lookup.out")
        self.assertLess(printed_after, 1.0, output)
        self.assertEqual(code, 130, output)
        lookups, summary = sandbox.parse_lookup_output(output)
        self.assertEqual(len(lookups), 1, output)
        self.assertEqual((summary["lookups"], summary["answered"], summary["unfinished"], summary["interrupted"]),
                         (1, 1, 2, True), output)
        self.assertIn("stopped by Ctrl+C; 2 lookup(s) unfinished", output)


class SandboxCommand(unittest.TestCase):
    """tools/sandbox/sandbox.py, as a user runs it: a command inside a namespace of its own,
    with the answer chosen by --answer, and the command's exit status passed on."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(sandbox.__file__)), "..", "sandbox.py")

    def run_command(self, *args):
        env = {k: v for k, v in os.environ.items() if k != sandbox.namespace.NAMESPACE_MARK}
        return subprocess.run([sys.executable, self.SCRIPT] + list(args), env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=90)

    def test_answer_chooses_the_outcome_and_the_status_passes_through(self):
        cases = [("addr-0", 0, "192.0.2.1"), ("nx-0", 1, "error 11001")]
        for answer, code, shown in cases:
            with self.subTest(answer):
                result = sandbox.run_starting_twice(
                    lambda: self.run_command("--answer", answer, "--prefix", CONFIG.prefix, "--",
                                             "wine", CONFIG.lookup, "--count", "1", "by-hand.test"),
                    "lookup")
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn("by-hand.test  " + shown, result.stdout)
                self.assertIn("the name service received 1 query", result.stderr)

    def test_bad_usage_is_one_line_and_status_2(self):
        for args in (["--bogus", "--", "true"], ["--answer", "never", "--", "true"], ["true"], ["--"]):
            with self.subTest(args=args):
                result = self.run_command(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.strip().endswith("try --help"), result.stderr)


if __name__ == "__main__":
    CONFIG = sandbox.scenario_config("lookup", "logview", "gate")
    sys.exit(sandbox.run_scenarios(CONFIG))
