#!/usr/bin/env python3
"""End-to-end tests: the real `tolvane` against the real `tolvane-patchd`.

Each run of this script moves itself into a private network namespace (its own loopback, its
own port 6110), so tests run side by side and never touch the machine's network. Every wait is
bounded and every process is killed at the end.

Run one case:  e2e_test.py Download.test_fresh_download
The programs come from the environment: TOLVANE_BIN, TOLVANE_PATCHD, TOLVANE_REG,
TOLVANE_STUB_GAME, and TOLVANE_DEFAULT_HOST (the configured default patch host).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

NETNS_MARK = "TOLVANE_E2E_NETNS"


def enter_private_network():
    if os.environ.get(NETNS_MARK) != "1":
        env = dict(os.environ, **{NETNS_MARK: "1"})
        try:
            os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)
        except OSError as error:
            sys.exit(f"e2e: cannot start unshare: {error}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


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


class Server:
    """tolvane-patchd on 127.0.0.1:6110 with its connection log."""

    def __init__(self, workdir, patch, *options):
        self.log_path = os.path.join(workdir, "patchd.log")
        ready = os.path.join(workdir, "patchd.ready")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [PATCHD, "--file", patch, "--bind", "127.0.0.1", "--port", "6110", "--verbose",
                 "--ready-file", ready, *options],
                stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0
                   or self.process.poll() is not None, 10, "the patch server")
        if self.process.poll() is not None:
            raise AssertionError("patch server did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)

    def content_bytes_by_connection(self):
        """Content bytes each connection was sent, from the last count logged for it."""
        sent = {}
        for match in re.finditer(r"#(\d+) \S+: .*?(\d+) content bytes", self.log()):
            sent[int(match.group(1))] = int(match.group(2))
        return sent

    def resumes(self):
        return [int(offset) for offset in re.findall(r"resume from (\d+)", self.log())]


class Connector(unittest.TestCase):
    """A game directory with the stub game, a private registry and a private lock directory."""

    def setUp(self):
        for name, path in (("TOLVANE_BIN", BIN), ("TOLVANE_PATCHD", PATCHD),
                           ("TOLVANE_REG", REG), ("TOLVANE_STUB_GAME", STUB)):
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

    def serve(self, patch, *options):
        server = Server(self.root, patch, *options)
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
        """The words of each start of the stub game, once `expected` have been recorded."""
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


class Download(Connector):
    def test_fresh_download(self):
        patch = self.make_patch(8 * MIB)
        server = self.serve(patch, "--id", "e2e-patch-1")
        result = self.run_connector()
        self.assert_installed(patch, result, served_id="e2e-patch-1")
        for key in (CONFIG_KEY, WOW_CONFIG_KEY):
            self.assertEqual(self.reg_get(key, GATEWAYS), ("REG_MULTI_SZ", gateway_list_text()))
        self.assertEqual(sum(server.content_bytes_by_connection().values()), 8 * MIB)
        self.assertFalse(os.path.exists(os.path.join(self.game, "Patch_D2.mpq.bak")))
        # Not a terminal: the status words one line each, in order, and the final progress.
        lines = result.stdout.splitlines()
        statuses = [line for line in lines if line.isupper() or line.endswith("...")]
        self.assertEqual(statuses, ["CONNECTING TO SERVER ...", "DOWNLOADING UPDATE ...",
                                    "UPDATE COMPLETED"])
        self.assertRegex(lines[-1], r"^100 % of 8 MB ")

    def test_existing_patch_becomes_the_backup(self):
        old = os.path.join(self.game, "Patch_D2.mpq")
        with open(old, "wb") as file:
            file.write(b"the old patch")
        patch = self.make_patch(MIB)
        self.serve(patch)
        self.assert_installed(patch, self.run_connector())
        with open(os.path.join(self.game, "Patch_D2.mpq.bak"), "rb") as backup:
            self.assertEqual(backup.read(), b"the old patch")

    def test_current_patch_starts_the_game_at_once(self):
        patch = self.make_patch(MIB)
        server = self.serve(patch, "--id", "current")
        self.assert_installed(patch, self.run_connector())
        os.remove(os.path.join(self.game, "game-record.txt"))

        again = self.run_connector()
        self.assertEqual(again.returncode, EXIT_LAUNCHED, again.stderr)
        self.assertEqual(self.recorded_launches(expected=1), [["-local"]])
        self.assert_same_file(patch, os.path.join(self.game, "Patch_D2.mpq"))
        self.assertFalse(os.path.exists(os.path.join(self.game, "Patch_D2.mpq.bak")))
        wait_until(lambda: len(server.content_bytes_by_connection()) == 2, 5,
                   "the second connection's log")
        self.assertEqual(server.content_bytes_by_connection()[2], 0)
        self.assertNotIn("DOWNLOADING", again.stdout)

    def test_block_sizes_and_write_patterns(self):
        cases = [
            ("1-byte blocks", 64 * 1024, ["--block-size", "1"]),
            ("1 MiB blocks", 4 * MIB + 123, ["--block-size", str(MIB)]),
            ("split writes", MIB + 1, ["--split-writes", "--block-size", "16384"]),
            ("merged writes", 2 * MIB, ["--merge-writes", "--block-size", "4096"]),
        ]
        for name, size, options in cases:
            with self.subTest(name):
                patch = self.make_patch(size)
                server = self.serve(patch, *options)
                self.assert_installed(patch, self.run_connector())
                server.stop()
                self.servers.remove(server)
                # A fresh game and registry for the next case.
                shutil.rmtree(self.game)
                os.remove(self.registry)
                self.game = self.make_game_dir("game")


class Interruptions(Connector):
    def test_cut_connection_resumes_without_resending(self):
        patch = self.make_patch(8 * MIB)
        server = self.serve(patch, "--cut-after", str(3 * MIB))
        result = self.run_connector()
        self.assert_installed(patch, result)
        self.assertEqual(server.resumes(), [3 * MIB])
        sent = server.content_bytes_by_connection()
        self.assertEqual(len(sent), 2, server.log())
        self.assertEqual(sum(sent.values()), 8 * MIB, server.log())
        self.assertEqual(result.stdout.count("CONNECTING TO SERVER ..."), 2, result.stdout)

    def test_stalled_download_is_restarted_by_the_watchdog(self):
        patch = self.make_patch(4 * MIB)
        server = self.serve(patch, "--stall-after", str(MIB))
        self.assert_installed(patch, self.run_connector())
        self.assertEqual(server.resumes(), [MIB])
        self.assertEqual(sum(server.content_bytes_by_connection().values()), 4 * MIB)

    def test_interrupt_keeps_the_partial_download_for_the_next_start(self):
        patch = self.make_patch(2 * MIB)
        server = self.serve(patch, "--stall-after", str(MIB), "--cut-connections", "1")
        first = self.start()
        partial = os.path.join(self.game, "_Downloading.mpq")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) == MIB, 20,
                   "the first MiB on disk")
        first.send_signal(signal.SIGINT)
        out, err = first.communicate(timeout=10)
        self.assertEqual(first.returncode, 128 + signal.SIGINT, err.decode())
        self.assertEqual(os.path.getsize(partial), MIB)
        self.assertEqual(self.reg_get(CONFIG_KEY, "PatchStatus"), ("REG_SZ", "1"))
        self.assertEqual(self.recorded_launches(), [])

        self.assert_installed(patch, self.run_connector())
        self.assertEqual(server.resumes(), [MIB])


class StartUp(Connector):
    def test_without_game_shows_usage_and_touches_nothing(self):
        os.remove(os.path.join(self.game, "game.exe"))
        result = self.run_connector()
        self.assertEqual(result.returncode, EXIT_USAGE)
        self.assertEqual(result.stderr.splitlines()[1:4], [
            "Usage:", "Copy this file to the Diablo II installation directory",
            "Launch the game every time with this connector"])
        self.assertFalse(os.path.exists(self.registry))
        self.assertEqual(os.listdir(self.game), [])

    def test_second_instance_exits_at_once_without_a_trace(self):
        patch = self.make_patch(MIB)
        # The first instance holds the lock on a download that never moves.
        self.serve(patch, "--stall-after", "0", "--cut-connections", "1000")
        first = self.start()
        wait_until(lambda: os.path.exists(self.registry), 20, "the first instance's start")

        other_game = self.make_game_dir("other")
        other_registry = os.path.join(self.root, "other.sqlite3")
        began = time.monotonic()
        second = self.run_connector(game_dir=other_game, registry=other_registry)
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(second.returncode, EXIT_ANOTHER_INSTANCE)
        self.assertEqual((second.stdout, second.stderr), ("", ""))
        self.assertFalse(os.path.exists(other_registry))
        self.assertEqual(os.listdir(other_game), ["game.exe"])
        self.assertIsNone(first.poll(), "the first instance ended")

    def test_arguments_reach_the_game_exactly(self):
        patch = self.make_patch(64 * 1024)
        self.serve(patch)
        self.assert_installed(patch, self.run_connector())  # later runs find the patch current
        for words in (["-local", "-a"], ["-skiptobnet", "two words", 'say "hi"', "back\\slash\\"],
                      []):
            with self.subTest(words=words):
                os.remove(os.path.join(self.game, "game-record.txt"))
                result = self.run_connector(words)
                self.assertEqual(result.returncode, EXIT_LAUNCHED, result.stderr)
                self.assertEqual(self.recorded_launches(expected=1), [words])


if __name__ == "__main__":
    enter_private_network()
    unittest.main(verbosity=2)
