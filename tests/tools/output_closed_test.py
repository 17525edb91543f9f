#!/usr/bin/env python3
"""The tools that write until they are stopped end when their output is closed, with exit code 0
(a reader that has gone is no error): `dnsgate-stat --watch 1 | head -n 1`, and logview.exe
whose reader has gone when its next line comes.

Run as: output_closed_test.py --stat EXE --logview EXE --writer EXE --wine-run SCRIPT
    --prefix DIR --prefix-script scripts/lib/wine-prefix

The tools run under wine itself, not the build's wine-run wrapper, which holds a pipe of its
own: the tool's standard output must be the pipe that this test closes.
"""

import argparse
import os
import select
import subprocess
import sys
import time
import unittest

CONFIG = None
# Room for Wine to start a program on a loaded machine; no test waits this long when it passes.
START_S = 60
END_S = 30


def wine_env():
    return dict(os.environ, WINEPREFIX=CONFIG.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def first_line(process):
    """The first line on the process's output, read without waiting past START_S."""
    end = time.monotonic() + START_S
    data = b""
    while b"\n" not in data and time.monotonic() < end:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace")


class OutputClosed(unittest.TestCase):
    def start(self, exe, *args):
        process = subprocess.Popen(["wine", exe] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=wine_env())
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
        process.stderr.close()

    def ended(self, process):
        try:
            return process.wait(timeout=END_S)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after its output was closed" % END_S)

    def test_stat_watch_ends_when_its_reader_has_gone(self):
        stat = self.start(CONFIG.stat, "--watch", "1", "--format", "csv")
        self.assertTrue(first_line(stat).startswith("pid,program,"), "no csv header")
        stat.stdout.close()
        self.assertEqual(self.ended(stat), 0, stat.stderr.read().decode(errors="replace"))

    def test_logview_ends_at_its_next_line_when_its_reader_has_gone(self):
        viewer = self.start(CONFIG.logview, "--filter", "*_*", "--seconds", "120")
        self.assertIn("logview:", first_line(viewer))
        viewer.stdout.close()
        written = subprocess.run([CONFIG.wine_run, CONFIG.writer, "({tid}) 10:00:00.000 Probe_File: a line"],
                                 capture_output=True, timeout=START_S)
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertEqual(self.ended(viewer), 0, viewer.stderr.read().decode(errors="replace"))


def main():
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    for option in ("--stat", "--logview", "--writer", "--wine-run", "--prefix", "--prefix-script"):
        parser.add_argument(option, required=True)
    CONFIG, rest = parser.parse_known_args()
    subprocess.run([CONFIG.prefix_script, CONFIG.prefix], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
