#!/usr/bin/env python3
"""The demo behind scripts/demo: one host program against a name service that fails slowly,
once without the gate and once with dnsgate.dll loaded, side by side; and beside them a loop of
short-lived runs of it, one after another, with the gate, once with the share-streak setting on
and once without.

Each half (and each loop) runs in a private network and mount namespace of its own, with its own slow name
service on 127.0.0.1 and its own Wine server, so both run at the same time without meeting.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The sandbox package: tools/sandbox.
sys.path.insert(1, os.path.join(HERE, "..", "sandbox"))

import demo_timeline  # noqa: E402
import dnsgate_sandbox as sandbox  # noqa: E402

HOST_NAME = "licensing.corp.example"
DELAY_MS = 6000
THREADS = 4
EVERY_MS = 2000
STAGGER_MS = 500
DURATION_S = 60
HALF_LIMIT_S = 150
HALVES = (("plain", "without the gate"), ("gate", "with dnsgate.dll"))
# The loops of lookup.exe --count 1 with the gate: each run learns the streak alone, or shares
# the session's.
LOOPS = (("loop", "ShareStreak off"), ("loop-shared", "ShareStreak on"))
SHARE_STREAK_ENV = "DNSGATE_SHARE_STREAK"
RUN_LIMIT_S = 60

STORY = """\
dnsgate demo: a host program against a name service that fails slowly

  In a private network namespace the resolver points at 127.0.0.1, where a small name
  service answers every query with "no such name" (NXDOMAIN), but only after %(delay)d s.
  Under Wine each gethostbyname call then fails with 11001 after %(delay)d s: the slow failure
  that the gate is made for. (A service that has gone entirely silent looks different under
  Wine: the resolver's time-out ends in 11002, "try again", which the gate does not count as
  a slow failure; so the demo's service answers "no such name", late.)

  lookup.exe resolves %(name)s from %(threads)d threads, each starting a lookup
  every %(every)d s (threads %(stagger)d ms apart), for %(duration)d s:
    - without the gate;
    - with dnsgate.dll loaded, and logview.exe reading the log ring.
  The two runs go at the same time, each in a namespace of its own with its own name
  service and Wine server (and a Wine prefix of the demo's own), so the demo takes one
  minute instead of two.

  What to expect with the gate: two lookups may be in flight at once, so the first two
  lookups both reach the service and fail slowly; from then on the gate refuses lookups
  after 100 ms and lets one probe through after each refusal window. Lookups that come while
  the probe is in flight wait for it and follow its outcome, so some refusals take 4-5 s.

  At the same time, in two more namespaces: lookup.exe --count 1 --gate dnsgate.dll, one run
  after another for %(duration)d s, a program that resolves once and exits. Alone, each run
  learns of the slow service by itself and waits the %(delay)d s. With the share-streak setting
  (%(share)s=1) the session keeps one streak: after the first slow failure the next
  runs are refused in 100 ms without a query, until one of them probes.
"""


def say(text):
    print(text, flush=True)


def parse_local(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")


def fail_level_marks(saved, origin_local):
    """(seconds on lookup.exe's clock, level) of each fail level line, at the time the viewer
    received it: --output puts the viewer's own local time in front of every line."""
    if not origin_local:
        return []
    origin = parse_local(origin_local)
    marks = []
    for line in saved.splitlines():
        received, _, text = line.partition(" ")
        clock, _, text = text.partition(" ")
        level = demo_timeline_level(text)
        if level is None:
            continue
        try:
            at = (parse_local(received + " " + clock) - origin).total_seconds()
        except ValueError:
            continue
        marks.append((round(at, 3), level))
    return marks


def demo_timeline_level(text):
    for key in ("Faillevel=", "Fail level="):
        at = text.find(key)
        if at >= 0 and text[at + len(key):at + len(key) + 1].isdigit():
            return int(text[at + len(key)])
    return None


# One half, inside its namespace ----------------------------------------------------------------


def live_state_of_lookup(box, stat):
    """dnsgate-stat --pid N of the running lookup.exe: the command and what it printed, or None
    when the tool does not list it."""
    code, listed = box.run_wine(stat, ["--format", "jsonl"], "stat-list", 30)
    for line in listed.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("program", "").lower().startswith("lookup"):
            pid = str(record["pid"])
            code, shown = box.run_wine(stat, ["--pid", pid], "stat-pid", 30)
            return {"command": "dnsgate-stat --pid " + pid, "output": shown, "exit_code": code}
    return None


def run_half(args):
    label = dict(HALVES)[args.half]
    tag = "[%s]" % label

    def report(text):
        say("%-20s %s" % (tag, text))

    result = {"half": args.half, "label": label}
    with sandbox.Sandbox(args.prefix, resolver_timeout_s=10) as box:
        dns = box.start_dns("--default", "nx-%d" % DELAY_MS, "--quiet", run_seconds=HALF_LIMIT_S)
        report("name service up on 127.0.0.1:53 (NXDOMAIN after %d s)" % (DELAY_MS // 1000))
        viewer = None
        lookup_args = ["--threads", str(THREADS), "--every", str(EVERY_MS), "--stagger", str(STAGGER_MS),
                       "--duration", str(args.seconds)] + sandbox.LOOKUP_FORMAT
        if args.half == "gate":
            viewer = box.start_wine(args.logview, ["--seconds", str(HALF_LIMIT_S), "--output",
                                                   sandbox.windows_path(box.path("viewer-lines.txt"))],
                                    "viewer", stdin=subprocess.PIPE)
            box.wait_for_output("viewer", r"^logview: reading the log ring", 30, viewer)
            report("logview.exe is reading the log ring (filter DnsGate_FailLevel)")
            lookup_args = ["--gate", sandbox.windows_path(args.gate)] + lookup_args
        host = box.start_wine(args.lookup, lookup_args + [HOST_NAME], "lookup")
        report("lookup.exe started%s" % (" with --gate dnsgate.dll" if viewer else ""))

        started = time.monotonic()
        shown_lines = 0
        next_report = 10
        live_state = None
        while host.poll() is None:
            elapsed = time.monotonic() - started
            if viewer is not None and live_state is None and elapsed >= args.seconds - 4:
                # Near the run's end, while the process still runs: its live state as the
                # status tool shows it from outside.
                live_state = live_state_of_lookup(box, args.stat) or {}
            if elapsed > HALF_LIMIT_S - 20:
                box.stop(host)
                report("lookup.exe took too long and was stopped")
                break
            if viewer is not None:
                lines = [l for l in box.read("viewer.out").splitlines() if l.startswith("(")]
                for line in lines[shown_lines:]:
                    report("viewer: " + line)
                shown_lines = len(lines)
            if elapsed >= next_report:
                lookups, _ = sandbox.parse_lookup_output(box.read("lookup.out"))
                refused = sum(1 for l in lookups if l.refused)
                failed = sum(1 for l in lookups if l.error is not None)
                report("%3d s: %3d lookups done (%d failed, %d refused); %d queries sent to the name service"
                       % (next_report, len(lookups), failed, refused, len(dns.queries())))
                next_report += 10
            time.sleep(0.25)

        output = box.read("lookup.out")
        lookups, summary = sandbox.parse_lookup_output(output)
        report("lookup.exe done: %d lookups" % len(lookups))
        fail_lines = []
        marks = []
        if viewer is not None:
            # Told to quit, the viewer reads what the ring still holds first.
            try:
                viewer.stdin.write(b"quit\n")
                viewer.stdin.close()
                viewer.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                box.stop(viewer)
            fail_lines = [l for l in box.read("viewer.out").splitlines() if l.startswith("(")]
            for line in fail_lines[shown_lines:]:
                report("viewer: " + line)
            marks = fail_level_marks(box.read("viewer-lines.txt"), summary.get("origin_local"))
        result.update(summary=summary, queries=len(dns.queries()), fail_level_lines=fail_lines,
                      lookups=[l.record for l in lookups], marks=marks,
                      viewer_output=box.read("viewer.out"), exit_code=host.returncode,
                      live_state=live_state)
    with open(args.result, "w") as out:
        json.dump(result, out, indent=1)
    if host.returncode not in (0, 1):  # 1: some lookup failed or was refused, as expected here
        report("lookup.exe ended with exit status %s" % host.returncode)
        return 1
    return 0 if summary else 1


def run_loop(args):
    label = dict(LOOPS)[args.half]
    tag = "[%s]" % label

    def report(text):
        say("%-20s %s" % (tag, text))

    if args.half == "loop-shared":
        os.environ[SHARE_STREAK_ENV] = "1"
    else:
        os.environ.pop(SHARE_STREAK_ENV, None)
    result = {"half": args.half, "label": label}
    lookups = []
    runs = []
    with sandbox.Sandbox(args.prefix, resolver_timeout_s=10) as box:
        dns = box.start_dns("--default", "nx-%d" % DELAY_MS, "--quiet", run_seconds=HALF_LIMIT_S)
        report("name service up; lookup.exe --count 1 --gate dnsgate.dll, one run after another%s"
               % (" (%s=1)" % SHARE_STREAK_ENV if args.half == "loop-shared" else ""))
        started = time.monotonic()
        next_report = 10
        while time.monotonic() - started < args.seconds:
            at = time.monotonic() - started
            code, output = box.run_wine(args.lookup, ["--gate", sandbox.windows_path(args.gate)]
                                        + sandbox.LOOKUP_FORMAT + ["--count", "1", HOST_NAME],
                                        "run-%d" % len(runs), RUN_LIMIT_S)
            took = time.monotonic() - started - at
            found, _ = sandbox.parse_lookup_output(output)
            if code not in (0, 1) or len(found) != 1:
                report("run %d ended with exit status %s and %d lookups:\n%s" % (len(runs), code, len(found), output))
                return 1
            record = dict(found[0].record)
            # One row for the loop, on the loop's clock: the run's own clock starts with it.
            record["thread"] = 0
            record["start_s"] = round(at + found[0].start_s, 6)
            lookups.append(record)
            runs.append({"at_s": round(at, 3), "run_ms": int(took * 1000), "queries": len(dns.queries())})
            if at >= next_report:
                report("%3d s: %3d runs done (%d refused); %d queries sent to the name service"
                       % (next_report, len(runs), sum(1 for l in lookups if l["outcome"] == "refused"),
                          len(dns.queries())))
                next_report += 10
        result.update(lookups=lookups, runs=runs, queries=len(dns.queries()), marks=[])
    report("done: %d runs" % len(runs))
    with open(args.result, "w") as out:
        json.dump(result, out, indent=1)
    return 0


# The whole demo, outside any namespace ------------------------------------------------------------


def row(title, plain, gate):
    return "  %-40s %18s %18s" % (title, plain, gate)


def print_table(results):
    plain, gate = results["plain"], results["gate"]
    ps, gs = plain["summary"], gate["summary"]

    def both(fn):
        return fn(ps), fn(gs)

    say("")
    say(row("", "without the gate", "with dnsgate.dll"))
    say(row("lookups", *both(lambda s: s["lookups"])))
    say(row("  answered", *both(lambda s: s["answered"])))
    say(row("  failed (error from the resolver)", *both(lambda s: s["failed"])))
    say(row("  refused by the gate (null, no query)", *both(lambda s: s["refused"])))
    say(row("thread-time blocked in gethostbyname", *both(lambda s: "%.1f s" % (s["blocked_ms"] / 1000.0))))
    say(row("latency median", *both(lambda s: "%d ms" % s["median_ms"])))
    say(row("latency 99th percentile", *both(lambda s: "%d ms" % s["p99_ms"])))
    say(row("latency max", *both(lambda s: "%d ms" % s["max_ms"])))
    say(row("queries that reached the name service", plain["queries"], gate["queries"]))
    say("")
    say("Fail level lines that logview.exe received from the host process (through the ring):")
    for line in gate["fail_level_lines"] or ["  (none)"]:
        say("  " + line)


def loop_figures(result):
    """A loop's figures: its runs, what they made of the name service, how long they took."""
    lookups, runs = result["lookups"], result["runs"]
    times = sorted(r["run_ms"] for r in runs)
    return {
        "runs": len(runs),
        "refused": sum(1 for l in lookups if l["outcome"] == "refused"),
        "queries": result["queries"],
        "blocked": "%.1f s" % (sum(l["duration_us"] for l in lookups) / 1e6),
        "median": "%d ms" % times[len(times) // 2] if times else "-",
    }


LOOP_ROWS = (
    ("runs (lookup.exe --count 1)", "runs"),
    ("  refused by the gate (no query)", "refused"),
    ("queries that reached the name service", "queries"),
    ("thread-time blocked in gethostbyname", "blocked"),
    ("run time median (Wine's start included)", "median"),
)


def print_loop_table(results):
    alone, shared = (loop_figures(results[half]) for half, _ in LOOPS)
    say("")
    say("lookup.exe --count 1 --gate dnsgate.dll, one run after another for the same time:")
    say(row("", *(label for _, label in LOOPS)))
    for title, key in LOOP_ROWS:
        say(row(title, alone[key], shared[key]))


def loop_headline_figures(results):
    alone, shared = (loop_figures(results[half]) for half, _ in LOOPS)
    return [(title.strip(), (alone[key], shared[key])) for title, key in LOOP_ROWS]


def headline_figures(results):
    """The rows at the top of the picture: what the gate changed, without and with it."""
    plain, gate = results["plain"], results["gate"]
    ps, gs = plain["summary"], gate["summary"]
    return [
        ("queries that reached the name service", (plain["queries"], gate["queries"])),
        ("thread-time blocked in gethostbyname", tuple("%.1f s" % (s["blocked_ms"] / 1000.0) for s in (ps, gs))),
        ("lookups made (refused ones included)", (ps["lookups"], gs["lookups"])),
        ("latency median", tuple("%d ms" % s["median_ms"] for s in (ps, gs))),
    ]


def run_demo(args):
    try:
        sandbox.namespace_command()
    except sandbox.SandboxError as error:
        say("demo: %s" % error)
        say("demo: the demo needs a private network and mount namespace, so that it can point the")
        say("      resolver at its own slow name service without touching this machine's network.")
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    say(STORY % {"delay": DELAY_MS // 1000, "name": HOST_NAME, "threads": THREADS, "every": EVERY_MS // 1000,
                 "stagger": STAGGER_MS, "duration": args.seconds, "share": SHARE_STREAK_ENV})
    children = {}
    for half, _ in HALVES + LOOPS:
        result = os.path.join(args.out_dir, half + ".json")
        if os.path.exists(result):
            os.remove(result)
        command = [sys.executable, os.path.abspath(__file__), "--half", half, "--result", result,
                   "--seconds", str(args.seconds), "--lookup", args.lookup, "--logview", args.logview, "--gate", args.gate, "--prefix", args.prefix,
                   "--stat", args.stat]
        children[half] = (subprocess.Popen(command, stdin=subprocess.DEVNULL), result)

    deadline = time.monotonic() + HALF_LIMIT_S + 10
    failed = False
    for half, (child, _) in children.items():
        try:
            child.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=10)
            say("demo: the run %s did not finish in time" % dict(HALVES + LOOPS)[half])
        failed = failed or child.returncode != 0

    results = {}
    for half, (_, path) in children.items():
        try:
            with open(path) as source:
                results[half] = json.load(source)
        except (OSError, ValueError):
            failed = True
    if failed or len(results) != len(HALVES + LOOPS):
        say("demo: a run failed; see the messages above")
        return 1
    files = []
    for half, result in results.items():
        if half in dict(LOOPS):
            continue
        path = os.path.join(args.out_dir, half + "-lookup.txt")
        write_lookups(path, result)
        files.append(path)
    halves = {half: (result["lookups"], [tuple(m) for m in result.get("marks", [])])
              for half, result in results.items()}
    rows = dict({half: THREADS for half, _ in HALVES}, **{half: 1 for half, _ in LOOPS})
    say("")
    say("What each thread did, second by second (the first row of each run is thread 0), and below,")
    say("each loop of short-lived runs in one row:")
    for line in demo_timeline.terminal(halves, HALVES, rows, legend=False):
        say(line)
    for line in demo_timeline.terminal(halves, LOOPS, rows)[1:]:
        say(line)
    print_table(results)
    print_loop_table(results)
    say("")
    for line in demo_timeline.story(results["gate"]["lookups"], THREADS):
        say(line)
    picture = os.path.join(args.out_dir, "timeline.svg")
    with open(picture, "w") as out:
        out.write(demo_timeline.svg(halves, HALVES, THREADS,
                                    "lookup.exe, %d threads, against a name service that answers "
                                    "\"no such name\" after %d s" % (THREADS, DELAY_MS // 1000),
                                    headline_figures(results), (LOOPS, loop_headline_figures(results))))
    say("")
    say("Every lookup of both runs, by start time: %s and %s" % tuple(os.path.relpath(f) for f in files))
    say("The timeline as a picture (open it in a browser): %s" % os.path.relpath(picture))
    live_state = results["gate"].get("live_state")
    say("")
    if live_state:
        say("The gated run's live state a few seconds before its end, as the status tool read it from")
        say("outside the process (%s):" % live_state["command"])
        for line in live_state["output"].splitlines():
            say("  " + line)
    else:
        say("demo: dnsgate-stat did not list the gated lookup.exe")
        return 1
    return 0


def write_lookups(path, result):
    """One line per lookup, in the order they started, the way lookup.exe prints them."""
    lookups = sorted(result["lookups"], key=lambda l: (l["start_s"], l["thread"]))
    with open(path, "w") as out:
        out.write("# lookup.exe %s; %d lookups, by start time\n" % (result["label"], len(lookups)))
        for l in lookups:
            shown = {"answered": l["address"] or "answered", "refused": "refused"}.get(l["outcome"],
                                                                                     "error %s" % l["code"])
            out.write("%+9.3fs  thread %d  %s  %s  %d ms\n" % (l["start_s"], l["thread"], l["name"], shown,
                                                                l["duration_ms"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lookup", required=True)
    parser.add_argument("--logview", required=True)
    parser.add_argument("--gate", required=True)
    parser.add_argument("--stat", required=True, help="dnsgate-stat.exe")
    parser.add_argument("--prefix", required=True, help="the demo's own Wine prefix, overlaid by each run")
    parser.add_argument("--out-dir", help="where the runs' results are kept")
    parser.add_argument("--seconds", type=int, default=DURATION_S, choices=range(5, 91), metavar="5..90",
                        help="how long each run keeps starting lookups (default %d)" % DURATION_S)
    parser.add_argument("--half", choices=[h for h, _ in HALVES + LOOPS], help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # The runs start Wine in folders of their own: every path the user gave counts from here.
    for name in ("lookup", "logview", "gate", "stat", "prefix", "out_dir", "result"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    for path in (args.lookup, args.logview, args.gate, args.stat):
        if not os.path.isfile(path):
            say("demo: %s is missing; build first" % path)
            return 1
    if args.half:
        sandbox.reenter_in_namespace()
        try:
            return run_loop(args) if args.half in dict(LOOPS) else run_half(args)
        except sandbox.SandboxError as error:
            say("[%s] %s" % (dict(HALVES + LOOPS)[args.half], error))
            return 1
    if not args.out_dir:
        parser.error("--out-dir is required")
    return run_demo(args)


if __name__ == "__main__":
    sys.exit(main())
