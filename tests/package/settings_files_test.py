#!/usr/bin/env python3
"""Runs every settings file of a release zip as an operator would, `wine cmd /c FILE.cmd`, each
setting in a fresh Wine prefix of its own, and checks that the zip's DLL acts on it: the zip's
lookup program with the DLL loaded resolves names against the slowly failing name service, in a
private namespace (the dnsgate_sandbox package in tools/sandbox, on PYTHONPATH as CTest sets
it).

The prefixes are overlays over one prefix that wineboot makes for this run and nothing else
writes to, so each starts as a new one would, without a value left behind by another test.

Run as: settings_files_test.py --dist DIR --arch win32|win64 --version X.Y.Z --dll NAME
                               --lookup NAME [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import argparse
import ipaddress
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import dnsgate_sandbox as sandbox

CONFIG = None
KEY = r"HKLM\SOFTWARE\Veltrano\Ardentia"
VIEWER = "logview.exe"
ANSWER = "192.0.2.1"
TRY_AGAIN = 11002
# A refusal is one 100 ms pause, with room for a loaded machine.
REFUSAL_MS = (90, 600)
FAIL_LEVEL_LINE = re.compile(r"^\(\d+\) \d\d:\d\d:\d\d\.\d{3} DnsGate_FailLevel: GetFailLevel:: ")
# The settings this test knows how to see at work: a settings file of any other name fails it,
# so that a new setting cannot ship without a check here.
CHECKED = ["EnableLogToView", "GateAllLookups", "GateReverseLookups", "ServeStaleSeconds", "PublishLiveState",
           "ShareStreak"]
STAT = "dnsgate-stat.exe"
FRESH = None  # the prefix the scenarios overlay
# A program given with its folder, a folder with blanks and parentheses in its name.
FOLDER = r"C:\Program Files (x86)\Suite"


def make_fresh_prefix(path):
    """A new prefix, as wineboot makes it, with the null graphics driver (no display here)."""
    env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    for command in (["wineboot", "-i"], ["wineserver", "-w"],
                    ["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"],
                    ["wineserver", "-k"], ["wineserver", "-w"]):
        subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180)
    if not os.path.isfile(os.path.join(path, "system.reg")):
        raise AssertionError("wineboot made no prefix in %s" % path)


class SettingScenario(unittest.TestCase):
    """One sandbox per test, over the fresh prefix, and the zip's files in it."""

    @classmethod
    def setUpClass(cls):
        cls.files = os.path.join(UNPACKED.name, "dnsgate-%s" % CONFIG.version)

    def setUp(self):
        for name in ("DNSGATE_GATE_ALL", "DNSGATE_GATE_REVERSE", "DNSGATE_SERVE_STALE", "DNSGATE_LIVE_STATE",
                     "DNSGATE_SHARE_STREAK"):
            os.environ.pop(name, None)
        self.box = sandbox.Sandbox(FRESH)
        self.box.__enter__()
        self.addCleanup(self.box.stop)
        self.dns = self.box.start_dns()

    def path(self, name):
        return os.path.join(self.files, name)

    def run_cmd(self, name, *args, env=None):
        """`wine cmd /c settings\\NAME.cmd ARGS`: its exit code and output."""
        result = subprocess.run(["wine", "cmd", "/c", sandbox.windows_path(self.path("settings/%s.cmd" % name))]
                                + list(args), env=env or self.box.wine_env(), cwd=self.box.work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def switch(self, name, *args):
        code, output = self.run_cmd(name, *args)
        self.assertEqual(code, 0, "%s.cmd %s failed:\n%s" % (name, " ".join(args), output))
        # One line, the file's own: reg's "completed successfully" is not shown.
        lines = output.splitlines()
        self.assertEqual(len(lines), 1 + (1 if args and args[0] != os.path.basename(args[0].replace("\\", "/"))
                                          else 0), output)
        return output

    def switch_by_path(self, name):
        """The file given the zip's lookup program with a folder, as an operator might copy it
        from Explorer: it acts on the file name and says so."""
        output = self.switch(name, FOLDER + "\\" + CONFIG.lookup)
        self.assertIn("acting on its file name, %s" % CONFIG.lookup, output)
        return output

    def value(self, name, program=None):
        """The REG_DWORD in the 32-bit view, machine-wide or the program's, or None."""
        key = KEY + ("\\Programs\\" + program if program else "")
        result = subprocess.run(["wine", "reg", "query", key, "/v", name, "/reg:32"], env=self.box.wine_env(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        found = re.search(r"%s\s+REG_DWORD\s+(0x[0-9a-fA-F]+)" % name, result.stdout)
        return int(found.group(1), 16) if found else None

    def lookups(self, *args):
        code, output = self.box.run_wine(self.path(CONFIG.lookup),
                                         ["--gate", sandbox.windows_path(self.path(CONFIG.dll))]
                                         + sandbox.LOOKUP_FORMAT + list(args), "lookup", 90)
        self.assertIn(code, (0, 1), "%s failed:\n%s" % (CONFIG.lookup, output))
        lookups, _ = sandbox.parse_lookup_output(output)
        trace = "lookups:\n%s\nqueries:\n%s" % (output, "\n".join(map(str, self.dns.queries())))
        return lookups, trace

    def assert_refused_at_once(self, lookup, trace, asked_before=0):
        self.assertGreaterEqual(lookup.ms, REFUSAL_MS[0], trace)
        self.assertLessEqual(lookup.ms, REFUSAL_MS[1], trace)
        self.assertEqual(len(self.dns.queries(lookup.name)), asked_before,
                         "a refused lookup reached the name service\n" + trace)


class SettingsFolder(unittest.TestCase):
    def test_every_setting_has_its_pair_and_its_check(self):
        names = sorted(os.listdir(os.path.join(UNPACKED.name, "dnsgate-%s" % CONFIG.version, "settings")))
        self.assertEqual(names, sorted("%s-%s.cmd" % (name, state) for name in CHECKED for state in ("on", "off")))


class FailingReg(SettingScenario):
    def test_every_file_says_so_and_fails(self):
        """With a reg that fails first on the path (as when not run as an administrator), every
        file ends with exit code 1 and one line, never with reg's "completed successfully", and
        nothing is written."""
        folder = os.path.join(self.box.work, "failing-reg")
        os.makedirs(folder)
        # dnsgate-stat refuses "add", "query" and "delete" with exit code 2.
        shutil.copy(self.path(STAT), os.path.join(folder, "reg.exe"))
        env = dict(self.box.wine_env(), WINEPATH=sandbox.windows_path(folder))
        for name in sorted(os.listdir(self.path("settings"))):
            setting = name[:-len(".cmd")]
            per_program = not setting.startswith("EnableLogToView")
            for args in ([], [CONFIG.lookup]) if per_program else ([],):
                with self.subTest(file=name, args=args):
                    code, output = self.run_cmd(setting, *args, env=env)
                    self.assertEqual(code, 1, output)
                    self.assertEqual(len(output.splitlines()), 1, output)
                    self.assertIn("reg failed, nothing was changed", output)
                    self.assertNotIn("success", output.lower())
                    value = setting.rsplit("-", 1)[0]
                    self.assertIsNone(self.value(value, *args))


class EnableLogToView(SettingScenario):
    def start_viewer(self, name, *args):
        viewer = self.box.start_wine(self.path(VIEWER), ["--seconds", "60"] + list(args), name)
        self.box.wait_for_output(name, r"^logview: (reading the log ring|window .* ready)", 30, viewer)
        return viewer

    def fail_level_lines(self, name, viewer):
        try:
            self.box.wait_for_output(name, FAIL_LEVEL_LINE.pattern, 5, viewer)
        except sandbox.SandboxError:
            pass  # the assertion says what is missing
        self.box.stop(viewer)
        return [line for line in self.box.read(name + ".out").splitlines() if FAIL_LEVEL_LINE.match(line)]

    def streak(self, tag):
        lookups, trace = self.lookups("--count", "2", "nx-5500.k{k}.%s.test" % tag)
        self.assertEqual([l.error for l in lookups[:1]], [11001], trace)
        self.assertTrue(lookups[1].refused, trace)

    def test_on_sends_the_lines_to_the_window_and_off_to_the_ring(self):
        self.switch("EnableLogToView-on")
        self.assertEqual(self.value("EnableLogToView"), 1)
        window = self.start_viewer("window", "--window")
        ring = self.start_viewer("ring")
        self.streak("window")
        self.assertEqual(len(self.fail_level_lines("window", window)), 1, self.box.read("window.out"))
        self.assertEqual(self.fail_level_lines("ring", ring), [], "the ring got lines with the window route on")

        self.switch("EnableLogToView-off")
        self.assertIsNone(self.value("EnableLogToView"))
        ring = self.start_viewer("ring-after")
        self.streak("ring")
        self.assertEqual(len(self.fail_level_lines("ring-after", ring)), 1, self.box.read("ring-after.out"))

        # It is machine-wide: given a program's name, the file refuses and writes nothing.
        code, output = self.run_cmd("EnableLogToView-on", CONFIG.lookup)
        self.assertEqual(code, 2, output)
        self.assertIn("machine-wide", output)
        self.assertIsNone(self.value("EnableLogToView", CONFIG.lookup))
        self.assertIsNone(self.value("EnableLogToView"))
        code, output = self.run_cmd("EnableLogToView-on", FOLDER + "\\" + CONFIG.lookup)
        self.assertEqual(code, 2, output)
        self.assertIsNone(self.value("EnableLogToView"))


class GateAllLookups(SettingScenario):
    def gated(self, tag):
        """A slow getaddrinfo failure, then getaddrinfo of a name the service answers at once:
        refused when every entry is gated, answered when only gethostbyname is."""
        lookups, trace = self.lookups("--api", "getaddrinfo", "--count", "2", "nx-5500.%s.test" % tag,
                                      "addr-0.%s.test" % tag)
        self.assertEqual(len(lookups), 2, trace)
        self.assertEqual(lookups[0].error, 11001, trace)
        if lookups[1].answered:
            self.assertEqual(len(self.dns.queries(lookups[1].name)), 1, trace)
            return False
        self.assertEqual(lookups[1].error, TRY_AGAIN, trace)
        self.assert_refused_at_once(lookups[1], trace)
        return True

    def test_on_gates_getaddrinfo_and_off_no_longer(self):
        self.switch("GateAllLookups-on")
        self.assertEqual(self.value("GateAllLookups"), 1)
        self.assertTrue(self.gated("machine-on"))
        self.switch("GateAllLookups-off")
        self.assertIsNone(self.value("GateAllLookups"))
        self.assertFalse(self.gated("machine-off"))
        # An off file finds nothing to delete and succeeds.
        self.switch("GateAllLookups-off")

    def test_with_a_program_name_for_that_program_only(self):
        # Written in capitals: Windows compares key names without regard to case.
        program = CONFIG.lookup.upper()
        self.switch("GateAllLookups-on", program)
        self.assertEqual(self.value("GateAllLookups", program), 1)
        self.assertIsNone(self.value("GateAllLookups"))
        self.assertTrue(self.gated("program-on"))
        # Another program's value is not this one's.
        self.switch("GateAllLookups-off", program)
        self.switch("GateAllLookups-on", "other-" + CONFIG.lookup)
        self.assertFalse(self.gated("program-off"))

    def test_a_programs_off_over_machine_wide_on_by_its_path(self):
        self.switch("GateAllLookups-on")
        self.switch_by_path("GateAllLookups-off")
        self.assertEqual(self.value("GateAllLookups", CONFIG.lookup), 0)
        self.assertEqual(self.value("GateAllLookups"), 1)
        self.assertFalse(self.gated("program-off-machine-on"))


class GateReverseLookups(SettingScenario):
    # The slow name service fails PTR queries of 198.51.100.0/24 after 6 s and answers those
    # of 192.0.2.0/24 at once.
    def gated(self, failing, answered):
        """A slow reverse failure, then the name of an address the service answers at once:
        refused while reverse lookups are gated, answered when they are not."""
        lookups, trace = self.lookups("--api", "gethostbyaddr", "--count", "2", failing, answered)
        self.assertEqual(len(lookups), 2, trace)
        self.assertEqual(lookups[0].error, 11001, trace)
        queries = len(self.dns.queries(ipaddress.ip_address(answered).reverse_pointer))
        if lookups[1].answered:
            self.assertEqual(queries, 1, trace)
            return False
        self.assertTrue(lookups[1].refused, trace)
        # At once, not after the service's 6 s.
        self.assertLess(lookups[1].ms, 2000, trace)
        self.assertEqual(queries, 0, "a refused lookup reached the name service\n" + trace)
        return True

    def test_on_gates_reverse_lookups_and_off_no_longer(self):
        self.switch("GateReverseLookups-on")
        self.assertEqual(self.value("GateReverseLookups"), 1)
        self.assertTrue(self.gated("198.51.100.7", "192.0.2.7"))
        self.switch("GateReverseLookups-off")
        self.assertIsNone(self.value("GateReverseLookups"))
        self.assertFalse(self.gated("198.51.100.8", "192.0.2.8"))

    def test_a_programs_off_over_machine_wide_on_by_its_path(self):
        self.switch("GateReverseLookups-on")
        self.switch_by_path("GateReverseLookups-off")
        self.assertEqual(self.value("GateReverseLookups", CONFIG.lookup), 0)
        self.assertEqual(self.value("GateReverseLookups"), 1)
        self.assertFalse(self.gated("198.51.100.9", "192.0.2.9"))


class ServeStaleSeconds(SettingScenario):
    def third_lookup(self, tag):
        """A name answered, a slow failure, then the answered name again inside the window."""
        name = "addr-0.%s.test" % tag
        lookups, trace = self.lookups("--count", "3", name, "nx-5500.%s.test" % tag, name)
        self.assertEqual(len(lookups), 3, trace)
        self.assertTrue(lookups[0].answered, trace)
        self.assertEqual(lookups[1].error, 11001, trace)
        return lookups[2], trace

    def test_on_serves_a_remembered_answer_and_off_refuses(self):
        self.switch("ServeStaleSeconds-on")
        self.assertEqual(self.value("ServeStaleSeconds"), 600)
        stale, trace = self.third_lookup("stale-on")
        self.assertTrue(stale.answered, trace)
        self.assertEqual(stale.address, ANSWER, trace)
        self.assertEqual(len(self.dns.queries(stale.name)), 1, "the stale answer asked the service\n" + trace)

        self.switch("ServeStaleSeconds-off")
        self.assertIsNone(self.value("ServeStaleSeconds"))
        refused, trace = self.third_lookup("stale-off")
        self.assertTrue(refused.refused, trace)
        self.assert_refused_at_once(refused, trace, asked_before=1)

    def test_a_programs_off_over_machine_wide_on_by_its_path(self):
        self.switch("ServeStaleSeconds-on")
        self.switch_by_path("ServeStaleSeconds-off")
        self.assertEqual(self.value("ServeStaleSeconds", CONFIG.lookup), 0)
        self.assertEqual(self.value("ServeStaleSeconds"), 600)
        refused, trace = self.third_lookup("stale-program-off")
        self.assertTrue(refused.refused, trace)
        self.assert_refused_at_once(refused, trace, asked_before=1)


class PublishLiveState(SettingScenario):
    def listed(self, tag):
        """The zip's dnsgate-stat entries of the zip's lookup program, taken while it runs and
        after its first lookup (the section is made then), or [] when it publishes nothing."""
        name = "lookup-" + tag
        # About 15 s of lookups answered at once: room for dnsgate-stat to start and read.
        host = self.box.start_wine(self.path(CONFIG.lookup),
                                   ["--gate", sandbox.windows_path(self.path(CONFIG.dll))] + sandbox.LOOKUP_FORMAT
                                   + ["--count", "150", "--every", "100", "addr-0.%s.test" % tag], name)
        self.box.wait_for_output(name, r'^\{"kind":', 60, host)
        code, output = self.box.run_wine(self.path(STAT), ["--format", "jsonl"], "stat-" + tag, 60)
        self.assertIsNone(host.poll(), "%s ended before dnsgate-stat read:\n%s"
                          % (CONFIG.lookup, self.box.read(name + ".out")))
        self.assertEqual(code, 0, output)
        records = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
        mine = [r for r in records if r["program"].lower() == CONFIG.lookup.lower()]
        for record in mine:
            # Its own view of the one process: listed by pid too (exit 0), as --pid N shows it.
            shown, text = self.box.run_wine(self.path(STAT), ["--pid", str(record["pid"])], "stat-pid-" + tag, 60)
            self.assertEqual(shown, 0, text)
            self.assertGreaterEqual(record["lookups"], 1, output)
        self.assertIn(host.wait(timeout=90), (0, 1), self.box.read(name + ".out"))
        return mine

    def test_off_publishes_nothing_and_on_publishes_again(self):
        self.switch("PublishLiveState-off")
        self.assertEqual(self.value("PublishLiveState"), 0)
        self.assertEqual(self.listed("machine-off"), [])
        self.switch("PublishLiveState-on")
        self.assertIsNone(self.value("PublishLiveState"))
        self.assertEqual(len(self.listed("machine-on")), 1)
        # An on file finds nothing to delete and succeeds.
        self.switch("PublishLiveState-on")

    def test_with_a_program_name_for_that_program_only(self):
        program = CONFIG.lookup.upper()
        self.switch("PublishLiveState-off", program)
        self.assertEqual(self.value("PublishLiveState", program), 0)
        self.assertIsNone(self.value("PublishLiveState"))
        self.assertEqual(self.listed("program-off"), [])
        # The on file writes the program's 1; another program's off is not this one's.
        self.switch("PublishLiveState-on", program)
        self.assertEqual(self.value("PublishLiveState", program), 1)
        self.switch("PublishLiveState-off", "other-" + CONFIG.lookup)
        self.assertEqual(len(self.listed("program-on")), 1)

    def test_a_programs_on_over_machine_wide_off_by_its_path(self):
        self.switch("PublishLiveState-off")
        self.switch_by_path("PublishLiveState-on")
        self.assertEqual(self.value("PublishLiveState", CONFIG.lookup), 1)
        self.assertEqual(self.value("PublishLiveState"), 0)
        self.assertEqual(len(self.listed("program-on-machine-off")), 1)
        # And its off over nothing machine-wide.
        self.switch("PublishLiveState-on")
        self.switch_by_path("PublishLiveState-off")
        self.assertEqual(self.value("PublishLiveState", CONFIG.lookup), 0)
        self.assertEqual(self.listed("program-off-machine-on"), [])


class ShareStreak(SettingScenario):
    def second_run(self, tag):
        """Two lookup.exe runs one after the other, each with one lookup of a name the service
        fails slowly: the second run's lookup."""
        name = "nx-5500.%s.test" % tag
        first, trace = self.lookups("--count", "1", name)
        self.assertEqual([l.error for l in first], [11001], trace)
        second, trace = self.lookups("--count", "1", name)
        self.assertEqual(len(second), 1, trace)
        return second[0], trace

    def test_on_refuses_a_later_program_at_once_and_off_no_longer(self):
        self.switch("ShareStreak-on")
        self.assertEqual(self.value("ShareStreak"), 1)
        refused, trace = self.second_run("share-on")
        self.assertTrue(refused.refused, trace)
        self.assert_refused_at_once(refused, trace, asked_before=1)

        self.switch("ShareStreak-off")
        self.assertIsNone(self.value("ShareStreak"))
        alone, trace = self.second_run("share-off")
        self.assertEqual(alone.error, 11001, trace)
        self.assertEqual(len(self.dns.queries(alone.name)), 2, trace)

    def test_a_programs_off_over_machine_wide_on_by_its_path(self):
        self.switch("ShareStreak-on")
        self.switch_by_path("ShareStreak-off")
        self.assertEqual(self.value("ShareStreak", CONFIG.lookup), 0)
        self.assertEqual(self.value("ShareStreak"), 1)
        alone, trace = self.second_run("share-program-off")
        self.assertEqual(alone.error, 11001, trace)
        self.assertEqual(len(self.dns.queries(alone.name)), 2, trace)


UNPACKED = None


def main():
    global CONFIG, FRESH, UNPACKED
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--arch", required=True, choices=["win32", "win64"])
    parser.add_argument("--version", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--lookup", required=True)
    CONFIG, rest = parser.parse_known_args()
    release = os.path.join(CONFIG.dist, "dnsgate-%s-%s.zip" % (CONFIG.version, CONFIG.arch))
    if not os.path.isfile(release):
        print("error: %s is missing: run scripts/package first" % release, file=sys.stderr)
        return 1
    sandbox.reenter_in_namespace()
    UNPACKED = tempfile.TemporaryDirectory(prefix="dnsgate-settings-")
    with zipfile.ZipFile(release) as archive:
        archive.extractall(UNPACKED.name)
    FRESH = os.path.join(UNPACKED.name, "fresh-prefix")
    try:
        make_fresh_prefix(FRESH)
        program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    finally:
        shutil.rmtree(UNPACKED.name, ignore_errors=True)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
