#!/usr/bin/env python3
"""Runs a command inside a private network and mount namespace whose resolver asks only the slow
name service, with a Wine prefix of its own.

    sandbox.py [--answer OUTCOME] [--prefix DIR] -- COMMAND...

For example, from the source tree after a build:

    tools/sandbox/sandbox.py -- wine build/tools/lookup_host/lookup.exe --count 2 x.test
    tools/sandbox/sandbox.py -- wine build/tools/lookup_host/lookup.exe \\
        --gate build/src/module/dnsgate.dll --threads 4 --every 2000 --duration 30 x.test

Inside, 127.0.0.1:53 is the slow name service (tools/slow_dns/slow_dns.py). The first label of a
name picks its answer and delay: nx-6000 (no such name after 6 s), servfail-5500, nodata-5500,
addr-200 (192.0.2.1 after 200 ms), silent (no answer). A name whose first label is none of these
gets the --answer outcome (default nx-6000). WINEPREFIX points at an overlay over --prefix
(default: a prefix of the sandbox's own, build/sandbox-wineprefix, made on first use), so no
setting of that prefix changes and none made in another prefix applies; Wine's server of the
namespace is stopped at the end, and nothing outside the namespace changes.
COMMAND runs in the current folder with this terminal. Needs root, or unprivileged user
namespaces.

Exit status: COMMAND's own; 2 for bad usage; 1 when no sandbox could be made.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The name service checks the outcomes it serves: tools/slow_dns.
sys.path.insert(1, os.path.join(HERE, "..", "slow_dns"))

import dnsgate_sandbox  # noqa: E402
import slow_dns  # noqa: E402
OUTCOME_HELP = "nx-6000, servfail-5500, nodata-5500, addr-200 or silent (a delay in ms is optional)"


def default_prefix():
    build = os.environ.get("DNSGATE_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
    return os.path.normpath(os.path.join(build, "sandbox-wineprefix"))


def prepare_prefix(prefix):
    """Makes the sandbox's own prefix the way the scripts make theirs, once (about 10 s); one of
    ours made before the crash dialog was turned off gets that setting. A prefix of someone
    else's is left as it is (the sandbox's overlay over it gets the setting)."""
    if not os.path.isfile(os.path.join(prefix, ".dnsgate-ready")) and os.path.isfile(os.path.join(prefix, "system.reg")):
        return
    maker = os.path.join(HERE, "..", "..", "scripts", "lib", "wine-prefix")
    if os.path.isfile(maker):
        subprocess.run(["bash", maker, prefix], stdin=subprocess.DEVNULL)


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        print("sandbox.py: %s; try --help" % message, file=sys.stderr)
        sys.exit(2)


def answer_arg(text):
    slow_dns.outcome_arg(text)  # refuses what the service would refuse
    return text


def parse(argv):
    parser = OneLineParser(prog="sandbox.py", description=__doc__.split("\n\n")[0],
                                     epilog="Exit status: COMMAND's own; 2 for bad usage; 1 when no "
                                            "sandbox could be made.",
                                     usage="%(prog)s [--answer OUTCOME] [--prefix DIR] -- COMMAND...")
    parser.add_argument("--answer", default="nx-6000", metavar="OUTCOME", type=answer_arg,
                        help="the answer for names whose first label names none: " + OUTCOME_HELP)
    parser.add_argument("--prefix", default=default_prefix(),
                        help="the Wine prefix to overlay (default %(default)s, made on first use)")
    parser.add_argument("--resolver-timeout", type=int, default=10, metavar="S",
                        help="the resolver's time-out inside (default %(default)s s)")
    if "--" not in argv:
        if any(a in ("-h", "--help", "/?") for a in argv):
            parser.print_help()
            sys.exit(0)
        parser.error("the command goes after '--'")
    split = argv.index("--")
    args = parser.parse_args(argv[:split])
    args.command = argv[split + 1:]
    if not args.command:
        parser.error("no command after '--'")
    return args


def main(argv):
    args = parse(argv)
    if not dnsgate_sandbox.in_namespace():
        prepare_prefix(args.prefix)
    dnsgate_sandbox.reenter_in_namespace()
    try:
        with dnsgate_sandbox.Sandbox(args.prefix, resolver_timeout_s=args.resolver_timeout,
                                     clear_settings=False) as box:
            dns = box.start_dns("--default", args.answer, "--quiet", run_seconds=24 * 3600)
            print("sandbox: resolver -> slow name service on 127.0.0.1:53 (other names: %s)" % args.answer,
                  file=sys.stderr, flush=True)
            try:
                code = subprocess.run(args.command, env=box.wine_env()).returncode
            except FileNotFoundError:
                print("sandbox.py: %s: command not found" % args.command[0], file=sys.stderr)
                code = 127
            except KeyboardInterrupt:
                code = 130
            print("sandbox: the name service received %d quer%s" % (len(dns.queries()), "y" if len(dns.queries()) == 1
                                                                     else "ies"), file=sys.stderr, flush=True)
            return code
    except dnsgate_sandbox.SandboxError as error:
        print("sandbox.py: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
