#!/usr/bin/env python3
"""What the gate saves while the name service fails slowly: lookup.exe against a service that
answers "no such name" after 6 s, for two minutes at 1, 4 and 16 threads, without and with
dnsgate.dll. Each thread starts a lookup every 2 s, or at once when its previous one took
longer, as a host that resolves on a schedule does.

All six runs go at the same time, each in a private namespace of its own with its own name
service and Wine server (the dnsgate_sandbox package of tools/sandbox, on PYTHONPATH), so the whole benchmark takes about as long
as one run. Prints rows for scripts/bench and asserts nothing.

    failure_bench.py --lookup EXE --gate DLL --prefix DIR [--seconds S] [--threads N ...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import dnsgate_sandbox as sandbox

HOST_NAME = "licensing.corp.example"
DELAY_MS = 6000
EVERY_MS = 2000
THREAD_COUNTS = (1, 4, 16)
# A run ends at most a wait (80 polls of 100 ms) or a slow failure after its last start.
RUN_SLACK_S = 60


def row(path, measure, value, unit):
    print("row\t%s\t%s\t%.6g\t%s" % (path, measure, value, unit), flush=True)


def run_one(args):
    """One run, inside its own namespace: writes the summary and the query count as JSON."""
    result = {"threads": args.threads, "gate": args.with_gate}
    with sandbox.Sandbox(args.prefix, resolver_timeout_s=10) as box:
        dns = box.start_dns("--default", "nx-%d" % DELAY_MS, "--quiet",
                            run_seconds=args.seconds + RUN_SLACK_S + 30)
        lookup_args = ["--threads", str(args.threads), "--every", str(EVERY_MS),
                       "--duration", str(args.seconds), "--quiet"] + sandbox.LOOKUP_FORMAT
        if args.with_gate:
            lookup_args = ["--gate", sandbox.windows_path(args.gate)] + lookup_args
        code, output = box.run_wine(args.lookup, lookup_args + [HOST_NAME], "lookup",
                                    timeout=args.seconds + RUN_SLACK_S)
        _, summary = sandbox.parse_lookup_output(output)
        result.update(exit_code=code, summary=summary, queries=len(dns.queries()), output=output)
    with open(args.result, "w") as out:
        json.dump(result, out)
    return 0 if code in (0, 1) and summary else 1


def run_all(args):
    try:
        sandbox.namespace_command()
    except sandbox.SandboxError as error:
        print("failure_bench: %s" % error, file=sys.stderr, flush=True)
        return 1
    work = tempfile.mkdtemp(prefix="dnsgate-failure-bench-")
    children = []
    for threads in args.threads:
        for with_gate in (False, True):
            result = os.path.join(work, "%d-%s.json" % (threads, "gate" if with_gate else "plain"))
            command = [sys.executable, os.path.abspath(__file__), "--run", "--result", result,
                       "--lookup", args.lookup, "--gate", args.gate, "--prefix", args.prefix,
                       "--seconds", str(args.seconds), "--threads", str(threads)]
            if with_gate:
                command.append("--with-gate")
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL)
            children.append((threads, with_gate, child, result))

    deadline = time.monotonic() + args.seconds + RUN_SLACK_S + 90
    results = {}
    failed = False
    for threads, with_gate, child, path in children:
        try:
            child.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=10)
        try:
            with open(path) as source:
                results[(threads, with_gate)] = json.load(source)
        except (OSError, ValueError):
            pass
        if child.returncode != 0 or (threads, with_gate) not in results:
            print("failure_bench: the run at %d threads %s failed" % (threads, "with the gate" if with_gate else "without"),
                  file=sys.stderr, flush=True)
            failed = True

    for threads in args.threads:
        path = "failure path, %d thread%s" % (threads, "" if threads == 1 else "s")
        both = [results.get((threads, g)) for g in (False, True)]
        for label, result in zip(("without the gate", "with the gate"), both):
            if not result or not result["summary"]:
                continue
            s = result["summary"]
            row(path, "lookups " + label, s["lookups"], "")
            row(path, "refused " + label, s["refused"], "")
            row(path, "thread-time blocked " + label, s["blocked_us"] / 1e6, "s")
            row(path, "latency median " + label, s["median_us"] / 1e3, "ms")
            row(path, "latency 99th percentile " + label, s["p99_us"] / 1e3, "ms")
            row(path, "queries that reached the name service " + label, result["queries"], "")
        if all(r and r["summary"] for r in both):
            plain, gate = both
            if plain["summary"]["blocked_us"] > 0:
                row(path, "less thread-time blocked with the gate",
                    100.0 * (1 - gate["summary"]["blocked_us"] / plain["summary"]["blocked_us"]), "%")
            if plain["queries"] > 0:
                row(path, "fewer queries with the gate", 100.0 * (1 - gate["queries"] / plain["queries"]), "%")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lookup", required=True, help="lookup.exe")
    parser.add_argument("--gate", required=True, help="dnsgate.dll")
    parser.add_argument("--prefix", required=True, help="the build's Wine prefix, overlaid by each run")
    parser.add_argument("--seconds", type=int, default=120, help="how long each run starts lookups (default 120)")
    parser.add_argument("--threads", type=int, nargs="+", default=list(THREAD_COUNTS))
    parser.add_argument("--run", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--with-gate", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for path in (args.lookup, args.gate):
        if not os.path.isfile(path):
            print("failure_bench: %s is missing; build first" % path, file=sys.stderr)
            return 1
    if args.run:
        args.threads = args.threads[0]
        sandbox.reenter_in_namespace()
        try:
            return run_one(args)
        except sandbox.SandboxError as error:
            print("failure_bench: %s" % error, file=sys.stderr, flush=True)
            return 1
    return run_all(args)


if __name__ == "__main__":
    sys.exit(main())
