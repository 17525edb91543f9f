"""The sandbox of the demo, the end-to-end tests and the benchmarks: a private network and mount
namespace in which Wine programs resolve names through the slow name service.

Standard library only. `tools/slow_dns/sandbox.py` is the command that runs a program inside it.
"""

from . import namespace
from .errors import SandboxError
from .lookup_records import LOOKUP_FORMAT, Lookup, parse_lookup_output
from .namespace import in_namespace, namespace_command, reenter_in_namespace
from .name_service_log import NameServiceLog
from .box import Sandbox, run_starting_twice, windows_path
from .scenario import SandboxScenario, run_scenarios, scenario_config, trace

__all__ = ["LOOKUP_FORMAT", "Lookup", "NameServiceLog", "Sandbox", "SandboxError", "SandboxScenario", "in_namespace",
           "namespace_command", "parse_lookup_output", "reenter_in_namespace", "run_scenarios", "run_starting_twice",
           "scenario_config", "trace", "windows_path"]
