"""The sandbox itself: inside a private namespace, a resolver that asks only the slow name
service on 127.0.0.1, and a Wine of its own.

Only the loopback interface exists, /etc/resolv.conf names 127.0.0.1 with one attempt and a
time-out above the service's delays, and /etc/nsswitch.conf sends host lookups to files and then
DNS (the hosts file adds the sandbox's own name), so every lookup is exactly one query that the
service sees. Wine runs with a prefix of its own (an overlay over a given prefix, so that one's
registry is never changed) and a wineserver of its own that is killed at the end. Nothing on the
machine outside the namespace changes.
"""

import glob
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from .errors import SandboxError
from .name_service_log import NameServiceLog
from .namespace import in_namespace
from .quiet import run_checked, run_quiet

# The slow name service: tools/slow_dns beside this package's folder.
SLOW_DNS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "slow_dns",
                        "slow_dns.py")
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
# The key of the DLL's settings (32-bit view), below which nothing is set when a sandbox starts.
SETTINGS_KEY = r"HKLM\SOFTWARE\Veltrano\Ardentia"


def windows_path(path):
    """The path under Wine's Z: drive, which maps the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")



# Debian's `wine` starts a 64-bit program from its 32-bit loader, and a signal sent to that
# process (Ctrl+C's SIGINT) then never reaches the program; Wine's 64-bit loader runs it itself.
WINE64_LOADER = "/usr/lib/wine/wine64"
PE_MACHINE_X64 = 0x8664


def wine_loader(program):
    """The loader to start a Windows program with: wine64 for a 64-bit one where it exists."""
    try:
        with open(program, "rb") as image:
            header = image.read(4096)
        pe_offset = struct.unpack_from("<I", header, 0x3C)[0]
        machine = struct.unpack_from("<H", header, pe_offset + 4)[0]
    except (OSError, struct.error):
        return "wine"
    if machine == PE_MACHINE_X64 and os.access(WINE64_LOADER, os.X_OK):
        return WINE64_LOADER
    return "wine"


# Under load Wine sometimes fails to set a new 64-bit process up at all: it dies with exit
# status 1 before running any of its code ("failed to map the shared user data", an error
# message that WINEDEBUG=-all keeps quiet, so it prints nothing), and through Wine's start
# program that shows as "ShellExecuteEx failed: Internal error". Such a start is tried once
# more; any other failure is the program's.
WINE_START_FAILURE = "ShellExecuteEx failed: Internal error"
WINE_SETUP_FAILURE = "failed to map the shared user data"
# A Wine start in a box that took longer than this is said on standard error.
SLOW_START_S = 15


def wine_never_started(code, output):
    """True when a Windows program ended as a start that Wine failed ends: status 1 with
    Wine's start failure, or with no output at all (every program here prints something)."""
    output = output or ""
    return code == 1 and (WINE_START_FAILURE in output or WINE_SETUP_FAILURE in output or not output.strip())


def run_starting_twice(run, what):
    """Calls run() (a subprocess.run of a Windows program with its output captured) once
    more where Wine did not start the program; says so on standard error."""
    result = run()
    if wine_never_started(result.returncode, (result.stdout or "") + (result.stderr or "")):
        say_started_again(what)
        result = run()
    return result


def say_started_again(what):
    print("sandbox: Wine did not start %s (exit status 1 before it ran); starting it once more" % what,
          file=sys.stderr, flush=True)


def crash_dialog_off_saved(prefix):
    """True when the prefix's saved user registry turns Wine's crash dialog off
    (HKCU\\Software\\Wine\\WineDbg, ShowCrashDialog = 0)."""
    inside = False
    try:
        with open(os.path.join(prefix, "user.reg"), errors="replace") as registry:
            for line in registry:
                line = line.strip().lower()
                if line.startswith("["):
                    inside = line.startswith("[software\\\\wine\\\\winedbg]")
                elif inside and line == '"showcrashdialog"=dword:00000000':
                    return True
    except OSError:
        pass
    return False


class WineChild:
    """A Windows program that the sandbox started: its Popen, which is replaced once by a second
    start where Wine did not start the program. Whoever polls or waits on it sees only the
    program's own end."""

    def __init__(self, box, command, name, env, stdin):
        self._box = box
        self._command = command
        self._name = name
        self._env = env
        self._stdin = stdin
        self._started_again = False
        self.process = box._spawn(command, name, env, stdin)

    def __getattr__(self, attribute):
        # stdin, pid, returncode, send_signal, terminate, kill: the current start's.
        return getattr(self.__dict__["process"], attribute)

    def _start_again_if_never_started(self, code):
        if self._started_again or not wine_never_started(code, self._box.read(self._name + ".out")):
            return False
        self._started_again = True
        say_started_again(self._name)
        self.process = self._box._spawn(self._command, self._name, self._env, self._stdin, append=True)
        return True

    def poll(self):
        code = self.process.poll()
        if code is not None and self._start_again_if_never_started(code):
            return self.process.poll()
        return code

    def wait(self, timeout=None):
        code = self.process.wait(timeout=timeout)
        if self._start_again_if_never_started(code):
            return self.process.wait(timeout=timeout)
        return code

class Sandbox:
    """Use inside the namespace (see reenter_in_namespace), as a context manager; stop() with no
    program ends everything."""

    def __init__(self, prefix_source, resolver_timeout_s=10, persist_s=60, clear_settings=True):
        self.prefix_source = os.path.abspath(prefix_source) if prefix_source else None
        # False keeps the settings of the given prefix (a user's own run).
        self.clear_settings = clear_settings
        self.resolver_timeout_s = resolver_timeout_s
        self.persist_s = persist_s
        self.work = None
        self.prefix = None
        self.mounts = []
        self.children = []
        self.wine_started = False

    # Set-up and tear-down ---------------------------------------------------------------------

    def __enter__(self):
        if not in_namespace():
            raise SandboxError("Sandbox used outside a private namespace")
        try:
            self._set_up()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _set_up(self):
        run_checked(["ip", "link", "set", "lo", "up"], "bringing up loopback")
        try:
            socket.sethostname("sandbox")  # no dot: the resolver appends no search domain
        except OSError:
            pass
        self.work = tempfile.mkdtemp(prefix="dnsgate-sandbox-")
        self._mount(["-t", "tmpfs", "tmpfs", self.work], self.work, "mounting a private work area")

        resolv = self.path("resolv.conf")
        with open(resolv, "w") as out:
            out.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % self.resolver_timeout_s)
        self._bind_over(resolv, "/etc/resolv.conf")

        self._amend_over("/etc/nsswitch.conf", r"^\s*hosts\s*:", "hosts: files dns\n")

        # The host's own name resolves from the file, as on a machine set up as usual: Wine
        # looks it up now and then (at a process's start), and through the slow service that
        # would hold the program up for the service's delay and count as queries of its own.
        self._amend_over("/etc/hosts", r"\ssandbox(\s|$)", "127.0.1.1\tsandbox\n")

        # A caching daemon outside would answer through its socket and hide the queries.
        for nscd in ("/run/nscd", "/var/run/nscd"):
            if os.path.isdir(nscd) and not os.path.islink(nscd):
                self._mount(["-t", "tmpfs", "tmpfs", nscd], nscd, "hiding the name service cache daemon")

        self._make_prefix()
        self._start_wine()

    def _mount(self, args, target, what):
        run_checked(["mount"] + args, what)
        self.mounts.append(target)

    def _amend_over(self, system_file, drop, added):
        """Binds over system_file a copy of it without the lines that match drop (a regular
        expression searched in each line), and with added at its end."""
        lines = []
        if os.path.exists(system_file):
            with open(system_file) as source:
                lines = [line for line in source if not re.search(drop, line)]
        lines.append(added)
        copy = self.path(os.path.basename(system_file))
        with open(copy, "w") as out:
            out.writelines(lines)
        self._bind_over(copy, system_file)

    def _bind_over(self, source, target):
        if not os.path.exists(target):
            raise SandboxError("%s does not exist, so it cannot be replaced inside the namespace" % target)
        self._mount(["--bind", source, target], target, "bind-mounting %s" % target)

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
                self._mount(overlay, self.prefix, "overlaying the Wine prefix")
            except SandboxError:
                run_checked(["cp", "-a", self.prefix_source + "/.", self.prefix], "copying the Wine prefix")
            if not crash_dialog_off_saved(self.prefix):
                self._turn_crash_dialog_off()
            self._forget_session_streak()
            return
        # No prefix to start from: make one the way scripts/setup does (about 8 s).
        env = self.wine_env()
        run_quiet(["wineboot", "-i"], env=env, timeout=120)
        run_quiet(["wineserver", "-w"], env=env, timeout=120)
        self.set_registry(r"HKCU\Software\Wine\Drivers", "Graphics", "REG_SZ", "null", view32=False)
        self._turn_crash_dialog_off()

    def _forget_session_streak(self):
        # The box is a session of its own, so it starts with no shared streak: the prefix it
        # overlays may hold the state file of the session outside, which that session's
        # processes (the build's own process tests, say) may be writing meanwhile.
        for state in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "Temp", "dnsgate.streak.*")):
            os.remove(state)

    def error_logs(self):
        # The error logs that the box's own programs write: in the profile's Veltrano\Ardentia
        # folder when it exists, else at C:\. Elsewhere the overlay shows the logs of programs
        # outside the box as they come and go (tests that give theirs an application-data
        # folder of their own under Temp): one can vanish between finding it and reading it.
        logs = glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming",
                                      "Veltrano", "Ardentia", "ErrLogFile.log"))
        logs.append(os.path.join(self.prefix, "drive_c", "ErrLogFile.log"))
        return [log for log in logs if os.path.isfile(log)]

    def _turn_crash_dialog_off(self):
        # A program that crashes prints its backtrace and ends, instead of waiting on a dialog.
        self.set_registry(r"HKCU\Software\Wine\WineDbg", "ShowCrashDialog", "REG_DWORD", 0, view32=False)

    def wine_env(self):
        env = dict(os.environ)
        env.update(WINE_ENV)
        env["WINEPREFIX"] = self.prefix
        return env

    def _start_wine(self):
        env = self.wine_env()
        started = time.monotonic()
        run_quiet(["wineserver", "-p%d" % self.persist_s], env=env)
        self.wine_started = True
        run_quiet(["wine", "cmd.exe", "/c", "exit"], env=env, timeout=120)
        # Said, so that a scenario that runs out of its time shows where the time went: a start
        # takes a few seconds, and up to its bound when the machine is busy.
        took = time.monotonic() - started
        if took > SLOW_START_S:
            print("sandbox: Wine took %.0f s to start" % took, file=sys.stderr, flush=True)
        # Unless asked to keep them, no setting of the DLL's is in force until the scenario
        # makes it: the overlaid prefix's registry file lags its wineserver by up to half a
        # minute, so it may still hold a value that a test outside has deleted since (the
        # window route, say).
        if self.clear_settings:
            run_quiet(["wine", "reg", "delete", SETTINGS_KEY, "/f", "/reg:32"], env=env, timeout=60)

    def stop(self, child=None, timeout=10):
        """Ends one program that this sandbox started, by its id, and returns its exit status;
        with no program, ends every one of them, Wine and the sandbox itself."""
        if child is not None:
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait(timeout=timeout)
            return child.returncode
        for started in reversed(self.children):
            self.stop(started, timeout=5)
        self.children = []
        if self.wine_started:
            env = self.wine_env()
            run_quiet(["wineserver", "-k"], env=env, timeout=30)
            run_quiet(["wineserver", "-w"], env=env, timeout=30)
            self.wine_started = False
        for target in reversed(self.mounts):
            run_quiet(["umount", "-l", target])
        self.mounts = []
        if self.work and os.path.isdir(self.work):
            shutil.rmtree(self.work, ignore_errors=True)
        self.work = None
        return None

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

    def start_wine(self, program, args, name, stdin=subprocess.DEVNULL):
        """Starts a Windows program; its output goes to <name>.out in the work area. With
        stdin=subprocess.PIPE, the program's standard input is the child's .stdin."""
        return WineChild(self, [wine_loader(program), os.path.abspath(program)] + list(args), name,
                         env=self.wine_env(), stdin=stdin)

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

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as source:
                return source.read()
        except OSError:
            return ""

    def _spawn(self, command, name, env, stdin=subprocess.DEVNULL, append=False):
        out = open(self.path(name + ".out"), "a" if append else "w")
        try:
            child = subprocess.Popen(command, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                     env=env, cwd=self.work)
        finally:
            out.close()
        self.children.append(child)
        return child
