#!/usr/bin/env python3
"""logview.exe at a real console: a pseudo-terminal runs it under Wine, the test types its keys
and reads what the console shows, colours included; a writer program puts lines into its ring.

Run as: logview_console.py --logview EXE --writer EXE --wine-run SCRIPT --prefix DIR
    --prefix-script scripts/lib/wine-prefix

The viewer runs under wine itself, not the build's wine-run wrapper, which passes the output
through a pipe of its own: the viewer's console must be the terminal.
"""

import argparse
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
import unittest

CONFIG = None
CSI = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")
# What Wine says when it failed to set a new process up (the program never ran).
WINE_START_FAILURES = ("ShellExecuteEx failed: Internal error", "failed to map the shared user data")


class Screen:
    """What the terminal received, as characters each with the colour (SGR) in force."""

    def __init__(self):
        self.raw = b""
        self.text = ""
        self.styles = []

    def feed(self, data):
        self.raw += data
        self.text, self.styles = "", []
        style = ""
        at = 0
        raw = self.raw
        while at < len(raw):
            match = CSI.match(raw, at)
            if match:
                params, final = match.group(1).decode(), match.group(2).decode()
                if final == "m":
                    style = "" if params in ("", "0") else params
                elif final == "C":
                    self._put(" " * int(params or "1"), style)
                at = match.end()
                continue
            byte = raw[at]
            at += 1
            if byte == 0x0D:
                continue
            self._put(chr(byte) if byte != 0x1B else "\x1b", style)

    def _put(self, chars, style):
        self.text += chars
        self.styles.extend([style] * len(chars))

    def style_of(self, text):
        at = self.text.rfind(text)
        return None if at < 0 else self.styles[at]


def rows_of(raw):
    """What a terminal shows after raw: rows of text, with the cursor moves and line erases the
    console sends applied (colours dropped)."""
    rows = [[]]; r = c = 0
    at = 0
    def put(ch):
        nonlocal c
        row = rows[r]
        while len(row) < c: row.append(" ")
        if c < len(row): row[c] = ch
        else: row.append(ch)
        c += 1
    while at < len(raw):
        m = CSI.match(raw, at)
        if m:
            params, final = m.group(1).decode(), m.group(2).decode()
            at = m.end()
            if final == "K":
                del rows[r][c:]
            elif final == "C":
                c += int(params or "1")
            elif final == "H":
                parts = [int(p) if p else 1 for p in (params.split(";") if params else [])] + [1, 1]
                r, c = parts[0] - 1, parts[1] - 1
                while len(rows) <= r: rows.append([])
            elif final == "J":
                if params in ("2",):
                    rows = [[] for _ in rows]
            continue
        b = raw[at]; at += 1
        if b == 0x0D: c = 0
        elif b == 0x0A:
            r += 1
            while len(rows) <= r: rows.append([])
        elif b == 0x08: c = max(0, c - 1)
        elif b >= 0x20: put(chr(b))
    return ["".join(row) for row in rows]


def take_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class ConsoleViewer:
    """logview.exe on a pseudo-terminal of its own."""

    def __init__(self, args):
        self.master, slave = pty.openpty()
        # Wide enough that no line of the test wraps.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 220, 0, 0))
        # The terminal is the viewer's controlling one, so that Ctrl+C reaches it as at a desk.
        env = dict(os.environ, WINEPREFIX=CONFIG.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.process = subprocess.Popen(["wine", CONFIG.logview] + args, stdin=slave, stdout=slave,
                                        stderr=slave, preexec_fn=take_terminal, env=env)
        os.close(slave)
        self.screen = Screen()

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.screen.feed(data)

    def wait_for(self, text, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.screen.text:
                return True
            self.pump(0.1)
        return text in self.screen.text

    def type(self, keys):
        os.write(self.master, keys)

    def exit_code(self, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.process.poll() is not None:
                self.pump(0.2)
                return self.process.returncode
            self.pump(0.1)
        return None

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        os.close(self.master)


def write_lines(*lines):
    result = subprocess.run([CONFIG.wine_run, CONFIG.writer] + list(lines), capture_output=True, timeout=60)
    return result.returncode


class ConsoleKeys(unittest.TestCase):
    def start(self, *args):
        for attempt in (1, 2):
            viewer = ConsoleViewer(list(args))
            self.addCleanup(viewer.close)
            ready = viewer.wait_for("logview: keys:", 60)
            # Wine's known start failure under load: the process ends with status 1 before the
            # program ran, having printed nothing. Started once more, and said.
            said = viewer.screen.text
            never_ran = not said.strip() or any(text in said for text in WINE_START_FAILURES)
            if not ready and attempt == 1 and viewer.process.poll() == 1 and never_ran:
                print("logview_console: Wine did not start logview.exe; starting it once more", file=sys.stderr)
                continue
            self.assertTrue(ready, viewer.screen.text)
            return viewer

    def expect(self, viewer, text, timeout=20):
        self.assertTrue(viewer.wait_for(text, timeout), "no %r in:\n%s" % (text, viewer.screen.text[-3000:]))

    def test_keys_pause_show_the_status_filter_exclude_and_quit(self):
        viewer = self.start("--filter", "*_*", "--seconds", "90")
        viewer.type(b"p")
        self.expect(viewer, "logview: paused: writers store nothing")
        viewer.type(b"s")
        self.expect(viewer, "0 dropped as unreadable, paused, filter \"*_*\"")
        viewer.type(b"p")
        self.expect(viewer, "logview: resumed")
        # A filter typed after f: one that can never match is refused and the old one stays.
        viewer.type(b"f")
        self.expect(viewer, "filter (empty keeps it):")
        viewer.type(b"nounderscore\r")
        self.expect(viewer, "filter entry 'nounderscore' can never match")
        self.expect(viewer, "the filter stays \"*_*\"")
        viewer.type(b"f")
        viewer.type(b"DnsGate_*\r")
        self.expect(viewer, "logview: filter \"DnsGate_*\"")
        # x asks for a text whose lines are no longer shown.
        viewer.type(b"x")
        self.expect(viewer, "exclude lines with")
        viewer.type(b"noise\r")
        self.expect(viewer, "logview: excluding lines with \"noise\"")
        self.assertEqual(write_lines("({tid}) 10:00:00.000 Probe_File: some NOISE here",
                                     "({tid}) 10:00:00.001 Probe_File: kept line"), 0)
        self.expect(viewer, "Probe_File: kept line")
        self.assertNotIn("some NOISE here", viewer.screen.text)
        viewer.type(b"q")
        self.assertEqual(viewer.exit_code(), 0, viewer.screen.text[-3000:])
        self.expect(viewer, "2 line(s) received")

    def test_a_question_takes_the_status_lines_place(self):
        """f, x and h ask on the status line: wiped first, so no part of the status is left after
        the question on the terminal's rows."""
        viewer = self.start("--filter", "*_*", "--seconds", "90")
        viewer.type(b"s")
        self.expect(viewer, "dropped as unreadable")
        for key, question in ((b"f", "filter (empty keeps it):"), (b"x", "exclude lines with (empty shows all again):"),
                              (b"h", "highlight lines with (empty ends highlighting):")):
            with self.subTest(key=key):
                viewer.type(key)
                self.expect(viewer, question)
                viewer.pump(0.5)
                asked = [row.rstrip() for row in rows_of(viewer.screen.raw) if question in row]
                self.assertEqual(asked[-1:], [question], asked)
                viewer.type(b"\r")
                viewer.pump(0.5)
        viewer.type(b"q")
        self.assertEqual(viewer.exit_code(), 0, viewer.screen.text[-3000:])

    def test_ctrl_c_quits(self):
        viewer = self.start("--seconds", "90")
        viewer.type(b"\x03")
        self.assertEqual(viewer.exit_code(), 0, viewer.screen.text[-3000:])
        self.expect(viewer, "0 line(s) received")

    def test_colour_by_console_attributes_and_no_sequence_shown_as_text(self):
        viewer = self.start("--filter", "*_*", "--seconds", "90", "--highlight", "marked")
        self.assertEqual(write_lines(
            "({tid}) 10:00:00.000 DnsGate_FailLevel: GetFailLevel:: Deta=1, DetaSpeed=1, Faillevel=3",
            "({tid}) 10:00:00.000 DnsGate_FailLevel: GetFailLevel:: Deta=1, DetaSpeed=1, Faillevel=6",
            "({tid}) 10:00:00.001 Probe_File: a marked line",
            "({tid}) 10:00:00.002 Probe_File: a plain line"), 0)
        self.expect(viewer, "Probe_File: a plain line")
        screen = viewer.screen
        level3 = screen.style_of("Faillevel=3")
        level6 = screen.style_of("Faillevel=6")
        self.assertTrue(level3 and level6 and level3 != level6, (level3, level6))
        self.assertIn("44", screen.style_of("a marked line") or "", "highlighted: blue background")
        self.assertEqual(screen.style_of("a plain line"), "")
        # The console draws the colours; none of the viewer's own sequences reach the screen
        # as text (an escape character, or its "[36m" left over).
        self.assertIsNone(re.search(r"\x1b|\[\d+(;\d+)*m", screen.text), screen.text[-3000:])
        viewer.type(b"q")
        self.assertEqual(viewer.exit_code(), 0)


def main():
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--logview", required=True)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--prefix-script", required=True)
    CONFIG, rest = parser.parse_known_args()
    subprocess.run([CONFIG.prefix_script, CONFIG.prefix], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
