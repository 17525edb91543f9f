"""Getting into a private network and mount namespace: as root, or through an unprivileged user
namespace where the machine allows one."""

import os
import shutil
import subprocess
import sys

from .errors import SandboxError

NAMESPACE_MARK = "DNSGATE_SANDBOX_NAMESPACE"


def in_namespace():
    return os.environ.get(NAMESPACE_MARK) == "1"


def namespace_command():
    """The unshare command line that makes a fresh namespace. Raises SandboxError saying why none
    can be made."""
    unshare = shutil.which("unshare")
    if unshare is None:
        raise SandboxError("cannot make a private network namespace: 'unshare' (util-linux) is not installed")
    if shutil.which("ip") is None:
        raise SandboxError("cannot bring up loopback in a private namespace: 'ip' (iproute2) is not installed")
    attempts = [[unshare, "-m", "-n", "-u"]]
    if os.geteuid() != 0:
        attempts.append([unshare, "-r", "-m", "-n", "-u"])
    reasons = []
    for command in attempts:
        probe = subprocess.run(command + ["--", "true"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if probe.returncode == 0:
            return command
        reasons.append("'%s' failed: %s" % (" ".join(command[1:]), probe.stderr.strip() or "exit %d" % probe.returncode))
    hint = "" if os.geteuid() == 0 else " (run as root, or allow unprivileged user namespaces)"
    raise SandboxError("cannot make a private network and mount namespace%s: %s" % (hint, "; ".join(reasons)))


def reenter_in_namespace(argv=None):
    """Re-runs this Python program inside a fresh namespace unless it already runs in one.
    Returns only inside; prints why and exits 1 when no namespace can be made."""
    if in_namespace():
        return
    try:
        command = namespace_command()
    except SandboxError as error:
        print("error: %s" % error, file=sys.stderr, flush=True)
        sys.exit(1)
    env = dict(os.environ)
    env[NAMESPACE_MARK] = "1"
    # The program finds this package again through the path it was started with.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    args = sys.argv if argv is None else argv
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe(command[0], command + ["--", sys.executable] + list(args), env)
