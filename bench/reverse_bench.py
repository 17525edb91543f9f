#!/usr/bin/env python3
"""Runs reverse_bench.exe where the name service answers reverse lookups: inside a private
namespace (the dnsgate_sandbox package of tools/sandbox, on PYTHONPATH) whose slow name service
answers the PTR query of 192.0.2.7 at once, every time. Passes its rows on and asserts nothing.

    reverse_bench.py --bench EXE --prefix DIR
"""

import argparse
import sys

import dnsgate_sandbox as sandbox

ADDRESS = "192.0.2.7"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()
    try:
        sandbox.reenter_in_namespace()
        with sandbox.Sandbox(args.prefix) as box:
            box.start_dns("--quiet", run_seconds=280)
            code, output = box.run_wine(args.bench, [ADDRESS], "reverse_bench", timeout=240)
    except sandbox.SandboxError as error:
        print("reverse_bench: %s" % error, file=sys.stderr, flush=True)
        return 1
    sys.stdout.write(output)
    return code


if __name__ == "__main__":
    sys.exit(main())
