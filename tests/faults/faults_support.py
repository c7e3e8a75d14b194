"""What the fault tests share: a scripted patch server, a memory watch, and runs of the connector
that are bounded in time and can be stopped at the steps of its install."""

import hashlib
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import BIN, CONFIG_KEY, Connector, wait_until  # noqa: E402

enter_private_network = harness.enter_private_network

# The only names the connector may create in the game directory (besides the stub's record).
PATCH_NAMES = {"_Downloading.mpq", "Patch_D2.mpq", "Patch_D2.mpq.bak"}
STUB_NAMES = {"game.exe", "game-record.txt"}
MIB = 1024 * 1024


class Peer:
    """One accepted connection, as a script sees it."""

    def __init__(self, conn, stopping):
        self.conn = conn
        self.stopping = stopping

    def send(self, data):
        self.conn.sendall(data)

    def request(self, timeout=20):
        """The next bytes the client sends (b"" once it has closed)."""
        deadline = time.monotonic() + timeout
        while not self.stopping.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.conn], [], [], 0.05)
            if ready:
                return self.conn.recv(65536)
        raise TimeoutError("no request from the client")

    def quiet(self, seconds=0.5, limit=60):
        """Reads until the client has sent nothing for `seconds`."""
        deadline = time.monotonic() + limit
        last = time.monotonic()
        while not self.stopping.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.conn], [], [], 0.05)
            if ready:
                if not self.conn.recv(65536):
                    return
                last = time.monotonic()
            elif time.monotonic() - last >= seconds:
                return

    def hold(self):
        """Stays connected in silence until the client leaves or the server stops."""
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.conn], [], [], 0.05)
            if ready and not self.conn.recv(65536):
                return

    def stream(self, content, repeat=1):
        """The content (`repeat` times over) at once, without waiting for acknowledgements, then
        "DONE-" once the acknowledgements have died down, so that it arrives on its own."""
        for _ in range(repeat):
            self.send(content)
        self.quiet()
        self.send(b"DONE-")
        self.hold()


class ScriptedServer:
    """127.0.0.1:6110 speaking plain-text control messages, which the connector accepts.

    Connection n runs scripts[n](peer); once the scripts are used up, a connection is relayed to
    the honest server on relay_port, or held open in silence when there is none.
    """

    def __init__(self, scripts, relay_port=None):
        self.scripts = list(scripts)
        self.relay_port = relay_port
        self.connections = 0
        self.errors = []
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 6110))
        self.listener.settimeout(0.05)
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)
        self.listener.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            index = self.connections
            self.connections += 1
            thread = threading.Thread(target=self._serve, args=(conn, index), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn, index):
        with conn:
            peer = Peer(conn, self.stopping)
            try:
                if index < len(self.scripts):
                    self.scripts[index](peer)
                elif self.relay_port is not None:
                    self._relay(conn)
                else:
                    peer.hold()
            except (OSError, TimeoutError) as error:  # the client left or went quiet
                self.errors.append(f"connection {index}: {error!r}")

    def _relay(self, conn):
        with socket.create_connection(("127.0.0.1", self.relay_port), timeout=5) as upstream:
            ends = {conn: upstream, upstream: conn}
            while not self.stopping.is_set():
                ready, _, _ = select.select(list(ends), [], [], 0.05)
                for source in ready:
                    data = source.recv(1 << 20)
                    if not data:
                        return
                    ends[source].sendall(data)


class PeakMemory:
    """Follows a process's peak resident size (VmHWM) while it runs."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/status"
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
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        return self.kib


def read_file(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def file_digest(path):
    """The SHA-256 of a file, read in pieces; None when it is missing."""
    if not os.path.isfile(path):
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


class FaultCase(Connector):
    """A game directory and a connector whose runs are bounded, watched and stoppable."""

    def launch(self, extra_env=None, game_dir=None):
        game_dir = game_dir or self.game
        env = self.environment(game_dir, self.registry, False)
        env.update(extra_env or {})
        process = subprocess.Popen([BIN, "-local"], cwd=game_dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
        process.lines = queue.Queue()
        reader = threading.Thread(target=_read_lines, args=(process,), daemon=True)
        reader.start()
        self.addCleanup(_finish, process, reader)
        return process

    def run_watched(self, seconds, extra_env=None):
        """Runs the connector until it ends or `seconds` have passed (then it is killed).
        Returns (exit status or None when killed, peak resident KiB)."""
        # Under AddressSanitizer freed blocks wait in a 256 MiB quarantine, which would be
        # measured as the program's own; a small one keeps the figure the program's.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        process = self.launch(dict(extra_env or {}, ASAN_OPTIONS=asan))
        memory = PeakMemory(process.pid)
        try:
            status = process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            status = None
        peak = memory.stop()
        if status is None:
            process.kill()
            process.wait(timeout=5)
        return status, peak

    def reset_game(self):
        """A fresh game directory and registry, and no server, for the next case."""
        for server in self.servers:
            server.stop()
        self.servers.clear()
        shutil.rmtree(self.game)
        for name in os.listdir(self.root):  # the store and its journal
            if name.startswith(os.path.basename(self.registry)):
                os.remove(os.path.join(self.root, name))
        self.game = self.make_game_dir("game")

    def status(self):
        value = self.reg_get(CONFIG_KEY, "PatchStatus")
        return value[1] if value else None

    def info(self):
        value = self.reg_get(CONFIG_KEY, "PatchInfo")
        return value[1] if value else None

    def game_file(self, name):
        return read_file(os.path.join(self.game, name))

    def assert_only_patch_files(self):
        self.assertLessEqual(set(os.listdir(self.game)), PATCH_NAMES | STUB_NAMES)


def _finish(process, reader):
    if process.poll() is None:
        process.kill()
    process.wait(timeout=5)
    reader.join(timeout=5)
    process.stderr.close()


def _read_lines(process):
    for line in process.stderr:
        process.lines.put(line.decode(errors="replace").rstrip("\n"))
    process.lines.put(None)


def stopped(process):
    """True once the process has stopped itself (state T in /proc)."""
    try:
        with open(f"/proc/{process.pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return False


def next_disk_step(process, timeout=30):
    """Waits for the connector's next stop at a disk step; its name, or None once it has ended."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = process.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError("the connector reached no further step") from None
        if line is None:
            return None
        if line.startswith("tolvane: disk step: "):
            wait_until(lambda: stopped(process) or process.poll() is not None, 10,
                       "the connector to stop at its step")
            return line[len("tolvane: disk step: "):]


def continue_process(process):
    os.kill(process.pid, signal.SIGCONT)
