"""A private network and mount namespace in which Wine programs resolve names through the slow
name service, and the helpers that the end-to-end tests and the demo share.

Inside the namespace only the loopback interface exists, /etc/resolv.conf names 127.0.0.1 with
one attempt and a time-out above the service's delays, and /etc/nsswitch.conf sends host lookups
to files and then DNS, so every lookup is exactly one query that the service sees. Everything of
Wine runs inside too, with a prefix of its own (an overlay over the build's prefix, so the build's
registry is never changed) and a wineserver of its own that is killed at the end. Nothing on the
machine outside the namespace changes.

Standard library only.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

NAMESPACE_MARK = "DNSGATE_SANDBOX_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
SLOW_DNS = os.path.join(HERE, "slow_dns.py")
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


class SandboxError(RuntimeError):
    pass


def namespace_command():
    """The unshare command line that makes a fresh namespace, as root or, failing that, through
    an unprivileged user namespace. Raises SandboxError saying why none can be made."""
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
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    try:
        command = namespace_command()
    except SandboxError as error:
        print("error: %s" % error, file=sys.stderr, flush=True)
        sys.exit(1)
    env = dict(os.environ)
    env[NAMESPACE_MARK] = "1"
    args = sys.argv if argv is None else argv
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe(command[0], command + ["--", sys.executable] + list(args), env)


def windows_path(path):
    """The path under Wine's Z: drive, which maps the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_checked(command, what, **kwargs):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise SandboxError("%s failed (%s): %s" % (what, " ".join(command), (result.stderr or result.stdout).strip()))
    return result


def mount(args, what):
    run_checked(["mount"] + args, what)


class Sandbox:
    """Use inside the namespace (see reenter_in_namespace), as a context manager."""

    def __init__(self, prefix_source, resolver_timeout_s=10, persist_s=60):
        self.prefix_source = prefix_source
        self.resolver_timeout_s = resolver_timeout_s
        self.persist_s = persist_s
        self.work = None
        self.prefix = None
        self.mounts = []
        self.children = []
        self.wine_started = False

    # Set-up and tear-down ---------------------------------------------------------------------

    def __enter__(self):
        if os.environ.get(NAMESPACE_MARK) != "1":
            raise SandboxError("Sandbox used outside a private namespace")
        try:
            self._set_up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _set_up(self):
        run_checked(["ip", "link", "set", "lo", "up"], "bringing up loopback")
        try:
            socket.sethostname("sandbox")  # no dot: the resolver appends no search domain
        except OSError:
            pass
        self.work = tempfile.mkdtemp(prefix="dnsgate-sandbox-")
        mount(["-t", "tmpfs", "tmpfs", self.work], "mounting a private work area")
        self.mounts.append(self.work)

        resolv = self.path("resolv.conf")
        with open(resolv, "w") as out:
            out.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % self.resolver_timeout_s)
        self._bind_over(resolv, "/etc/resolv.conf")

        nsswitch = self.path("nsswitch.conf")
        lines = []
        if os.path.exists("/etc/nsswitch.conf"):
            with open("/etc/nsswitch.conf") as source:
                lines = [line for line in source if not re.match(r"\s*hosts\s*:", line)]
        lines.append("hosts: files dns\n")
        with open(nsswitch, "w") as out:
            out.writelines(lines)
        self._bind_over(nsswitch, "/etc/nsswitch.conf")

        # A caching daemon outside would answer through its socket and hide the queries.
        for nscd in ("/run/nscd", "/var/run/nscd"):
            if os.path.isdir(nscd) and not os.path.islink(nscd):
                mount(["-t", "tmpfs", "tmpfs", nscd], "hiding the name service cache daemon")
                self.mounts.append(nscd)

        self._make_prefix()
        self._start_wine()

    def _bind_over(self, source, target):
        if not os.path.exists(target):
            raise SandboxError("%s does not exist, so it cannot be replaced inside the namespace" % target)
        mount(["--bind", source, target], "bind-mounting %s" % target)
        self.mounts.append(target)

    def _make_prefix(self):
        self.prefix = self.path("wineprefix")
        os.mkdir(self.prefix)
        if self.prefix_source and os.path.isfile(os.path.join(self.prefix_source, "system.reg")):
            upper, workdir = self.path("prefix-upper"), self.path("prefix-work")
            os.mkdir(upper)
            os.mkdir(workdir)
            overlay = ["-t", "overlay", "overlay", "-o",
                       "lowerdir=%s,upperdir=%s,workdir=%s" % (self.prefix_source, upper, workdir), self.prefix]
            try:
                mount(overlay, "overlaying the Wine prefix")
                self.mounts.append(self.prefix)
                return
            except SandboxError:
                run_checked(["cp", "-a", self.prefix_source + "/.", self.prefix], "copying the Wine prefix")
                return
        # No prefix to start from: make one the way scripts/setup does (about 8 s).
        env = self.wine_env()
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.set_registry(r"HKCU\Software\Wine\Drivers", "Graphics", "REG_SZ", "null", view32=False)

    def wine_env(self):
        env = dict(os.environ)
        env.update(WINE_ENV)
        env["WINEPREFIX"] = self.prefix
        return env

    def _start_wine(self):
        env = self.wine_env()
        # The wineserver and Wine's service processes are started detached from every pipe,
        # so nobody waits on them; wineserver -k at the end stops them all.
        subprocess.run(["wineserver", "-p%d" % self.persist_s], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.wine_started = True
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait(timeout=5)
        self.children = []
        if self.wine_started:
            env = self.wine_env()
            subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            self.wine_started = False
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mounts = []
        if self.work and os.path.isdir(self.work):
            shutil.rmtree(self.work, ignore_errors=True)
        self.work = None

    # Running things ---------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.work, name)

    def set_registry(self, key, value, kind, data, view32=True):
        command = ["wine", "reg", "add", key, "/v", value, "/t", kind, "/d", str(data), "/f"]
        if view32:
            command.append("/reg:32")  # what a 32-bit process of a 64-bit prefix reads
        run_checked(command, "setting %s\\%s" % (key, value), env=self.wine_env(), timeout=60)

    def start_dns(self, *args, run_seconds=120, name="dns"):
        """Starts the slow name service on 127.0.0.1:53 and waits until it listens."""
        log = self.path(name + ".jsonl")
        ready = self.path(name + ".ready")
        command = [sys.executable, SLOW_DNS, "--run-seconds", str(run_seconds), "--log", log,
                   "--ready-file", ready] + list(args)
        child = self._spawn(command, name, env=None)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if child.poll() is not None:
                raise SandboxError("the slow name service exited at once: %s" % self.read(name + ".out"))
            if time.monotonic() > deadline:
                raise SandboxError("the slow name service did not start within 10 s")
            time.sleep(0.02)
        return NameServiceLog(log)

    def start_wine(self, program, args, name):
        """Starts a Windows program; its output goes to <name>.out in the work area."""
        return self._spawn(["wine", program] + list(args), name, env=self.wine_env())

    def run_wine(self, program, args, name, timeout):
        child = self.start_wine(program, args, name)
        try:
            code = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=10)
            raise SandboxError("%s did not finish within %d s; its output:\n%s"
                               % (name, timeout, self.read(name + ".out")))
        return code, self.read(name + ".out")

    def wait_for_output(self, name, pattern, timeout, child=None):
        """Waits until the program's output holds a line matching pattern; returns that line."""
        deadline = time.monotonic() + timeout
        compiled = re.compile(pattern)
        while True:
            for line in self.read(name + ".out").splitlines():
                if compiled.search(line):
                    return line
            if child is not None and child.poll() is not None:
                raise SandboxError("%s ended (exit %d) before printing /%s/:\n%s"
                                   % (name, child.returncode, pattern, self.read(name + ".out")))
            if time.monotonic() > deadline:
                raise SandboxError("%s printed no line matching /%s/ within %d s:\n%s"
                                   % (name, pattern, timeout, self.read(name + ".out")))
            time.sleep(0.05)

    def stop(self, child, timeout=10):
        """Ends one program that this sandbox started, by its id."""
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(timeout=timeout)
        return child.returncode

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as source:
                return source.read()
        except OSError:
            return ""

    def _spawn(self, command, name, env):
        out = open(self.path(name + ".out"), "w")
        try:
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env=env, cwd=self.work)
        finally:
            out.close()
        self.children.append(child)
        return child


class NameServiceLog:
    """What the slow name service recorded: one JSON object per line."""

    def __init__(self, path):
        self.path = path

    def events(self, kind=None):
        found = []
        try:
            with open(self.path) as source:
                for line in source:
                    line = line.strip()
                    if line:
                        event = json.loads(line)
                        if kind is None or event["event"] == kind:
                            found.append(event)
        except OSError:
            pass
        return found

    def queries(self, name=None):
        return [q for q in self.events("query") if name is None or q["name"] == name.lower()]


LOOKUP_LINE = re.compile(r"^\s*\+(?P<start>\d+\.\d+)s\s+thread (?P<thread>\d+)\s+(?P<name>\S+)\s+"
                         r"(?P<outcome>refused|error \d+|\d+\.\d+\.\d+\.\d+|answered)\s+(?P<ms>\d+) ms$")


class Lookup:
    def __init__(self, match):
        self.start_s = float(match["start"])
        self.thread = int(match["thread"])
        self.name = match["name"].lower()
        self.outcome = match["outcome"]
        self.ms = int(match["ms"])

    @property
    def end_s(self):
        return self.start_s + self.ms / 1000.0

    @property
    def refused(self):
        return self.outcome == "refused"

    @property
    def error(self):
        return int(self.outcome.split()[1]) if self.outcome.startswith("error ") else None

    @property
    def answered(self):
        return not self.refused and self.error is None

    def __repr__(self):
        return "<+%.3fs thread %d %s %s %d ms>" % (self.start_s, self.thread, self.name, self.outcome, self.ms)


def parse_lookup_output(text):
    """lookup.exe's output: the list of lookups in start order, and the summary's key=value pairs."""
    lookups = []
    summary = {}
    for line in text.splitlines():
        match = LOOKUP_LINE.match(line)
        if match:
            lookups.append(Lookup(match))
        elif line.startswith("summary "):
            summary = {key: int(value) for key, value in (pair.split("=", 1) for pair in line.split()[1:])}
    lookups.sort(key=lambda lookup: lookup.start_s)
    return lookups, summary
