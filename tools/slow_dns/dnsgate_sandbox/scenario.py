"""What the end-to-end scenario scripts share: their main (the programs under test given as
options, checked, then unittest inside a fresh namespace) and a test case with one sandbox per
test, the DLL's settings in the environment, and lookup.exe run with the gate."""

import argparse
import os
import sys
import unittest

from .box import Sandbox, windows_path
from .lookup_records import LOOKUP_FORMAT

# The options the running script was given: set by scenario_config.
CONFIG = None


def scenario_config(*programs, optional=()):
    """Reads --PROGRAM FILE for each name in `programs` (required) and `optional`, and --prefix
    (the build's Wine prefix, overlaid per scenario); the other arguments are unittest's. Exits 1
    when a given file is not built."""
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    for name in programs:
        parser.add_argument("--" + name, required=True)
    for name in optional:
        parser.add_argument("--" + name)
    parser.add_argument("--prefix", required=True, help="the build's Wine prefix, overlaid per scenario")
    config, rest = parser.parse_known_args()
    config.unittest_args = rest
    for name in programs + tuple(optional):
        path = getattr(config, name.replace("-", "_"))
        if path is not None and not os.path.isfile(path):
            print("error: %s is not built" % path, file=sys.stderr)
            sys.exit(1)
    CONFIG = config
    return config


def run_scenarios(config):
    """The scenarios of the __main__ script that unittest's arguments name, in a fresh namespace
    (the script starts again inside it): 0 when all passed, else 1."""
    from .namespace import reenter_in_namespace
    reenter_in_namespace()
    program = unittest.main(argv=[sys.argv[0], "-v"] + config.unittest_args, exit=False)
    return 0 if program.result.wasSuccessful() else 1


class SandboxScenario(unittest.TestCase):
    """One sandbox per test, stopped after it."""

    resolver_timeout_s = 10

    def setUp(self):
        self.box = Sandbox(CONFIG.prefix, resolver_timeout_s=self.resolver_timeout_s)
        self.box.__enter__()
        self.addCleanup(self.box.stop)

    def set_environment(self, name, value):
        """Sets `name` for the programs the test starts (None: not set) and puts back what was
        there after the test."""
        saved = os.environ.pop(name, None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, name, saved)
        if value is not None:
            os.environ[name] = value
            self.addCleanup(os.environ.pop, name, None)

    def run_gated(self, args, label="lookup", timeout=60, program=None, gate=None):
        """lookup.exe (or `program`) with the gate (CONFIG.gate unless given) and the records'
        format: (exit code, output)."""
        return self.box.run_wine(program or CONFIG.lookup,
                                 ["--gate", windows_path(gate or CONFIG.gate)] + LOOKUP_FORMAT + list(args),
                                 label, timeout)


def trace(output, dns):
    """A failed check's story: what lookup.exe printed and what the name service was asked."""
    return "lookups:\n%s\nqueries:\n%s" % (output, "\n".join(map(str, dns.queries())))
