"""The connector under test, one driver for either build:

    LinuxConnector   the Linux `tolvane` (TOLVANE_BIN), with a private registry store and lock
                     directory; a stop at a disk step is a SIGSTOP, SIGCONT goes on.
    WineConnector    tolvane.exe (TOLVANE_EXE) under Wine, in the wine-session's prefix (its
                     registry read with reg.exe); at a step it waits for a line on its input.

Both start the connector in a game directory with the same rule for the patch host: `host` when
given, else only "-local" alone picks the loopback server by itself, so any other command line is
pointed at 127.0.0.1 (no test may resolve the default host).
"""

import os
import queue
import re
import signal
import subprocess
import sys
import time

from kit import env, records, wine
from kit.waits import wait_until

CONFIG_KEY = r"Software\Battle.net\Configuration"
WOW_CONFIG_KEY = r"Software\Wow6432Node\Battle.net\Configuration"
GATEWAYS = "Diablo II Battle.net Gateways"
# Why the connector ended (platform/ports/launcher.h); the Linux build ends with 128 + the
# signal's number when SIGINT or SIGTERM closed it.
EXIT_LAUNCHED, EXIT_NOT_STARTED, EXIT_USAGE, EXIT_ANOTHER_INSTANCE, EXIT_CLOSED = 0, 1, 2, 3, 4
MOUNTS_MARK = "TOLVANE_FAULTS_PRIVATE_MOUNTS"


def gateway_words(host=env.DEFAULT_HOST):
    return ["1002", "0-58751", host, "-8", "Hong Kong",
            "uswest.battle.net", "8", "U.S. West", "useast.battle.net", "6", "U.S. East",
            "asia.battle.net", "-9", "Asia", "europe.battle.net", "-1", "Europe"]


def gateway_list_text(host=env.DEFAULT_HOST):
    """The gateway list as the registry tools show a REG_MULTI_SZ: each NUL as \\0."""
    return "".join(word + "\\0" for word in gateway_words(host)) + "\\0"


def _patch_host(args, host):
    if host:
        return host
    return None if list(args) == ["-local"] else "127.0.0.1"


def _stopped(process):
    """True once the process has stopped itself (state T in /proc)."""
    try:
        with open(f"/proc/{process.pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return False


class LinuxConnector:
    name = "linux"
    needs = ("TOLVANE_BIN", "TOLVANE_PATCHD", "TOLVANE_REG", "TOLVANE_STUB_GAME")

    def __init__(self, root, program=None, registry=None):
        """Its registry store and lock directory live in `root`."""
        self.program = program or env.BIN
        self.root = root
        self.registry = registry or os.path.join(root, "registry.sqlite3")
        self.runtime = os.path.join(root, "runtime")
        os.makedirs(self.runtime, 0o700, exist_ok=True)

    def environment(self, game_dir, args=("-local",), host=None, registry=None):
        environment = dict(os.environ, TOLVANE_REGISTRY=registry or self.registry,
                           XDG_RUNTIME_DIR=self.runtime,
                           TOLVANE_STUB_RECORD=os.path.join(game_dir, records.RECORD))
        environment.pop("TOLVANE_PATCH_HOST", None)
        if _patch_host(args, host):
            environment["TOLVANE_PATCH_HOST"] = _patch_host(args, host)
        return environment

    def start(self, game_dir, args=("-local",), host=None, extra_env=None, registry=None,
              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        environment = self.environment(game_dir, args, host, registry)
        environment.update(extra_env or {})
        return subprocess.Popen([self.program, *args], cwd=game_dir, env=environment,
                                stdin=stdin, stdout=stdout, stderr=stderr)

    def reg_get(self, key, name, registry=None):
        """(type, text) of a value as tolvane-reg shows it, or None when there is none."""
        result = subprocess.run([env.REG, "get", key, name], capture_output=True, text=True,
                                timeout=10,
                                env=dict(os.environ, TOLVANE_REGISTRY=registry or self.registry))
        if result.returncode != 0:
            return None
        match = re.match(r'^"[^"]*" = (\S+) \(\d+ bytes?\) "(.*)"$', result.stdout.strip())
        if match is None:
            raise AssertionError(f"unreadable tolvane-reg line: {result.stdout!r}")
        return match.group(1), match.group(2)

    def reg_values(self, key, names):
        """{name: (type, text)} of those of `names` that the key has."""
        values = {name: self.reg_get(key, name) for name in names}
        return {name: value for name, value in values.items() if value is not None}

    def clear_registry(self):
        for name in os.listdir(os.path.dirname(self.registry)):  # the store and its journal
            if name.startswith(os.path.basename(self.registry)):
                os.remove(os.path.join(os.path.dirname(self.registry), name))

    def wait_stopped(self, process):
        wait_until(lambda: _stopped(process) or process.poll() is not None, 10,
                   "the connector to stop at its step")

    def continue_process(self, process):
        os.kill(process.pid, signal.SIGCONT)

    def close_button(self, process, timeout=15):
        """The player leaves (Ctrl-C is the close button of the terminal view)."""
        process.send_signal(signal.SIGINT)
        return process.wait(timeout=timeout)

    @staticmethod
    def local_path(path):
        return path

    @staticmethod
    def reach_through_drive(path, cleanups):
        """The name the player is told of for `path`: its mount point."""
        return path

    @staticmethod
    def stub_command(args):
        return [env.STUB, *args]

    @staticmethod
    def message_box(process, timeout=60):
        """The lines of the connector's next message box (on standard error, between "== TITLE =="
        and "[OK]"), from `process.lines` (see case.launch)."""
        deadline = time.monotonic() + timeout
        lines = None
        while True:
            try:
                line = process.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no message box") from None
            if line is None:
                raise AssertionError("the connector ended without a message box")
            if lines is None:
                lines = [] if line.startswith("== ") and line.endswith(" ==") else None
            elif line == "[OK]":
                return lines
            else:
                lines.append(line)

    @staticmethod
    def enter_namespaces(private_mounts=False):
        from kit import netns
        netns.enter_private_network(private_mounts)


class WineConnector:
    name = "wine"
    needs = ("TOLVANE_EXE", "TOLVANE_STUB_GAME")

    def __init__(self, windows, program=None):
        self.wine = windows
        self.program = program or env.EXE
        self.registry = None

    def environment(self, game_dir, args=("-local",), host=None, registry=None):
        environment = wine.environment()
        if _patch_host(args, host):
            environment["TOLVANE_PATCH_HOST"] = _patch_host(args, host)
        return environment

    def start(self, game_dir, args=("-local",), host=None, extra_env=None, registry=None,
              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        environment = self.environment(game_dir, args, host)
        environment.update(extra_env or {})
        return subprocess.Popen([wine.WINE_RUN, self.program, *args], cwd=game_dir, env=environment,
                                stdin=stdin, stdout=stdout, stderr=stderr)

    def reg_get(self, key, name, registry=None):
        return self.wine.reg_value("HKCU\\" + key, name)

    def reg_values(self, key, names):
        """{name: (type, text)} of those of `names` that the key has, read at once."""
        values = self.wine.reg_values("HKCU\\" + key)
        return {name: values[name] for name in names if name in values}

    def clear_registry(self):
        self.wine.clear_registry()

    def wait_stopped(self, process):
        pass  # the step was complete before its line was written

    def continue_process(self, process):
        process.stdin.write(b"\n")
        process.stdin.flush()

    def close_button(self, process, timeout=30):
        self.wine.window()
        self.wine.click("close")
        return process.wait(timeout=timeout)

    @staticmethod
    def local_path(path):
        return "Z:" + path.replace("/", "\\")

    @staticmethod
    def reach_through_drive(path, cleanups):
        """Gives `path` a drive letter of its own; programs started in it see it as that drive.
        `cleanups(function, *args)` takes the undoing (a test case's addCleanup). Returns the
        drive's name ("D:\\")."""
        dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        letter = next(letter for letter in "defghijklmnopqrstuvwxy"
                      if not os.path.lexists(os.path.join(dosdevices, letter + ":")))
        drive = os.path.join(dosdevices, letter + ":")
        os.symlink(path, drive)
        cleanups(os.remove, drive)
        return letter.upper() + ":\\"

    @staticmethod
    def stub_command(args):
        return [wine.WINE_RUN, env.STUB, *args]

    def message_box(self, process, timeout=60):
        """The lines of the connector's next message box, read from the box itself by the probe,
        and answered with OK."""
        facts = self.wine.probe("box", "Tolvane", str(timeout * 1000), "ok", timeout=timeout + 30)
        if "text" not in facts:
            raise AssertionError("no message box")
        return facts["text"].split("\\r\\n")

    # Quiet: a Wine service started on the way would hold the case's pipes open.
    QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "timeout": 60}

    @classmethod
    def _start_server(cls):
        """A persistent, warm wineserver, as the session starts it."""
        subprocess.run(["wineserver", "-p"], **cls.QUIET)
        subprocess.run([wine.WINE_RUN, "cmd", "/c", "exit"], **cls.QUIET)

    @classmethod
    def _stop_server(cls):
        subprocess.run(["wineserver", "-k"], **cls.QUIET)
        subprocess.run(["wineserver", "-w"], **cls.QUIET)

    @classmethod
    def enter_namespaces(cls, private_mounts=False):
        """The session's network namespace; with `private_mounts`, this script runs again in a
        mount namespace of its own, with a wineserver of its own there (the server opens and
        renames the program's files, so it must see the same mounts). The session's persistent
        server is stopped meanwhile and started again after."""
        if not private_mounts:
            return
        if os.environ.get(MOUNTS_MARK) == "1":
            cls._start_server()
            return
        cls._stop_server()
        status = subprocess.run(["unshare", "-m", "--", sys.executable, *sys.argv],
                                env=dict(os.environ, **{MOUNTS_MARK: "1"})).returncode
        cls._stop_server()
        cls._start_server()
        sys.exit(status)


def this_run(root):
    """The driver for this run: tolvane.exe under Wine when TOLVANE_EXE names it, else the Linux
    connector."""
    if env.EXE:
        return WineConnector(wine.Wine(root, env.PROBE))
    return LinuxConnector(root)


def enter_namespaces(private_mounts=False):
    """A private network namespace for this script (under Wine the session's), and a private
    mount namespace when asked."""
    (WineConnector if env.EXE else LinuxConnector).enter_namespaces(private_mounts)
