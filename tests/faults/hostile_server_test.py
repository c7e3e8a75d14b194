#!/usr/bin/env python3
"""The connector against a patch server that lies, floods or talks out of turn.

For every server: the connector's peak memory stays bounded, it creates no file but the three
patch names, and Patch_D2.mpq is either the old file or exactly the announced content. Runs that
would wait for ever on such a server are killed after a few seconds.

Each run of this script moves itself into a private network namespace. Run one case:
  hostile_server_test.py HostileServer.test_floods
"""

import hashlib
import os
import unittest

from kit.case import MIB, STOP_AT_STEPS, ConnectorCase, file_digest
from kit.connector import enter_namespaces
from kit.servers import ScriptedServer
from kit.waits import wait_until

OLD_PATCH = b"the old patch"
ID = "hostile-1"
# Far below the 100 MiB of the floods, for either build: one arrival is at most 1 MiB, and under
# Wine the exe's own resident size (~25 MiB in a normal run) counts the Windows libraries too.
MEMORY_LIMIT_KIB = 64 * 1024


def digest(data, repeat=1):
    hasher = hashlib.sha256()
    for _ in range(repeat):
        hasher.update(data)
    return hasher.hexdigest()


def announce_then(*steps):
    """A script: "HASH-" with the identifier, then each step in turn."""
    def script(peer):
        peer.send(b"HASH-" + ID.encode())
        for step in steps:
            step(peer)
    return script


def request(peer):
    peer.request()


def send(data):
    """Sends one message and waits until the connector has taken it: an arrival of its own."""
    def step(peer):
        peer.send(data)
        peer.taken()
    return step


def stream(content, repeat=1):
    return lambda peer: peer.stream(content, repeat)


def hold(peer):
    peer.hold()


class HostileServer(ConnectorCase):
    def setUp(self):
        super().setUp()
        self.server = None
        self.addCleanup(self.stop_scripted)
        self.put_old_patch()

    def put_old_patch(self):
        with open(os.path.join(self.game, "Patch_D2.mpq"), "wb") as old:
            old.write(OLD_PATCH)

    def stop_scripted(self):
        if self.server:
            self.server.stop()
            self.server = None

    def reset(self):
        self.stop_scripted()
        self.reset_game()
        self.put_old_patch()

    def serve_scripts(self, *scripts, honest=None):
        """The scripted server; with `honest` content, later connections reach tolvane-patchd."""
        relay = None
        if honest is not None:
            path = os.path.join(self.root, "honest.bin")
            with open(path, "wb") as file:
                file.write(honest)
            self.serve(path, "--id", ID, port=6111)
            relay = 6111
        self.server = ScriptedServer(scripts, relay_port=relay)

    def assert_scripts_ran(self):
        """Every script played its whole part: a run that never reached a message tests
        nothing."""
        wait_until(self.server.ended, 10, "the scripts' ends")
        self.assertEqual(self.server.errors, [])
        self.assertEqual(self.server.finished, len(self.server.scripts), "a script never ran")

    def check_run(self, seconds, announced_digest):
        """Runs the connector; checks its memory, the names it made, the installed file and that
        the scripts ran. Returns its exit status, None when it had to be killed."""
        status, peak_kib = self.run_watched(seconds)
        self.assert_scripts_ran()
        print(f"peak resident size {peak_kib} KiB ", end="", flush=True)
        self.assertLess(peak_kib, MEMORY_LIMIT_KIB)
        self.assert_only_patch_files()
        installed = file_digest(os.path.join(self.game, "Patch_D2.mpq"))
        self.assertIn(installed, (digest(OLD_PATCH), announced_digest),
                      "Patch_D2.mpq is neither the old file nor the announced one")
        if installed != digest(OLD_PATCH):
            self.assertEqual(self.game_file("Patch_D2.mpq.bak"), OLD_PATCH)
            self.assertEqual(self.status(), "2")
        return status

    def test_sizes_out_of_range_or_malformed_install_nothing(self):
        malformed = [b"SIZE--5", b"SIZE-12ab", b"SIZE-" + b"9" * 40, b"SIZE- 100", b"SIZE-",
                     b"SIZE-2147483648"]
        self.serve_scripts(announce_then(request, *[send(m) for m in malformed],
                                         send(os.urandom(4096)), send(b"DONE-"), hold))
        self.assertIsNone(self.check_run(3, None), "the connector ended")
        self.assertNotIn("_Downloading.mpq", os.listdir(self.game))
        self.assertNotEqual(self.status(), "1")
        self.assertEqual(self.recorded_launches(), [])

    def test_largest_size_with_little_content_is_kept_as_a_partial_download(self):
        content = os.urandom(65536)
        self.serve_scripts(announce_then(request, send(b"SIZE-2147483647"), request,
                                         send(content), send(b"DONE-"), hold))
        self.assertIsNone(self.check_run(3, None), "the connector ended")
        self.assertEqual(self.game_file("_Downloading.mpq"), content)
        self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
        self.assertEqual(self.status(), "1")

    def test_size_zero_installs_the_empty_file_it_announces(self):
        # With the size the connector has every byte: it asks for nothing more and leaves.
        self.serve_scripts(announce_then(request, send(b"SIZE-0"), hold))
        self.assertEqual(self.check_run(10, digest(b"")), 0)
        self.assertEqual(self.game_file("Patch_D2.mpq"), b"")

    def test_content_or_completion_out_of_turn_is_ignored(self):
        content = os.urandom(300 * 1024)
        size = b"SIZE-%d" % len(content)
        cases = {
            "content before the size": announce_then(
                request, send(os.urandom(4096)), send(size), request, stream(content)),
            "DONE- before the size": announce_then(
                request, send(b"DONE-"), send(size), request, stream(content)),
            # Nothing received yet: the short file is kept and resumed on the next connection,
            # which reaches the honest server.
            "DONE- before any content": announce_then(
                request, send(size), request, send(b"DONE-"), hold),
        }
        for name, script in cases.items():
            with self.subTest(name):
                self.reset()
                self.serve_scripts(script, honest=content)
                self.assertEqual(self.check_run(20, digest(content)), 0)
                self.assertEqual(self.game_file("Patch_D2.mpq"), content)

    def test_floods(self):
        block = os.urandom(MIB)
        with self.subTest("100 MiB announced, sent without waiting"):
            self.serve_scripts(announce_then(request, send(b"SIZE-%d" % (100 * MIB)), request,
                                             stream(block, repeat=100)))
            self.assertEqual(self.check_run(120, digest(block, 100)), 0)

        with self.subTest("100 MiB behind a 1 MiB size"):
            self.reset()
            # The connector takes its MiB and leaves with it; the overrun is dropped.
            self.serve_scripts(announce_then(request, send(b"SIZE-%d" % MIB), request,
                                             stream(block, repeat=100)))
            self.assertEqual(self.check_run(30, digest(block)), 0)

    def test_an_announcement_cut_before_its_size_leaves_the_installed_state(self):
        """The player leaves after a reconnection's announcement and before the size: the stored
        identifier must still be the installed one, so that the next start fetches the new."""
        old, new = os.urandom(64 * 1024), os.urandom(96 * 1024)
        old_path = os.path.join(self.root, "old.bin")
        with open(old_path, "wb") as file:
            file.write(old)
        installer = self.serve(old_path, "--id", "p0")
        self.assertEqual(self.run_connector().returncode, 0)
        self.stop_server(installer)
        self.assertEqual(self.patch_state(), ("2", "p0"))

        def announce_and_cut(peer):
            peer.send(b"HASH-p1")
            peer.request()  # the size request, never answered

        def announce_and_hold(peer):
            peer.send(b"HASH-p1")
            peer.hold()

        new_path = os.path.join(self.root, "new.bin")
        with open(new_path, "wb") as file:
            file.write(new)
        self.serve(new_path, "--id", "p1", port=6111)
        self.server = ScriptedServer([announce_and_cut, announce_and_hold], relay_port=6111)
        process = self.launch(STOP_AT_STEPS)
        for connection in range(2):
            self.assertEqual(self.next_disk_step(process), "stored identifier kept")
            self.assertEqual(self.patch_state(), ("2", "p0"), f"announcement {connection + 1}")
            self.continue_process(process)
        process.kill()
        process.wait(timeout=10)

        result = self.run_connector()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.game_file("Patch_D2.mpq"), new)
        self.assertEqual(self.game_file("Patch_D2.mpq.bak"), OLD_PATCH)  # the first backup
        self.assertEqual(self.patch_state(), ("2", "p1"))
        self.assert_scripts_ran()

    def test_huge_identifier(self):
        # 32 KiB of identifier in the first arrival (one send, taken whole), then the rest of a
        # mebibyte in arrivals of their own before the size: what the first holds is the
        # identifier, the rest is dropped.
        identifier = b"x" * (32 * 1024)
        content = os.urandom(200 * 1024)

        def script(peer):
            peer.send(b"HASH-" + identifier)
            peer.taken()
            peer.request()
            for _ in range(31):
                send(identifier)(peer)
            send(b"SIZE-%d" % len(content))(peer)
            peer.request()
            peer.stream(content)

        self.serve_scripts(script)
        self.assertEqual(self.check_run(20, digest(content)), 0)
        self.assertEqual(self.info(), identifier.decode())


if __name__ == "__main__":
    enter_namespaces()
    unittest.main(verbosity=2)
