"""What the fault tests share: a scripted patch server, a memory watch, and runs of the connector
that are bounded in time and can be stopped at the steps of its install.

The cases run against either build. By default the Linux connector (TOLVANE_BIN, with its own
registry store); with TOLVANE_EXE, tolvane.exe under Wine, inside scripts/wine-session (its prefix,
persistent wineserver and network namespace), with TOLVANE_STUB_GAME the Windows stub game and
the registry read through `reg query`. Without TOLVANE_PATCHD the Wine runs use the linux-debug
build's test patch server, built when missing."""

import hashlib
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXE = os.environ.get("TOLVANE_EXE", "")


if EXE and not os.environ.get("TOLVANE_PATCHD"):
    sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "wine"))
    import wine_exe_test  # noqa: E402

    session = types.SimpleNamespace(args=types.SimpleNamespace(patchd=None, source=SOURCE_ROOT))
    os.environ["TOLVANE_PATCHD"] = wine_exe_test.find_patchd(session)

sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import BIN, CONFIG_KEY, Connector, PeakMemory, wait_until  # noqa: E402

enter_private_network = harness.enter_private_network

# The only names the connector may create in the game directory (besides the stub's record).
PATCH_NAMES = {"_Downloading.mpq", "Patch_D2.mpq", "Patch_D2.mpq.bak"}
STUB_NAMES = {"game.exe", "game-record.txt"}
MIB = 1024 * 1024
STOP_AT_STEPS = {"TOLVANE_TEST_STOP_AT_DISK_STEPS": "1"}
MOUNTS_MARK = "TOLVANE_FAULTS_PRIVATE_MOUNTS"


class LinuxBuild:
    """The Linux connector: a private registry store per case; a stop at a step is a SIGSTOP."""

    name = "linux"

    def programs(self, case):
        return Connector.required_programs(case)

    def command(self, args):
        return [BIN, *args]

    def environment(self, case, game_dir):
        return case.environment(game_dir, case.registry, False)

    def reg_get(self, case, key, name):
        return harness.reg_get(case.registry, key, name)

    def reg_values(self, case, key):
        values = {}
        for name in ("PatchStatus", "PatchInfo"):
            value = self.reg_get(case, key, name)
            if value is not None:
                values[name] = value
        return values

    def clear_registry(self, case):
        for name in os.listdir(case.root):  # the store and its journal
            if name.startswith(os.path.basename(case.registry)):
                os.remove(os.path.join(case.root, name))

    def wait_stopped(self, process):
        wait_until(lambda: stopped(process) or process.poll() is not None, 10,
                   "the connector to stop at its step")

    def continue_process(self, process):
        os.kill(process.pid, signal.SIGCONT)

    def local_path(self, path):
        return path

    def reach_through_drive(self, case, path):
        return path  # the mount point is the drive the player is told of

    def recorded_launches(self, game_dir, expected):
        return harness.await_launches(game_dir, expected)


class WineBuild:
    """tolvane.exe under Wine: the prefix's registry (cleared between cases, read with reg.exe);
    at a step the program waits for a line on its standard input."""

    name = "wine"
    wine_run = os.path.join(SOURCE_ROOT, "scripts", "wine-run")

    def programs(self, case):
        return (("TOLVANE_EXE", EXE), ("TOLVANE_PATCHD", harness.PATCHD),
                ("TOLVANE_STUB_GAME", harness.STUB))

    def command(self, args):
        return [self.wine_run, EXE, *args]

    def environment(self, case, game_dir):
        env = dict(os.environ)
        for name in ("TOLVANE_PATCH_HOST", "TOLVANE_STUB_RECORD", "TOLVANE_TEST_STATE"):
            env.pop(name, None)
        return env

    def reg(self, *args):
        with tempfile.TemporaryFile() as out:
            result = subprocess.run([self.wine_run, "reg", *args], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.DEVNULL, timeout=60)
            out.seek(0)
            return result.returncode, out.read().decode("utf-8", "replace")

    def reg_get(self, case, key, name):
        return self.reg_values(case, key).get(name)

    def reg_values(self, case, key):
        """{name: (type, text)} of a key's values, as `reg query` shows them."""
        status, text = self.reg("query", "HKCU\\" + key)
        values = {}
        for line in text.splitlines() if status == 0 else []:
            parts = re.split(r" {4}", line.strip(), maxsplit=2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return values

    def clear_registry(self, case):
        self.reg("delete", r"HKCU\Software\Battle.net", "/f")

    def wait_stopped(self, process):
        pass  # the step was complete before its line was written

    def continue_process(self, process):
        process.stdin.write(b"\n")
        process.stdin.flush()

    def local_path(self, path):
        return "Z:" + path.replace("/", "\\")

    def reach_through_drive(self, case, path):
        """Gives `path` a drive letter of its own; programs started in it see it as that drive.
        Returns the drive's name ("D:\\")."""
        dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        letter = next(letter for letter in "defghijklmnopqrstuvwxy"
                      if not os.path.lexists(os.path.join(dosdevices, letter + ":")))
        drive = os.path.join(dosdevices, letter + ":")
        os.symlink(path, drive)
        case.addCleanup(os.remove, drive)
        return letter.upper() + ":\\"

    # Quiet: a Wine service started on the way would hold the case's pipes open.
    QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "timeout": 60}

    def _start_server(self):
        """A persistent, warm wineserver, as the session starts it."""
        subprocess.run(["wineserver", "-p"], **self.QUIET)
        subprocess.run([self.wine_run, "cmd", "/c", "exit"], **self.QUIET)

    def _stop_server(self):
        subprocess.run(["wineserver", "-k"], **self.QUIET)
        subprocess.run(["wineserver", "-w"], **self.QUIET)

    def enter_private_mounts(self):
        """Runs this script again in a mount namespace of its own, with a wineserver of its own
        there (the server opens and renames the program's files, so it must see the same mounts).
        The session's persistent server is stopped meanwhile and started again after. The
        network namespace stays the session's: the wineserver makes the program's sockets there."""
        if os.environ.get(MOUNTS_MARK) == "1":
            self._start_server()
            return
        self._stop_server()
        status = subprocess.run(["unshare", "-m", "--", sys.executable, *sys.argv],
                                env=dict(os.environ, **{MOUNTS_MARK: "1"})).returncode
        self._stop_server()
        self._start_server()
        sys.exit(status)

    def recorded_launches(self, game_dir, expected):
        """The arguments of each start of the Windows stub, from its record."""
        path = os.path.join(game_dir, "game-record.txt")
        deadline = time.monotonic() + 15
        while True:
            text = ""
            if os.path.exists(path):
                with open(path, "rb") as record:
                    text = record.read().decode("latin-1")
            launches = [[line.split(" ", 1)[1] for line in block.splitlines()
                         if re.match(r"argv[1-9]\d* ", line)]
                        for block in text.split("end\n")[:-1]]
            if len(launches) >= expected or time.monotonic() >= deadline:
                return launches
            time.sleep(0.05)


BUILD = WineBuild() if EXE else LinuxBuild()


def enter_namespaces(private_mounts=False):
    """A private network namespace for the case (under Wine the session's), and a private mount
    namespace when asked."""
    if EXE:
        if private_mounts:
            BUILD.enter_private_mounts()
    else:
        enter_private_network(private_mounts)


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


class ScriptedServer(harness.ThreadedServer):
    """127.0.0.1:6110 speaking plain-text control messages, which the connector accepts.

    Connection n runs scripts[n](peer); once the scripts are used up, a connection is relayed to
    the honest server on relay_port, or held open in silence when there is none.
    """

    def __init__(self, scripts, relay_port=None):
        self.scripts = list(scripts)
        self.relay_port = relay_port
        self.errors = []
        super().__init__()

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

    def required_programs(self):
        return BUILD.programs(self)

    def setUp(self):
        super().setUp()
        if EXE:
            BUILD.clear_registry(self)
            self.addCleanup(BUILD.clear_registry, self)

    def launch(self, extra_env=None, game_dir=None):
        game_dir = game_dir or self.game
        env = BUILD.environment(self, game_dir)
        env.update(extra_env or {})
        process = subprocess.Popen(BUILD.command(["-local"]), cwd=game_dir, env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
        process.lines = queue.Queue()
        reader = threading.Thread(target=_read_lines, args=(process,), daemon=True)
        reader.start()
        self.addCleanup(_finish, process, reader)
        return process

    def start(self, args=("-local",), game_dir=None, registry=None):
        game_dir = game_dir or self.game
        process = subprocess.Popen(BUILD.command(list(args)), cwd=game_dir,
                                   env=BUILD.environment(self, game_dir),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.processes.append(process)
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

    def reset_game(self):
        """A fresh game directory and registry, and no server, for the next case."""
        for server in self.servers:
            server.stop()
        self.servers.clear()
        shutil.rmtree(self.game)
        BUILD.clear_registry(self)
        self.game = self.make_game_dir("game")

    def reg_get(self, key, name, registry=None):
        return BUILD.reg_get(self, key, name)

    def recorded_launches(self, game_dir=None, expected=0):
        return BUILD.recorded_launches(game_dir or self.game, expected)

    def patch_state(self):
        """(PatchStatus, PatchInfo) texts, None for a missing value."""
        values = BUILD.reg_values(self, CONFIG_KEY)
        return tuple(values[name][1] if name in values else None
                     for name in ("PatchStatus", "PatchInfo"))

    def status(self):
        return self.patch_state()[0]

    def info(self):
        return self.patch_state()[1]

    def game_file(self, name):
        return read_file(os.path.join(self.game, name))

    def assert_only_patch_files(self):
        self.assertLessEqual(set(os.listdir(self.game)), PATCH_NAMES | STUB_NAMES)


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
            BUILD.wait_stopped(process)
            return line[len("tolvane: disk step: "):]


def continue_process(process):
    BUILD.continue_process(process)


def message_box(process, timeout=60):
    """The lines of the connector's next message box, answered with OK: on the Linux build from
    its standard error, under Wine read from the box itself (TOLVANE_PROBE, tests/wine/probe.cpp)."""
    if EXE:
        with tempfile.TemporaryFile() as out:
            subprocess.run([WineBuild.wine_run, os.environ["TOLVANE_PROBE"], "box", "Tolvane",
                            str(timeout * 1000), "ok"], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=timeout + 30)
            out.seek(0)
            facts = out.read().decode("utf-8", "replace").splitlines()
        texts = [line[len("text "):] for line in facts if line.startswith("text ")]
        if not texts:
            raise AssertionError("no message box")
        return texts[0].split("\\r\\n")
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


def hold_file(case, name):
    """A running game (the stub with --hold) that holds `name` in the game directory until the
    case ends."""
    command = [harness.STUB, "--hold", name]
    if EXE:
        command.insert(0, WineBuild.wine_run)
    holder = subprocess.Popen(command, cwd=case.game, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    case.addCleanup(let_go, holder)
    case.assertEqual(holder.stdout.readline().strip(), b"held")
    return holder


def let_go(holder):
    if holder.stdin and not holder.stdin.closed:
        holder.stdin.close()
    try:
        holder.wait(timeout=30)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait(timeout=5)
