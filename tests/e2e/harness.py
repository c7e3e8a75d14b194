"""What the end-to-end and fault tests share: a private network namespace, the real patch server,
and a game directory with the stub game, a private registry and a private lock directory.

The programs come from the environment: TOLVANE_BIN, TOLVANE_PATCHD, TOLVANE_REG,
TOLVANE_STUB_GAME, and TOLVANE_DEFAULT_HOST (the configured default patch host).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import netns  # noqa: E402  (beside this file)

enter_private_network = netns.enter_private_network


BIN = os.environ.get("TOLVANE_BIN", "")
PATCHD = os.environ.get("TOLVANE_PATCHD", "")
REG = os.environ.get("TOLVANE_REG", "")
STUB = os.environ.get("TOLVANE_STUB_GAME", "")
DEFAULT_HOST = os.environ.get("TOLVANE_DEFAULT_HOST", "patch.tolvane.net")

CONFIG_KEY = r"Software\Battle.net\Configuration"
WOW_CONFIG_KEY = r"Software\Wow6432Node\Battle.net\Configuration"
GATEWAYS = "Diablo II Battle.net Gateways"

MIB = 1024 * 1024
EXIT_LAUNCHED, EXIT_USAGE, EXIT_ANOTHER_INSTANCE = 0, 2, 3
# The connector's own limit is the watchdog; these only keep a broken run from hanging.
RUN_TIMEOUT = 60


def gateway_list_text():
    words = ["1002", "0-58751", DEFAULT_HOST, "-8", "Hong Kong",
             "uswest.battle.net", "8", "U.S. West", "useast.battle.net", "6", "U.S. East",
             "asia.battle.net", "-9", "Asia", "europe.battle.net", "-1", "Europe"]
    # As tolvane-reg shows bytes: each NUL as \0.
    return "".join(word + "\\0" for word in words) + "\\0"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def reg_get(registry, key, name):
    """(type, text) of a value as tolvane-reg shows it, or None when there is no such value."""
    result = subprocess.run([REG, "get", key, name], capture_output=True, text=True, timeout=10,
                            env=dict(os.environ, TOLVANE_REGISTRY=registry))
    if result.returncode != 0:
        return None
    match = re.match(r'^"[^"]*" = (\S+) \(\d+ bytes?\) "(.*)"$', result.stdout.strip())
    if match is None:
        raise AssertionError(f"unreadable tolvane-reg line: {result.stdout!r}")
    return match.group(1), match.group(2)


def recorded_launches(game_dir):
    """The words of each start of the stub game in game_dir."""
    path = os.path.join(game_dir, "game-record.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as record:
        lines = record.read().split("\n")
    launches, i = [], 0
    while i < len(lines) and lines[i]:
        count = int(re.match(r"game\.exe started with (\d+) words$", lines[i]).group(1))
        launches.append(lines[i + 1:i + 1 + count])
        if lines[i + 1 + count] != "end of words":
            raise AssertionError(f"incomplete record in {path}")
        i += count + 2
    return launches


def await_launches(game_dir, count, timeout=15):
    """The stub game's launches once `count` are recorded in full. The connector starts the game
    without waiting for it, so the record can come a moment after the connector has ended."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            launches = recorded_launches(game_dir)
            if len(launches) >= count:
                return launches
        except (AssertionError, AttributeError, IndexError, ValueError):
            pass  # half written
        if time.monotonic() >= deadline:
            return recorded_launches(game_dir)
        time.sleep(0.05)


def stop_process(process):
    """SIGTERM, then SIGKILL if it has not ended within 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class Server:
    """tolvane-patchd on 127.0.0.1:6110 (or `bind`, in the namespace `namespace`) with its connection
    log."""

    def __init__(self, workdir, patch, *options, port=6110, bind="127.0.0.1", namespace=None):
        self.log_path = os.path.join(workdir, f"patchd-{port}.log")
        ready = os.path.join(workdir, f"patchd-{port}.ready")
        if os.path.exists(ready):  # an earlier server's
            os.remove(ready)
        with open(self.log_path, "wb") as log:
            command = [PATCHD, "--file", patch, "--bind", bind, "--port", str(port), "--verbose",
                       "--ready-file", ready, *options]
            self.process = subprocess.Popen(namespace.command(command) if namespace else command,
                                            stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0
                   or self.process.poll() is not None, 10, "the patch server")
        if self.process.poll() is not None:
            raise AssertionError("patch server did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        stop_process(self.process)

    def content_bytes_by_connection(self):
        """Content bytes each connection was sent, from the last count logged for it. The
        connector leaves once it has the last byte, so the server may log the close a moment
        later: this waits up to 5 s for every connection's close."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            text = self.log()
            opened = set(re.findall(r"#(\d+) \S+: connected", text))
            if opened <= set(re.findall(r"#(\d+) \S+: closed", text)):
                break
            time.sleep(0.05)
        sent = {}
        for match in re.finditer(r"#(\d+) \S+: .*?(\d+) content bytes", self.log()):
            sent[int(match.group(1))] = int(match.group(2))
        return sent

    def resumes(self):
        return [int(offset) for offset in re.findall(r"resume from (\d+)", self.log())]


class Connector(unittest.TestCase):
    """A game directory with the stub game, a private registry and a private lock directory."""

    def required_programs(self):
        return (("TOLVANE_BIN", BIN), ("TOLVANE_PATCHD", PATCHD), ("TOLVANE_REG", REG),
                ("TOLVANE_STUB_GAME", STUB))

    def setUp(self):
        for name, path in self.required_programs():
            if not path or not os.access(path, os.X_OK):
                self.fail(f"{name} does not name a program: {path!r}")
        self.root = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.game = self.make_game_dir("game")
        self.registry = os.path.join(self.root, "registry.sqlite3")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.servers = []
        self.processes = []
        self.addCleanup(self.stop_everything)

    def stop_everything(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=5)
        for server in self.servers:
            server.stop()

    def make_game_dir(self, name, with_game=True):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        if with_game:
            shutil.copy2(STUB, os.path.join(path, "game.exe"))
        return path

    def make_patch(self, size, name="patch.bin"):
        path = os.path.join(self.root, name)
        with open(path, "wb") as patch:
            patch.write(os.urandom(size))
        return path

    def serve(self, patch, *options, port=6110):
        server = Server(self.root, patch, *options, port=port)
        self.servers.append(server)
        return server

    def environment(self, game_dir, registry, host_override):
        env = dict(os.environ, TOLVANE_REGISTRY=registry, XDG_RUNTIME_DIR=self.runtime,
                   TOLVANE_STUB_RECORD=os.path.join(game_dir, "game-record.txt"))
        env.pop("TOLVANE_PATCH_HOST", None)
        if host_override:
            env["TOLVANE_PATCH_HOST"] = "127.0.0.1"
        return env

    def start(self, args=("-local",), game_dir=None, registry=None):
        args = list(args)
        game_dir = game_dir or self.game
        # Only "-local" alone chooses the loopback server itself; any other command line would
        # resolve the default host, which no test may do.
        env = self.environment(game_dir, registry or self.registry, args != ["-local"])
        process = subprocess.Popen([BIN, *args], cwd=game_dir, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def run_connector(self, args=("-local",), game_dir=None, registry=None):
        process = self.start(args, game_dir, registry)
        try:
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate(timeout=5)
            self.fail(f"tolvane did not end:\n{out.decode()}\n{err.decode()}")
        return subprocess.CompletedProcess(process.args, process.returncode, out.decode(),
                                           err.decode())

    def reg_get(self, key, name, registry=None):
        """The value line tolvane-reg shows, or None when there is no such value."""
        return reg_get(registry or self.registry, key, name)

    def recorded_launches(self, game_dir=None, expected=0):
        """The words of each start of the stub game, once `expected` starts are recorded."""
        return await_launches(game_dir or self.game, expected)

    def assert_same_file(self, expected, actual):
        self.assertTrue(os.path.isfile(actual), f"{actual} is missing")
        with open(expected, "rb") as a, open(actual, "rb") as b:
            self.assertTrue(a.read() == b.read(), f"{actual} differs from {expected}")

    def assert_installed(self, patch, result, served_id=None):
        """A completed run: the file in place, the state recorded, the game started once."""
        self.assertEqual(result.returncode, EXIT_LAUNCHED, result.stderr)
        self.assert_same_file(patch, os.path.join(self.game, "Patch_D2.mpq"))
        self.assertFalse(os.path.exists(os.path.join(self.game, "_Downloading.mpq")))
        self.assertEqual(self.reg_get(CONFIG_KEY, "PatchStatus"), ("REG_SZ", "2"))
        if served_id is not None:
            self.assertEqual(self.reg_get(CONFIG_KEY, "PatchInfo"), ("REG_SZ", served_id))
        self.assertEqual(self.recorded_launches(expected=1), [["-local"]])


def windows_program_pids(name):
    """The processes whose command line starts with the Windows program `name` (lower case): under
    Wine that is the program itself, not the wine launcher."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                first = f.read().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            continue
        if first.replace("\\", "/").rsplit("/", 1)[-1].lower() == name:
            found.add(int(pid))
    return found


class PeakMemory:
    """Follows a process's peak resident size (VmHWM) while it runs."""

    def __init__(self, pid, interval=0.01):
        self.path = f"/proc/{pid}/status"
        self.interval = interval
        self.kib = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            try:
                with open(self.path, encoding="ascii") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            self.kib = max(self.kib, int(line.split()[1]))
            except (OSError, ValueError):
                return
            time.sleep(self.interval)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        return self.kib


class ThreadedServer:
    """A test server on its own threads: one accepts, one serves each connection through
    `_serve(conn, index)`, which subclasses provide. `stop()` (or leaving a with-block) ends it."""

    def __init__(self, bind="127.0.0.1", port=6110, nodelay=False):
        self.nodelay = nodelay
        self.connections = 0
        self.stopping = threading.Event()
        self.listener = socket.create_server((bind, port))
        self.listener.settimeout(0.05)
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            if self.nodelay:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            index = self.connections
            self.connections += 1
            thread = threading.Thread(target=self._serve, args=(conn, index), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn, index):
        raise NotImplementedError
