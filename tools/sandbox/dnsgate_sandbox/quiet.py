"""Commands whose output nobody reads: Wine's servers, mounts, clean-up."""

import subprocess

from .errors import SandboxError


def run_quiet(command, env=None, timeout=60):
    """Runs a command detached from every pipe of ours and returns its exit status. A Wine
    service started this way holds none of our pipes open, so nobody waits on it."""
    try:
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return None


def run_checked(command, what, env=None, timeout=60):
    """Runs a command that must succeed; raises SandboxError with its complaint otherwise."""
    result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        raise SandboxError("%s failed (%s): %s" % (what, " ".join(command), (result.stderr or result.stdout).strip()))
    return result
