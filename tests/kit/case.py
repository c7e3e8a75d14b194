"""The unittest case of the connector's tests: a game directory with the stub game, the
connector's driver (kit.connector) with its own registry, patch servers, and runs of the
connector that are bounded, watched, and can be stopped at the steps of the install (with the
test build, tolvane-testing)."""

import hashlib
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import unittest

from kit import connector, env, records
from kit.connector import CONFIG_KEY, EXIT_LAUNCHED
from kit.patchd import PatchServer
from kit.proc import PeakMemory

MIB = 1024 * 1024
# The connector's own limit is the watchdog; this only keeps a broken run from hanging.
RUN_TIMEOUT = 60
# The only names the connector may create in the game directory (besides the stub's record).
PATCH_NAMES = {"_Downloading.mpq", "Patch_D2.mpq", "Patch_D2.mpq.bak"}
STUB_NAMES = {"game.exe", records.RECORD}
# The test build stops after each step of the install that touches the disk.
STOP_AT_STEPS = {"TOLVANE_TEST_STOP_AT_DISK_STEPS": "1"}
DISK_STEP = "tolvane: disk step: "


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


class ConnectorCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-case-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.connector = connector.this_run(self.root)
        missing = env.missing_programs(*self.connector.needs)
        if missing:
            self.fail("; ".join(missing))
        self.registry = self.connector.registry
        self.game = self.make_game_dir("game")
        self.servers = []
        self.processes = []
        self.addCleanup(self.stop_everything)
        if self.connector.name == "wine":
            self.connector.clear_registry()
            self.addCleanup(self.connector.clear_registry)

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
            shutil.copy2(env.STUB, os.path.join(path, "game.exe"))
        return path

    def make_patch(self, size, name="patch.bin"):
        path = os.path.join(self.root, name)
        with open(path, "wb") as patch:
            patch.write(os.urandom(size))
        return path

    def serve(self, patch, *options, port=6110, **where):
        server = PatchServer(self.root, patch, *options, port=port, **where)
        self.servers.append(server)
        return server

    def stop_server(self, server):
        server.stop()
        self.servers.remove(server)

    # --- runs of the connector -------------------------------------------------------------

    def start(self, args=("-local",), game_dir=None, registry=None, host=None):
        """The connector, its output on pipes."""
        process = self.connector.start(game_dir or self.game, list(args), host=host,
                                       registry=registry)
        self.processes.append(process)
        return process

    def run_connector(self, args=("-local",), game_dir=None, registry=None, host=None):
        """The connector run to its end: its exit status and output."""
        process = self.start(args, game_dir, registry, host)
        try:
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate(timeout=5)
            self.fail(f"the connector did not end:\n{out.decode()}\n{err.decode()}")
        return subprocess.CompletedProcess(process.args, process.returncode, out.decode(),
                                           err.decode())

    def launch(self, extra_env=None, game_dir=None):
        """The connector with "-local", its input a pipe (the steps of the Windows test build
        wait for a line), its error lines on `process.lines` as they come (None at the end)."""
        process = self.connector.start(game_dir or self.game, ["-local"], extra_env=extra_env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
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
        # Under Wine the process started is the Windows program's own.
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

    def next_disk_step(self, process, timeout=30):
        """Waits for the test build's next stop at a disk step; its name, or None once the
        connector has ended."""
        while True:
            try:
                line = process.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("the connector reached no further step") from None
            if line is None:
                return None
            if line.startswith(DISK_STEP):
                self.connector.wait_stopped(process)
                return line[len(DISK_STEP):]

    def continue_process(self, process):
        self.connector.continue_process(process)

    def message_box(self, process, timeout=60):
        """The lines of the connector's next message box (`process` from launch())."""
        return self.connector.message_box(process, timeout)

    def hold_file(self, name):
        """A running game (the stub with --hold) that holds `name` in the game directory until
        the case ends."""
        holder = subprocess.Popen(self.connector.stub_command(["--hold", name]), cwd=self.game,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(_let_go, holder)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        return holder

    def reset_game(self):
        """A fresh game directory and registry, and no server, for the next case."""
        for server in self.servers:
            server.stop()
        self.servers.clear()
        shutil.rmtree(self.game)
        self.connector.clear_registry()
        self.game = self.make_game_dir("game")

    # --- what it left ----------------------------------------------------------------------

    def reg_get(self, key, name, registry=None):
        return self.connector.reg_get(key, name, registry)

    def patch_state(self):
        """(PatchStatus, PatchInfo) texts, None for a missing value."""
        values = self.connector.reg_values(CONFIG_KEY, ("PatchStatus", "PatchInfo"))
        return tuple(values[name][1] if name in values else None
                     for name in ("PatchStatus", "PatchInfo"))

    def status(self):
        return self.patch_state()[0]

    def info(self):
        return self.patch_state()[1]

    def recorded_launches(self, game_dir=None, expected=0):
        """The words of each start of the stub game, once `expected` starts are recorded."""
        return [launch.words for launch in
                records.await_launches(game_dir or self.game, expected)]

    def game_file(self, name):
        return read_file(os.path.join(self.game, name))

    def assert_only_patch_files(self):
        self.assertLessEqual(set(os.listdir(self.game)), PATCH_NAMES | STUB_NAMES)

    def assert_same_file(self, expected, actual):
        self.assertTrue(os.path.isfile(actual), f"{actual} is missing")
        self.assertTrue(file_digest(expected) == file_digest(actual),
                        f"{actual} differs from {expected}")

    def assert_installed(self, patch, result, served_id=None):
        """A completed run: the file in place, the state recorded, the game started once."""
        self.assertEqual(result.returncode, EXIT_LAUNCHED, result.stderr)
        self.assert_same_file(patch, os.path.join(self.game, "Patch_D2.mpq"))
        self.assertFalse(os.path.exists(os.path.join(self.game, "_Downloading.mpq")))
        self.assertEqual(self.reg_get(CONFIG_KEY, "PatchStatus"), ("REG_SZ", "2"))
        if served_id is not None:
            self.assertEqual(self.reg_get(CONFIG_KEY, "PatchInfo"), ("REG_SZ", served_id))
        self.assertEqual(self.recorded_launches(expected=1), [["-local"]])


def _let_go(holder):
    if holder.stdin and not holder.stdin.closed:
        holder.stdin.close()
    try:
        holder.wait(timeout=30)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait(timeout=5)


def _finish(process, reader):
    if process.stdin:
        process.stdin.close()
    if process.poll() is None:
        process.kill()
    process.wait(timeout=5)
    reader.join(timeout=5)
    # Closing under a reader still blocked would wait for it for ever. It can be: under Wine a kill
    # early in the start may leave the pipe's other end held a while longer.
    if not reader.is_alive():
        process.stderr.close()


def _read_lines(process):
    for line in process.stderr:
        process.lines.put(line.decode(errors="replace").rstrip("\n"))
    process.lines.put(None)
