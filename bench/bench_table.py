#!/usr/bin/env python3
"""Reads the benchmarks' rows (row<TAB>path<TAB>measure<TAB>value<TAB>unit) from the files
named on the command line and prints them as one table, with the target beside each figure that
has one and whether the figure meets it. Lines that are no rows are ignored. Exits 0 whatever
the figures say: the table reports, it does not judge the run."""

import sys

# (path, measure) -> (test, text of the target)
TARGETS = {
    ("working path", "gate adds / path minimum, 1 thread"): (lambda v: v <= 2.0, "<= 2.0 x"),
    ("working path", "gate adds / floor, 1 thread"): (lambda v: v <= 0.8, "<= 0.8 x"),
    ("working path", "gate adds, 2 threads / shared floor"): (lambda v: v <= 0.9, "<= 0.9 x"),
    ("working path", "gate adds, 1 thread"): (lambda v: v <= 150, "<= 150 ns"),
    ("working path", "gate adds, 2 threads / 1 thread"): (lambda v: v <= 3, "<= 3 x"),
    ("working path", "gate adds, 1 thread, live state on / off"): (lambda v: v <= 1.1, "<= 1.1 x"),
    ("working path", "gate adds, 1 thread, shared streak on / off"): (lambda v: v <= 1.1, "<= 1.1 x"),
    ("getaddrinfo", "through the gate, setting on / direct"): (lambda v: v <= 1.02, "<= 1.02 x"),
    ("getaddrinfo", "through the replacement, setting off / direct"): (lambda v: v <= 1.02, "<= 1.02 x"),
    ("getnameinfo", "through the reverse gate, setting on / direct"): (lambda v: v <= 1.02, "<= 1.02 x"),
    ("getnameinfo", "through the replacement, setting off / direct"): (lambda v: v <= 1.02, "<= 1.02 x"),
    ("stale answers", "remembering a success, one name / gate adds, 1 thread"): (lambda v: v <= 1.5, "<= 1.5 x"),
    ("failure path, 4 threads", "less thread-time blocked with the gate"): (lambda v: abs(v - 82) <= 5, "82 +- 5 %"),
    ("failure path, 4 threads", "fewer queries with the gate"): (lambda v: abs(v - 95) <= 5, "95 +- 5 %"),
    ("log ring", "write / floor"): (lambda v: v >= 90, ">= 90 %"),
    ("log window", "write / floor"): (lambda v: v >= 90, ">= 90 %"),
    ("record cipher", "encrypt_record, 1 KiB records"): (lambda v: v >= 1000, ">= 1000 MB/s"),
}


def figure(value, unit):
    if abs(value) >= 1e5:
        text = "%.3g" % value
    elif abs(value) >= 100 or value == int(value):
        text = "%.0f" % value
    elif abs(value) >= 10:
        text = "%.1f" % value
    else:
        text = "%.2f" % value
    return (text + " " + unit).strip()


def main():
    rows = []
    for name in sys.argv[1:]:
        try:
            with open(name, errors="replace") as source:
                for line in source:
                    parts = line.rstrip("\r\n").split("\t")
                    if len(parts) == 5 and parts[0] == "row":
                        try:
                            rows.append((parts[1], parts[2], float(parts[3]), parts[4]))
                        except ValueError:
                            pass
        except OSError:
            print("bench: no output from %s" % name)
    if not rows:
        print("bench: no figures")
        return 0
    width_path = max(len(r[0]) for r in rows)
    width_measure = max(len(r[1]) for r in rows)
    width_figure = max(len(figure(r[2], r[3])) for r in rows)
    header = "%-*s  %-*s  %*s  %-12s  %s" % (width_path, "path", width_measure, "measure", width_figure,
                                           "figure", "target", "met")
    print(header)
    print("-" * len(header))
    missed = 0
    previous = None
    for path, measure, value, unit in rows:
        if previous is not None and path != previous:
            print()
        previous = path
        test, target = TARGETS.get((path, measure), (None, ""))
        met = "" if test is None else ("yes" if test(value) else "NO")
        missed += met == "NO"
        print("%-*s  %-*s  %*s  %-12s  %s" % (width_path, path, width_measure, measure, width_figure,
                                             figure(value, unit), target, met))
    print()
    seen = {(r[0], r[1]) for r in rows}
    for path, measure in TARGETS:
        if (path, measure) not in seen:
            print("not measured: %s, %s" % (path, measure))
    measured = sum(1 for key in TARGETS if key in seen)
    print("%d of %d targets met" % (measured - missed, len(TARGETS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
