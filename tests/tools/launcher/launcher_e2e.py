#!/usr/bin/env python3
"""End-to-end tests of the launcher (dnsgate-run.exe, or dnsgate-run64.exe in a 64-bit build)
under Wine: programs that never load the DLL themselves, started through the launcher, in a private network and mount namespace with the
slowly failing name service (the dnsgate_sandbox package in tools/sandbox, on PYTHONPATH as
CTest sets it), resolving through the real ws2_32 and the real Linux resolver.

Run as: launcher_e2e.py --launcher EXE --lookup EXE --probe EXE --refusing-dll DLL --hanging-dll DLL
        --dll-name NAME --width 32|64 --prefix DIR [--other-launcher EXE --other-probe EXE]
        [unittest arguments]
Fails (does not skip) with the reason when no namespace can be made.
"""

import argparse
import itertools
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

import dnsgate_sandbox as sandbox

CONFIG = None
ANSWER = "192.0.2.1"
# A refusal is one 100 ms pause; the upper bound leaves room for a loaded machine.
REFUSAL_MS = (90, 600)
TRY_AGAIN = 11002
EXIT_BAD_OPTIONS, EXIT_PROGRAM_UNUSABLE, EXIT_OTHER_WIDTH, EXIT_DLL_UNUSABLE, EXIT_DLL_NOT_LOADED = 2, 3, 4, 5, 6
# What the launcher says when Wine failed to set the new process up (under load, with 64-bit
# programs: see the sandbox).
WINE_LAUNCH_FAILURE = re.compile(r"cannot start .*: Internal error")


def wine_failed_the_launch(code, output):
    return code == EXIT_PROGRAM_UNUSABLE and WINE_LAUNCH_FAILURE.search(output or "") is not None


def win(path):
    return sandbox.windows_path(path)


def to_hex(text):
    return text.encode("utf-8").hex()


def probe_report(output):
    """The probe's key=value lines; arg-hex repeats, so it becomes the list 'args'."""
    report = {"args": []}
    for line in output.splitlines():
        key, sep, value = line.partition("=")
        if not sep:
            continue
        if key == "arg-hex":
            report["args"].append(bytes.fromhex(value).decode("utf-8"))
        elif key.endswith("-hex"):
            report[key[:-4]] = bytes.fromhex(value).decode("utf-8")
        else:
            report[key] = value
    return report


def make_il_only(source, target):
    """A copy of a 32-bit program whose header says IL-only code without the 32-bit requirement
    (a runtime header in the slack at the end of a section), which the loader runs at the
    system's width."""
    with open(source, "rb") as original:
        image = bytearray(original.read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x10B, "not a PE32 image"
    table = optional + optional_size
    for i in range(sections):
        virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        start = (virtual_size + 3) & ~3
        if raw_size - start >= 72:
            break
    else:
        raise AssertionError("no section of %s has room for a runtime header" % source)
    struct.pack_into("<I", image, table + 40 * i + 8, start + 72)  # the section now holds it
    header = raw_offset + start
    image[header:header + 72] = struct.pack("<IHH8sI", 72, 2, 5, bytes(8), 0x1) + bytes(52)
    struct.pack_into("<II", image, optional + 96 + 8 * 14, address + start, 72)
    with open(target, "wb") as copy:
        copy.write(bytes(image))


def command_tail(command_line, program_token):
    """What follows the program's name in a command line that starts with it."""
    assert command_line.startswith(program_token), (command_line, program_token)
    return command_line[len(program_token):]


class LauncherScenario(unittest.TestCase):
    """One sandbox per test, and helpers to run the launcher and the probe in it."""

    def setUp(self):
        for name in ("DNSGATE_GATE_ALL", "DNSGATE_GATE_REVERSE", "DNSGATE_SERVE_STALE", "DNSGATE_LIVE_STATE",
                     "DNSGATE_SHARE_STREAK"):
            os.environ.pop(name, None)
        self.box = sandbox.Sandbox(CONFIG.prefix)
        self.box.__enter__()
        self.addCleanup(self.box.stop)
        self.launcher = win(CONFIG.launcher)
        self.probe = win(CONFIG.probe)

    def run_windows(self, program, args, name, timeout=60):
        return self.box.run_wine(program, args, name, timeout)

    def launch(self, args, name, timeout=60):
        """Runs the launcher with args; returns (exit code, output). Where Wine failed to set up
        the program the launcher started (the launcher's CreateProcess failed with Wine's internal
        error), the launch is made once more, and said."""
        code, output = self.run_windows(CONFIG.launcher, args, name, timeout)
        if wine_failed_the_launch(code, output):
            print("launcher_e2e: Wine did not start the launched program (Internal error); launching once more",
                  file=sys.stderr, flush=True)
            code, output = self.run_windows(CONFIG.launcher, args, name + "-again", timeout)
        return code, output

    def spawn(self, command_line, name, console=False):
        """Has the probe start an exact Windows command line; returns that child's full 32-bit
        exit code and the output of everything."""
        mode = "console-spawn-hex:" if console else "spawn-hex:"
        code, output = self.run_windows(CONFIG.probe, [mode + to_hex(command_line)], name)
        self.assertEqual(code, 0, output)
        report = probe_report(output)
        self.assertIn("child-exit", report, output)
        return int(report["child-exit"]), output

    def system_text(self, error):
        code, output = self.run_windows(CONFIG.probe, ["message:%d" % error], "message-%d" % error)
        self.assertEqual(code, 0, output)
        text = probe_report(output)["message"].strip().rstrip(".")
        self.assertTrue(text, "the system has no text for error %d" % error)
        return text

    def other_width_file(self, name):
        """One of Wine's own files of the other width, in the sandbox's prefix."""
        folder = "system32" if CONFIG.other_width == 64 else "syswow64"
        return os.path.join(self.box.prefix, "drive_c", "windows", folder, name)

    def probes_running(self, name):
        code, output = self.run_windows(CONFIG.probe, ["find:" + os.path.basename(CONFIG.probe)], name)
        self.assertEqual(code, 0, output)
        return int(probe_report(output)["found"])


class LaunchedHostIsGated(LauncherScenario):
    """lookup.exe without --gate never loads the DLL; through the launcher (and its default DLL,
    the one next to it) its lookups are gated, and with --gate-all its getaddrinfo calls too. The
    same program run directly beside it, against the same name service, is not."""

    def test_in_flight_limit_and_refusal_in_the_window(self):
        dns = self.box.start_dns()
        lookup = win(CONFIG.lookup)
        # Three lookups half a second apart, each answered after 2 s: with the gate two go out
        # and the third waits for one of them; without it all three are out together. Lookups
        # that arrive at the same instant may all pass the gate's loose limit, so they do not.
        stagger = ["--threads", "3", "--stagger", "500"]
        children = {
            "limited": self.box.start_wine(CONFIG.launcher, [lookup] + sandbox.LOOKUP_FORMAT + stagger
                                           + ["addr-2000.t{t}.launched.test"], "limited"),
            "unlimited": self.box.start_wine(CONFIG.lookup, sandbox.LOOKUP_FORMAT + stagger
                                             + ["addr-2000.t{t}.direct.test"], "unlimited"),
            # A slow failure, then a lookup inside the refusal window.
            "streak": self.box.start_wine(CONFIG.launcher, ["--quiet", lookup] + sandbox.LOOKUP_FORMAT
                                          + ["--count", "2", "nx-6000.k{k}.launched.test"], "streak"),
            # The same through getaddrinfo, gated only with --gate-all.
            "gate-all": self.box.start_wine(CONFIG.launcher, ["--quiet", "--gate-all", lookup, "--api", "getaddrinfo"]
                                            + sandbox.LOOKUP_FORMAT + ["--count", "2", "nx-6000.k{k}.all.test"],
                                            "gate-all"),
            "gethostbyname-only": self.box.start_wine(CONFIG.launcher, ["--quiet", lookup, "--api", "getaddrinfo"]
                                                      + sandbox.LOOKUP_FORMAT
                                                      + ["--count", "2", "nx-6000.k{k}.only.test"],
                                                      "gethostbyname-only"),
        }
        outputs = {}
        codes = {}
        for name, child in children.items():
            codes[name] = child.wait(timeout=60)
            outputs[name] = self.box.read(name + ".out")
        trace = "\n".join("%s:\n%s" % item for item in outputs.items())
        trace += "\nname service:\n" + "\n".join(map(str, dns.events()))
        # lookup.exe exits 1 when a lookup was not answered: the launcher hands on 0 and 1 alike.
        self.assertEqual(codes, {"limited": 0, "unlimited": 0, "streak": 1, "gate-all": 1, "gethostbyname-only": 1},
                         trace)

        # lookup.exe names the DLL it finds in its own process, which the launcher loaded.
        self.assertRegex(outputs["limited"], r"gate loaded \(.*\\%s\)" % re.escape(CONFIG.dll_name), trace)
        self.assertIn("gate not loaded", outputs["unlimited"], trace)
        self.assertIn("%s: started" % CONFIG.own_name, outputs["limited"], trace)
        self.assertIn("%s loaded" % CONFIG.dll_name, outputs["limited"], trace)
        self.assertNotIn(CONFIG.own_name, outputs["streak"], "--quiet printed the launcher's line\n" + trace)

        self.assertEqual(self.most_at_once(dns, ".launched.test", "addr-"), (2, 3),
                         "at most two lookups in flight\n" + trace)
        self.assertEqual(self.most_at_once(dns, ".direct.test", "addr-"), (3, 3),
                         "without the launcher all three go out at once\n" + trace)
        lookups, summary = sandbox.parse_lookup_output(outputs["limited"])
        self.assertEqual(summary["answered"], 3, trace)
        first, second, third = sorted(lookups, key=lambda l: l.start_s)
        self.assertLess(max(first.ms, second.ms), 3500, trace)
        # It waited for the first to end, then took the service's 2 s of its own.
        self.assertGreaterEqual(third.end_s, first.end_s + 1.9, "the third lookup waited for a place\n" + trace)

        lookups, _ = sandbox.parse_lookup_output(outputs["streak"])
        self.assertEqual(len(lookups), 2, trace)
        failure, refused = lookups
        self.assertEqual(failure.error, 11001, trace)
        self.assertGreaterEqual(failure.ms, 6000, trace)
        self.assertTrue(refused.refused, trace)
        self.assertGreaterEqual(refused.ms, REFUSAL_MS[0], trace)
        self.assertLessEqual(refused.ms, REFUSAL_MS[1], trace)
        self.assertEqual(dns.queries(refused.name), [], "a refused lookup reached the name service\n" + trace)

        # getaddrinfo's refusal is "try again" (11002) at once, without a query.
        lookups, _ = sandbox.parse_lookup_output(outputs["gate-all"])
        self.assertEqual([l.error for l in lookups], [11001, TRY_AGAIN], trace)
        self.assertLessEqual(lookups[1].ms, REFUSAL_MS[1], trace)
        self.assertEqual(dns.queries(lookups[1].name), [], "a refused lookup reached the name service\n" + trace)
        lookups, _ = sandbox.parse_lookup_output(outputs["gethostbyname-only"])
        self.assertEqual([l.error for l in lookups], [11001, 11001], "without --gate-all both go out\n" + trace)
        self.assertEqual(len(dns.queries(lookups[1].name)), 1, trace)

    @staticmethod
    def most_at_once(dns, suffix, prefix):
        """How many queries for the names the service held at once at most, and how many there were."""
        answered = {a["name"]: a["t"] for a in dns.events("answer")}
        spans = [(q["t"], answered.get(q["name"], float("inf"))) for q in dns.queries()
                 if q["name"].startswith(prefix) and q["name"].endswith(suffix)]
        if not spans:
            return 0, 0
        return max(sum(1 for s, e in spans if s <= t < e) for t, _ in spans), len(spans)


class ArgumentsAndExitCodes(LauncherScenario):
    """The program starts with the DLL in and gets the settings, folder and handles; what
    follows PROGRAM reaches it unchanged, its exit code becomes the launcher's, and Ctrl+C
    reaches it as it would without the launcher."""

    ARGS = ["a b", 'c"d', "e\\", "\\\\server\\share\\", '"quoted"', 'x\\"y', "tab\there", "--dll", "-"]

    def test_settings_dll_before_main_folder_and_handles_reach_the_program(self):
        direct = probe_report(self.run_windows(CONFIG.probe, ["echo"], "direct")[1])
        self.assertEqual(direct["dll-before-main"], "0")
        code, output = self.launch(
            ["--gate-all", "--gate-reverse", "--serve-stale", "90", "--no-live-state", "--share-streak", self.probe,
             "echo"],
            "settings",
        )
        self.assertEqual(code, 0, output)
        launched = probe_report(output)
        # The program's own code, from its first static initialiser on, finds the DLL in.
        self.assertEqual(launched["dll-before-main"], "1", output)
        self.assertEqual(
            (launched["gate-all"], launched["gate-reverse"], launched["serve-stale"], launched["live-state"],
             launched["share-streak"]),
            ("1", "1", "90", "0", "1"),
            output,
        )
        self.assertEqual(launched["cwd"], direct["cwd"], output)
        plain = probe_report(self.launch([self.probe, "echo"], "plain")[1])
        self.assertEqual(
            (plain["gate-all"], plain["gate-reverse"], plain["serve-stale"], plain["live-state"],
             plain["share-streak"]),
            ("(unset)", "(unset)", "(unset)", "(unset)", "(unset)"),
        )
        # Seconds past one day are one day, as the DLL reads them from anywhere, and said.
        code, output = self.launch(["--serve-stale", "99999999999999999999", self.probe, "echo"], "past-one-day")
        self.assertEqual(code, 0, output)
        self.assertEqual(probe_report(output)["serve-stale"], "86400", output)
        self.assertIn("--serve-stale is more than 86400 seconds (one day): the program gets 86400", output)

        # Standard input from a file and output to a pipe reach the program as they are.
        stdin_file = self.box.path("stdin.txt")
        with open(stdin_file, "w") as out:
            out.write("line from a file\n")

        def run_from_file():
            with open(stdin_file) as source:
                return subprocess.run(["wine", CONFIG.launcher, "--quiet", self.probe, "stdin"], stdin=source,
                                      capture_output=True, text=True, env=self.box.wine_env(), cwd=self.box.work,
                                      timeout=60)
        result = sandbox.run_starting_twice(run_from_file, "the launcher")
        if wine_failed_the_launch(result.returncode, result.stderr):
            print("launcher_e2e: Wine did not start the launched program (Internal error); launching once more",
                  file=sys.stderr, flush=True)
            result = run_from_file()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(probe_report(result.stdout).get("stdin"), "line from a file\n", result.stdout)

    def test_arguments_arrive_unchanged(self):
        code, output = self.run_windows(CONFIG.probe, ["echo"] + self.ARGS, "direct")
        self.assertEqual(code, 0, output)
        self.assertEqual(probe_report(output)["args"], ["echo"] + self.ARGS, output)
        code, output = self.launch(["--quiet", "--", self.probe, "echo"] + self.ARGS, "launched")
        self.assertEqual(code, 0, output)
        self.assertEqual(probe_report(output)["args"], ["echo"] + self.ARGS, output)

    def test_rest_of_the_command_line_is_passed_verbatim(self):
        # Runs of blanks, a doubled quote, backslashes before quotes and a non-ASCII argument:
        # the program's own command line after its name is the launcher's, character for character.
        tail = '  echo   "b  c"\t d\\\\"e f" "g""h" \\\\srv\\ "\u00fcber \u4e16" x\\\\\\"y  '
        direct_code, direct_output = self.spawn('"%s"%s' % (self.probe, tail), "direct")
        launched_code, launched_output = self.spawn('"%s" --quiet %s%s' % (self.launcher, self.probe, tail),
                                                    "launched")
        self.assertEqual((direct_code, launched_code), (0, 0), direct_output + launched_output)
        direct, launched = probe_report(direct_output), probe_report(launched_output)
        self.assertEqual(command_tail(launched["cmdline"], self.probe), tail, launched_output)
        self.assertEqual(launched["args"], direct["args"], direct_output + launched_output)
        self.assertIn("\u00fcber \u4e16", launched["args"], launched_output)

    def test_program_is_found_as_create_process_finds_it(self):
        # A bare name without ".exe": from the working folder, and from the system's folder
        # (Wine's hostname.exe, which prints the sandbox's host name).
        shutil.copy(CONFIG.probe, self.box.path("probe_copy.exe"))
        code, output = self.launch(["--quiet", "probe_copy", "exit:3"], "from-folder")
        self.assertEqual(code, 3, output)
        self.assertEqual(probe_report(output)["dll-before-main"], "1", output)
        code, output = self.launch(["--quiet", "hostname"], "from-system")
        self.assertEqual((code, output.strip()), (0, "SANDBOX"), output)

    def test_exit_code_is_the_programs(self):
        for code in (0, 37):
            with self.subTest(code=code):
                got, output = self.launch([self.probe, "exit:%d" % code], "exit-%d" % code)
                self.assertEqual(got, code, output)
        # Wine hands Linux only the low 8 bits; a Windows parent sees all 32.
        for code in (0x12345678, 0xC0000005):
            with self.subTest(code=hex(code)):
                got, output = self.spawn("%s --quiet %s exit:%d" % (self.launcher, self.probe, code), "exit-%x" % code)
                self.assertEqual(got, code, output)

    def test_ctrl_c_reaches_the_program_and_the_launcher_outlives_it(self):
        # The probe raises Ctrl+C on the console it shares with everything started in it; its
        # handler reports it and exits 42 half a second later. A launcher that the event ended
        # would report something else, sooner.
        direct_code, direct_output = self.spawn("%s ctrl-c" % self.probe, "direct", console=True)
        launched_code, launched_output = self.spawn("%s %s ctrl-c" % (self.launcher, self.probe), "launched",
                                                    console=True)
        self.assertEqual(direct_code, 42, direct_output)
        self.assertIn("ctrl-c=reached the program", launched_output)
        self.assertEqual(launched_code, 42, launched_output)


class LaunchErrors(LauncherScenario):
    """Each failure says what is wrong, exits non-zero, and leaves no process behind."""

    def assert_fails(self, args, exit_code, *messages, name):
        code, output = self.launch(args, name)
        self.assertEqual(code, exit_code, output)
        for message in messages:
            self.assertIn(message, output)
        self.assertNotIn("dll-in-main", output, "the program ran:\n" + output)
        return output

    def test_program_errors(self):
        not_found = self.system_text(2)  # ERROR_FILE_NOT_FOUND
        self.assert_fails([self.probe[:-4] + "-missing"], EXIT_PROGRAM_UNUSABLE, "cannot find the program", not_found,
                          name="missing")
        text_file = self.box.path("notes.exe")
        with open(text_file, "w") as out:
            out.write("not a program\n")
        bad_format = self.system_text(193).replace("%1", win(text_file))  # ERROR_BAD_EXE_FORMAT
        self.assert_fails([win(text_file)], EXIT_PROGRAM_UNUSABLE, "is not a Windows program: " + bad_format,
                          name="text-file")
        if CONFIG.width == 32:
            # On 64-bit Windows IL-only code runs in a 64-bit process, whatever the header's machine.
            il_only = self.box.path("il_only.exe")
            make_il_only(CONFIG.probe, il_only)
            self.assert_fails([win(il_only), "echo"], EXIT_OTHER_WIDTH,
                              "is a 64-bit program here (IL-only code runs at the system's width): "
                              "start it with dnsgate-run64.exe", name="il-only")
        # Wine's own hostname.exe of the other width: refused before it starts, so it never
        # prints the host's name (SANDBOX, in capitals).
        other = self.other_width_file("hostname.exe")
        output = self.assert_fails([win(other)], EXIT_OTHER_WIDTH, "is a %d-bit program: start it with %s"
                                   % (CONFIG.other_width, CONFIG.other_name), name="other-width")
        self.assertNotIn("SANDBOX", output)
        code, direct = self.run_windows(other, [], "other-width-direct")
        self.assertIn("SANDBOX", direct, "the %d-bit program runs by itself" % CONFIG.other_width)

    def test_option_errors(self):
        cases = [
            (["--dll"], "--dll needs the path of the DLL"),
            (["--serve-stale", "soon", self.probe], "--serve-stale needs a number"),
            (["--gate-everything", self.probe], "unknown option --gate-everything"),
            (["--quiet", "--help"], "--help comes alone, as the first argument"),
            (["--help", "--dll"], "--help takes no other argument"),
            (["--version", self.probe], "--version takes no other argument"),
            (["--quiet"], "no program to start"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                output = self.assert_fails(args, EXIT_BAD_OPTIONS, message, name="options")
                # One line that names the problem, not the whole usage.
                lines = [line for line in output.splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, output)
                self.assertTrue(lines[0].endswith("; try --help"), output)
        for flag in ("--help", "/?", "-?"):
            with self.subTest(flag=flag):
                code, output = self.launch([flag], "help")
                self.assertEqual(code, 0, output)
                self.assertIn("usage: %s [options] [--] PROGRAM [ARGS...]" % CONFIG.own_name, output)
        code, output = self.launch(["--version"], "version")
        self.assertEqual(code, 0, output)
        self.assertRegex(output, r"^%s \(dnsgate\) \d+\.\d+\.\d+\n" % re.escape(CONFIG.own_name))
        # After the first argument, /? is a program's name, as any other argument is.
        code, output = self.launch(["--quiet", "/?"], "slash-program")
        self.assertEqual(code, EXIT_PROGRAM_UNUSABLE, output)
        self.assertIn("cannot find the program /?", output)

    def test_dll_errors_leave_no_process_behind(self):
        # The check can see a probe: one started through the launcher and still sleeping.
        sleeper = self.box.start_wine(CONFIG.launcher, [self.probe, "sleep:4000"], "sleeper")
        self.box.wait_for_output("sleeper", r"^sleeping=yes", 30, sleeper)
        self.assertEqual(self.probes_running("find-sleeper"), 1)
        self.assertEqual(sleeper.wait(timeout=30), 0)
        self.assertEqual(self.probes_running("find-none"), 0)

        # A launcher alone in a folder has no DLL next to it.
        alone = self.box.path("alone")
        os.mkdir(alone)
        shutil.copy(CONFIG.launcher, alone)
        code, output = self.run_windows(os.path.join(alone, os.path.basename(CONFIG.launcher)),
                                        [self.probe, "sleep:60000"], "alone")
        self.assertEqual(code, EXIT_DLL_UNUSABLE, output)
        self.assertIn("cannot find the DLL %s\\%s: %s" % (win(alone), CONFIG.dll_name, self.system_text(2)), output)

        garbage = self.box.path("garbage.dll")
        with open(garbage, "w") as out:
            out.write("MZ but nothing else\n")
        not_ours = "is not a %d-bit DLL" % CONFIG.width
        cases = [
            ("missing", ["--dll", win(self.box.path("nowhere.dll"))], EXIT_DLL_UNUSABLE, "cannot find the DLL"),
            ("garbage", ["--dll", win(garbage)], EXIT_DLL_UNUSABLE, not_ours),
            ("other-width", ["--dll", win(self.other_width_file("ws2_32.dll"))], EXIT_DLL_UNUSABLE, not_ours),
            ("refusing", ["--dll", win(CONFIG.refusing_dll)], EXIT_DLL_NOT_LOADED,
             "failed to load inside %s" % self.probe),
            # The launcher gives the load 30 s.
            ("hanging", ["--dll", win(CONFIG.hanging_dll)], EXIT_DLL_NOT_LOADED,
             "did not finish loading inside %s within 30 s; the program was ended" % self.probe),
        ]
        for name, args, exit_code, message in cases:
            with self.subTest(name):
                self.assert_fails(args + [self.probe, "sleep:60000"], exit_code, message, name=name)
                self.assertEqual(self.probes_running("find-" + name), 0, "a probe was left behind")


    def wait_for_probes(self, count, name, timeout=20):
        deadline = time.monotonic() + timeout
        for attempt in itertools.count():
            found = self.probes_running("%s-%d" % (name, attempt))
            if found == count or time.monotonic() > deadline:
                return found
            time.sleep(0.2)

    def test_killed_launcher_ends_a_program_it_has_not_let_run_and_leaves_one_it_has(self):
        # The hanging DLL keeps the launcher between starting the program suspended and letting
        # it run: killed there, it takes the program with it (the job it started it in).
        held = self.box.start_wine(CONFIG.launcher, ["--dll", win(CONFIG.hanging_dll), self.probe, "sleep:60000"],
                                   "held")
        self.assertEqual(self.wait_for_probes(1, "find-held"), 1, "the suspended probe never appeared")
        held.kill()
        held.wait(timeout=30)
        self.assertEqual(self.wait_for_probes(0, "find-after-held"), 0,
                         "a suspended program outlived its killed launcher")
        self.assertNotIn("sleeping=yes", self.box.read("held.out"))

        # Once it runs, the program is on its own: it lives on after its launcher is killed.
        running = self.box.start_wine(CONFIG.launcher, ["--quiet", self.probe, "sleep:8000"], "running")
        self.box.wait_for_output("running", r"^sleeping=yes", 30, running)
        running.kill()
        running.wait(timeout=30)
        time.sleep(1)
        self.assertEqual(self.probes_running("find-running"), 1, "the running program ended with its launcher")
        self.assertEqual(self.wait_for_probes(0, "find-after-running"), 0, "the probe did not end by itself")


class CrossWidth(LauncherScenario):
    """The two launchers of one build on each other's programs: each refuses the other width's
    program, naming the other launcher, which then starts it with its own DLL in."""

    def test_each_launcher_names_the_other_and_that_one_starts_the_program(self):
        other_probe = win(CONFIG.other_probe)
        self.assert_refused(CONFIG.launcher, other_probe, CONFIG.other_width, CONFIG.other_name)
        self.assert_refused(CONFIG.other_launcher, self.probe, CONFIG.width, CONFIG.own_name)
        code, output = self.run_windows(CONFIG.other_launcher, [other_probe, "exit:9"], "named-launcher")
        self.assertEqual(code, 9, output)
        self.assertEqual(probe_report(output)["dll-before-main"], "1", output)

    def assert_refused(self, launcher, program, width, named):
        code, output = self.run_windows(launcher, [program, "echo"], "refused-%d" % width)
        self.assertEqual(code, EXIT_OTHER_WIDTH, output)
        self.assertIn("is a %d-bit program: start it with %s" % (width, named), output)
        self.assertNotIn("dll-in-main", output, "the program ran:\n" + output)
        return output


def main():
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--lookup", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--refusing-dll", required=True)
    parser.add_argument("--hanging-dll", required=True)
    parser.add_argument("--dll-name", required=True, help="the file name of the DLL the launcher loads by default")
    parser.add_argument("--width", type=int, choices=(32, 64), required=True)
    parser.add_argument("--other-launcher", help="the other width's launcher, for CrossWidth")
    parser.add_argument("--other-probe", help="the other width's probe, for CrossWidth")
    parser.add_argument("--prefix", required=True, help="the build's Wine prefix, overlaid per test")
    CONFIG, rest = parser.parse_known_args()
    CONFIG.own_name = os.path.basename(CONFIG.launcher)
    CONFIG.other_width = 96 - CONFIG.width
    CONFIG.other_name = "dnsgate-run.exe" if CONFIG.width == 64 else "dnsgate-run64.exe"
    for key in ("launcher", "lookup", "probe", "refusing_dll", "hanging_dll", "prefix"):
        setattr(CONFIG, key, os.path.abspath(getattr(CONFIG, key)))
    for key in ("other_launcher", "other_probe"):
        if getattr(CONFIG, key):
            setattr(CONFIG, key, os.path.abspath(getattr(CONFIG, key)))
    needed = [CONFIG.launcher, CONFIG.lookup, CONFIG.probe, CONFIG.refusing_dll, CONFIG.hanging_dll]
    if "CrossWidth" in rest:
        if not (CONFIG.other_launcher and CONFIG.other_probe):
            print("error: CrossWidth needs --other-launcher and --other-probe", file=sys.stderr)
            return 1
        needed += [CONFIG.other_launcher, CONFIG.other_probe]
    for path in needed:
        if not os.path.isfile(path):
            print("error: %s is not built" % path, file=sys.stderr)
            return 1
    sandbox.reenter_in_namespace()
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
