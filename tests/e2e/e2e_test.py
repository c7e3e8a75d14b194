#!/usr/bin/env python3
"""End-to-end tests: the real `tolvane` against the real `tolvane-patchd`.

Each run of this script moves itself into a private network namespace (its own loopback, its
own port 6110), so tests run side by side and never touch the machine's network. Every wait is
bounded and every process is killed at the end.

Run one case:  e2e_test.py Download.test_fresh_download
The programs come from the environment (see kit/env.py).
"""

import hashlib
import os
import queue
import shutil
import signal
import threading
import unittest

from kit import netns
from kit.case import MIB, ConnectorCase
from kit.connector import (CONFIG_KEY, EXIT_ANOTHER_INSTANCE, EXIT_LAUNCHED, EXIT_USAGE, GATEWAYS,
                           WOW_CONFIG_KEY, gateway_list_text)
from kit.waits import wait_until


class Download(ConnectorCase):
    def test_fresh_download(self):
        patch = self.make_patch(8 * MIB)
        server = self.serve(patch, "--id", "e2e-patch-1")
        result = self.run_connector()
        self.assert_installed(patch, result, served_id="e2e-patch-1")
        for key in (CONFIG_KEY, WOW_CONFIG_KEY):
            self.assertEqual(self.reg_get(key, GATEWAYS), ("REG_MULTI_SZ", gateway_list_text()))
        self.assertEqual(sum(server.sent_by_connection().values()), 8 * MIB)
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
        self.assertEqual(server.sent_by_connection(), {1: MIB, 2: 0})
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
                self.stop_server(server)
                # A fresh game and registry for the next case.
                shutil.rmtree(self.game)
                os.remove(self.registry)
                self.game = self.make_game_dir("game")

    def test_blocks_are_sized_to_the_connection(self):
        # Near clients get 1 MiB blocks; far ones a third of the file, so that their first
        # requests ask for all of it.
        size = 6 * MIB + 5
        patch = self.make_patch(size)
        near = self.serve(patch, "--id", "sized-1")
        self.assert_installed(patch, self.run_connector(), served_id="sized-1")
        # A loopback round trip is far below a millisecond, but a loaded machine can stretch the
        # one the server measures past it: the rule is checked against what it measured.
        (blocks,) = near.events("blocks")
        near_rtt = blocks["round_trip_us"]
        self.assertEqual(blocks["size"], MIB if near_rtt < 1000 else (size + 2) // 3, near_rtt)
        with netns.Link(rtt_ms=20) as link:
            far = self.serve(patch, "--id", "sized-2", bind=netns.FAR_ADDRESS,
                             namespace=link.far)
            os.remove(os.path.join(self.game, "Patch_D2.mpq"))
            result = self.run_connector(["-far"], host=netns.FAR_ADDRESS)
            self.assertEqual(result.returncode, EXIT_LAUNCHED, result.stderr)
            self.assertEqual([e["size"] for e in far.events("blocks")], [(size + 2) // 3])
            self.assertEqual(sum(far.sent_by_connection().values()), size)


class Interruptions(ConnectorCase):
    def test_cut_connection_resumes_without_resending(self):
        patch = self.make_patch(8 * MIB)
        server = self.serve(patch, "--cut-after", str(3 * MIB))
        result = self.run_connector()
        self.assert_installed(patch, result)
        self.assertEqual(server.resumes(), [3 * MIB])
        sent = server.sent_by_connection()
        self.assertEqual(len(sent), 2, server.log())
        self.assertEqual(sum(sent.values()), 8 * MIB, server.log())
        self.assertEqual(result.stdout.count("CONNECTING TO SERVER ..."), 2, result.stdout)

    def test_stalled_download_is_restarted_by_the_watchdog(self):
        patch = self.make_patch(4 * MIB)
        server = self.serve(patch, "--stall-after", str(MIB))
        self.assert_installed(patch, self.run_connector())
        self.assertEqual(server.resumes(), [MIB])
        self.assertEqual(sum(server.sent_by_connection().values()), 4 * MIB)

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


class VerifiedInstall(ConnectorCase):
    """A server's default identifier is the file's SHA-256, and the connector checks it."""

    def interrupted_download(self, patch, *server_options):
        """Runs the connector until it holds the first MiB, then interrupts it as Ctrl-C does."""
        server = self.serve(patch, "--stall-after", str(MIB), "--cut-connections", "1",
                            *server_options)
        first = self.start()
        partial = os.path.join(self.game, "_Downloading.mpq")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) == MIB, 20,
                   "the first MiB on disk")
        first.send_signal(signal.SIGINT)
        first.communicate(timeout=10)
        return server, partial

    @staticmethod
    def damage(path, offset):
        with open(path, "r+b") as file:
            file.seek(offset)
            byte = file.read(1)
            file.seek(offset)
            file.write(bytes([byte[0] ^ 0x01]))

    def test_damaged_resume_is_downloaded_afresh(self):
        patch = self.make_patch(3 * MIB)
        server, partial = self.interrupted_download(patch)
        self.damage(partial, 1000)
        result = self.run_connector()
        self.assert_installed(patch, result, served_id=hashlib.sha256(
            open(patch, "rb").read()).hexdigest())
        # The damaged file is resumed, found wrong once complete, and fetched again from nothing.
        self.assertEqual(server.resumes(), [MIB, 0])

    def test_other_identifiers_install_as_they_come(self):
        patch = self.make_patch(2 * MIB)
        server, partial = self.interrupted_download(patch, "--id", "e2e-plain-name")
        self.damage(partial, 1000)
        with open(partial, "rb") as file:
            kept = file.read()
        self.assertEqual(self.run_connector().returncode, EXIT_LAUNCHED)
        with open(patch, "rb") as file:
            expected = kept + file.read()[MIB:]
        with open(os.path.join(self.game, "Patch_D2.mpq"), "rb") as file:
            self.assertTrue(file.read() == expected)
        self.assertEqual(server.resumes(), [MIB])

    def test_a_file_that_is_not_its_announced_hash_is_not_installed(self):
        old = os.path.join(self.game, "Patch_D2.mpq")
        with open(old, "wb") as file:
            file.write(b"the old patch")
        patch = self.make_patch(MIB)
        server = self.serve(patch, "--id", hashlib.sha256(b"another file").hexdigest())
        connector = self.start()
        # One download and one fresh retry, then the connector settles in its failed state,
        # waiting for the player: no endless loop.
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line.decode().rstrip("\n"))
                                                  for line in connector.stdout], daemon=True)
        reader.start()
        self.addCleanup(reader.join, 10)
        shown = []
        while "UPDATE FAILED" not in shown:
            try:
                shown.append(lines.get(timeout=30))
            except queue.Empty:
                self.fail(f"the connector never showed UPDATE FAILED: {shown}\n{server.log()}")
        self.assertEqual(list(server.sent_by_connection().values()), [MIB, MIB], server.log())
        self.assertIsNone(connector.poll(), "the connector ended by itself")
        connector.terminate()
        err = connector.stderr.read()
        connector.wait(timeout=10)
        reader.join(timeout=10)
        self.assertEqual(connector.returncode, 128 + signal.SIGTERM, err.decode())
        while not lines.empty():
            shown.append(lines.get())
        self.assertEqual(server.connections(), 2, server.log())
        statuses = [line for line in shown if line.isupper()]
        self.assertEqual(statuses, ["CONNECTING TO SERVER ...", "DOWNLOADING UPDATE ..."] * 2
                         + ["UPDATE FAILED"])
        with open(old, "rb") as file:
            self.assertEqual(file.read(), b"the old patch")
        self.assertEqual(sorted(os.listdir(self.game)), ["Patch_D2.mpq", "game.exe"])
        self.assertNotEqual(self.reg_get(CONFIG_KEY, "PatchStatus"), ("REG_SZ", "2"))
        self.assertEqual(self.recorded_launches(), [])


class StartUp(ConnectorCase):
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
        # The first never ends: a second that waited for its lock would not end either.
        second = self.run_connector(game_dir=other_game, registry=other_registry)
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
    netns.enter_private_network()
    unittest.main(verbosity=2)
