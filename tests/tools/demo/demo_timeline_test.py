#!/usr/bin/env python3
"""The demo's picture on records made here: the refusal windows it shades, the crosses it draws
for refusals, and the headline figures and key it carries.

Run as: demo_timeline_test.py (with tools/demo on PYTHONPATH)
"""

import unittest
import xml.etree.ElementTree as ElementTree

import demo_timeline

SVG = "{http://www.w3.org/2000/svg}"


def lookup(thread, start_s, ms, outcome="failed"):
    return {"thread": thread, "start_s": start_s, "duration_us": int(ms * 1000), "outcome": outcome,
            "name": "x.test", "code": 11001 if outcome == "failed" else None}


def gated_run(probe_answered=False):
    """Two threads: the first pair fails slowly, refusals follow, one waits for the probe, the
    probe fails slowly (or is answered), and refusals again."""
    runs = [lookup(0, 0.0, 6000), lookup(1, 0.5, 6000)]
    runs += [lookup(t, s, 100, "refused") for s in (8.0, 10.0, 12.0) for t in (0, 1)]
    runs.append(lookup(0, 20.0, 6000, "answered" if probe_answered else "failed"))  # the probe
    runs.append(lookup(1, 21.0, 5000, "refused"))  # waited for it
    runs += [lookup(t, s, 100, "refused") for s in (28.0, 30.0) for t in (0, 1)]
    return runs


class RefusalWindows(unittest.TestCase):
    def test_from_the_slow_failure_to_the_probe_and_open_at_the_end(self):
        windows = demo_timeline.refusal_windows(gated_run())
        self.assertEqual(len(windows), 2, windows)
        # The first pair's failures end 0.5 s apart: one window, from the first end.
        self.assertAlmostEqual(windows[0][0], 6.0)
        self.assertAlmostEqual(windows[0][1], 20.0)
        self.assertTrue(windows[0][2])
        self.assertAlmostEqual(windows[1][0], 26.0)
        self.assertAlmostEqual(windows[1][1], 30.1)
        self.assertFalse(windows[1][2], "no probe ended the last window")

    def test_an_answered_probe_ends_the_streak(self):
        windows = demo_timeline.refusal_windows(gated_run(probe_answered=True))
        self.assertEqual([(round(a, 1), round(b, 1), c) for a, b, c in windows], [(6.0, 20.0, True)])

    def test_no_slow_failure_no_window(self):
        self.assertEqual(demo_timeline.refusal_windows([lookup(0, 0.0, 30, "answered")]), [])
        self.assertEqual(demo_timeline.refusal_windows([lookup(0, 0.0, 40)]), [], "a fast failure")


class Picture(unittest.TestCase):
    def setUp(self):
        plain = [lookup(t, s, 6000) for s in (0.0, 6.0, 12.0) for t in (0, 1)]
        self.halves = {"plain": (plain, []), "gate": (gated_run(), [(6.1, 3), (26.1, 6)])}
        labels = (("plain", "without the gate"), ("gate", "with dnsgate.dll"))
        figures = [("queries that reached the name service", (6, 3)),
                   ("thread-time blocked in gethostbyname", ("36.0 s", "24.0 s"))]
        self.root = ElementTree.fromstring(demo_timeline.svg(self.halves, labels, 2, "title", figures))
        self.texts = [element.text or "" for element in self.root.iter(SVG + "text")]

    def test_every_refusal_is_a_cross(self):
        crosses = [p for p in self.root.iter(SVG + "path") if p.get("class") == "refusal"]
        refused = sum(1 for l in self.halves["gate"][0] if l["outcome"] == "refused")
        # One for each refusal, one more in the key for each of the two kinds of refusal.
        self.assertEqual(len(crosses), refused + 2)

    def test_the_windows_are_shaded_and_labelled(self):
        shaded = [r for r in self.root.iter(SVG + "rect") if r.get("class") == "refusal-window"]
        self.assertEqual(len(shaded), 2)
        self.assertIn("refusal window, 14 s", self.texts)
        self.assertIn("refusal window, 4 s (still open at the end)", self.texts)

    def test_the_headline_figures_and_only_the_kinds_shown_are_in_the_picture(self):
        for text in ("queries that reached the name service", "6", "3", "36.0 s", "24.0 s",
                     "without the gate", "with dnsgate.dll"):
            self.assertIn(text, self.texts)
        self.assertIn("refused by the gate at once (100 ms), no query", self.texts)
        self.assertIn("refusal window: from a slow failure to the probe", self.texts)
        self.assertNotIn("answered", self.texts, "no lookup was answered")


class LoopRows(unittest.TestCase):
    """The loops of short-lived runs below the runs: one row each, their own figures, and the
    refusal windows of the shared streak only (without it each run has a gate of its own)."""

    def setUp(self):
        plain = [lookup(t, s, 6000) for s in (0.0, 6.0) for t in (0, 1)]
        self.halves = {"plain": (plain, []), "gate": (gated_run(), []),
                       # Each run alone: every one waits the service's delay.
                       "loop": ([lookup(0, s, 6000) for s in (0.5, 7.2, 13.9)], []),
                       # Shared: the first fails slowly, the next are refused, one probes.
                       "loop-shared": ([lookup(0, 0.5, 6000)]
                                       + [lookup(0, s, 100, "refused") for s in (7.2, 7.9, 8.6)]
                                       + [lookup(0, 22.5, 6000)], [])}
        labels = (("plain", "without the gate"), ("gate", "with dnsgate.dll"))
        loops = (("loop", "ShareStreak off"), ("loop-shared", "ShareStreak on")), \
            [("queries that reached the name service", (3, 2))]
        picture = demo_timeline.svg(self.halves, labels, {"plain": 2, "gate": 2}, "title", [], loops)
        self.root = ElementTree.fromstring(picture)
        self.texts = [element.text or "" for element in self.root.iter(SVG + "text")]

    def test_one_row_per_loop_with_its_figures(self):
        self.assertEqual(self.texts.count("runs"), 2)
        self.assertEqual(self.texts.count("thread 1"), 2, "two rows for each of the runs above")
        for text in ("ShareStreak off", "ShareStreak on", "queries that reached the name service"):
            self.assertIn(text, self.texts)

    def test_windows_of_the_shared_streak_only(self):
        shaded = [r for r in self.root.iter(SVG + "rect") if r.get("class") == "refusal-window"]
        # The gated run's two, and the shared loop's two: from the first failure to the probe,
        # and from the probe's failure on.
        self.assertEqual(len(shaded), 4)
        self.assertIn("refusal window, 16 s", self.texts)

    def test_the_terminal_shows_a_loop_in_one_row(self):
        lines = demo_timeline.terminal(self.halves, (("loop-shared", "ShareStreak on"),), {"loop-shared": 1})
        rows = [line for line in lines if line.startswith("  ShareStreak on")]
        self.assertEqual(len(rows), 1, lines)
        self.assertTrue(rows[0].split()[-1].startswith("#######rr" + "." * 13 + "######"), rows[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
