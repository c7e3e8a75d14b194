#!/usr/bin/env python3
"""Crash consistency: the connector is killed (SIGKILL) during a download and after each step of
its install, then started again. Whatever the moment, the next start ends with the new
Patch_D2.mpq, Patch_D2.mpq.bak holds the original patch, and the registry agrees with the files
at every point (PatchStatus "2" only beside the patch it names).

The install steps are reached through the connector's test hook TOLVANE_TEST_STOP_AT_DISK_STEPS,
which stops it after each step. Against tolvane.exe under Wine (TOLVANE_EXE, see kit/connector.py)
a short run tries the install steps from two starting states, a long one from all of them. TOLVANE_FAULTS_LONG=1 tries more kill points (every step of every
starting state, a second kill during each recovery, many kills during the download);
TOLVANE_FAULTS_SEED=<n> repeats a run's random choices.

Each run of this script moves itself into a private network namespace. Run one case:
  crash_test.py Crash.test_kill_after_each_install_step
"""

import os
import random
import signal
import time
import unittest

from kit import env
from kit.case import MIB, STOP_AT_STEPS, ConnectorCase
from kit.connector import enter_namespaces
from kit.waits import wait_until

LONG = os.environ.get("TOLVANE_FAULTS_LONG") == "1"
SEED = int(os.environ.get("TOLVANE_FAULTS_SEED", str(int(time.time()))))
ORIGINAL = b"the original patch " * 100
FIRST_BACKUP = b"a backup from long ago"
NEW_ID, OLD_ID = "new-patch", "old-patch"


class Crash(ConnectorCase):
    kill_points = 0

    @classmethod
    def tearDownClass(cls):
        print(f"\n{cls.kill_points} kill points, seed {SEED}", flush=True)

    def setUp(self):
        super().setUp()
        self.random = random.Random(SEED)
        self.new = os.urandom(256 * 1024)
        self.new_path = os.path.join(self.root, "new.bin")
        with open(self.new_path, "wb") as file:
            file.write(self.new)

    # --- Starting states -------------------------------------------------------------------

    def prepare(self, state):
        """The game directory as an earlier life left it; returns (old patch, backup) bytes."""
        path = lambda name: os.path.join(self.game, name)  # noqa: E731
        if state == "no patch":
            return None, None
        if state == "original patch":
            self.write(path("Patch_D2.mpq"), ORIGINAL)
            return ORIGINAL, None
        if state == "original patch and a backup":
            self.write(path("Patch_D2.mpq"), ORIGINAL)
            self.write(path("Patch_D2.mpq.bak"), FIRST_BACKUP)
            return ORIGINAL, FIRST_BACKUP
        # An earlier patch installed, or begun, by the connector itself.
        old = os.urandom(200 * 1024)
        old_path = os.path.join(self.root, "old.bin")
        self.write(old_path, old)
        if state == "older patch installed":
            server = self.serve(old_path, "--id", OLD_ID)
            self.assertEqual(self.run_connector().returncode, 0)
            os.remove(path("game-record.txt"))
        else:  # "older patch begun"
            server = self.serve(old_path, "--id", OLD_ID, "--stall-after", str(64 * 1024),
                                "--cut-connections", "1")
            process = self.launch()
            wait_until(lambda: (self.game_file("_Downloading.mpq") or b"") == old[:64 * 1024],
                       20, "the first bytes of the older patch", interval=0.005)
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=10)
            old = None
        self.stop_server(server)
        self.assertEqual(self.status(), "2" if old else "1")
        return old, None

    def write(self, path, data):
        with open(path, "wb") as file:
            file.write(data)

    # --- Checks ----------------------------------------------------------------------------

    def assert_consistent(self, old, backup, where):
        """What a kill may leave: never a partial patch, never a lost backup, and a registry
        that describes the files."""
        with self.subTest(where):
            self.assert_only_patch_files()
            patch = self.game_file("Patch_D2.mpq")
            self.assertIn(patch, (None, old, self.new), "Patch_D2.mpq is a partial file")
            self.assert_backup(old, backup)
            status, info = self.patch_state()
            if status == "2":
                self.assertEqual(patch, self.new if info == NEW_ID else old,
                                 f"PatchStatus 2 with PatchInfo {info!r} beside another file")
            partial = self.game_file("_Downloading.mpq")
            if status == "1" and info == NEW_ID and partial is not None:
                self.assertTrue(self.new.startswith(partial),
                                "the download is not the start of the patch it is recorded as")

    def assert_backup(self, old, backup):
        kept = self.game_file("Patch_D2.mpq.bak")
        if backup is not None:
            self.assertEqual(kept, backup, "the first backup was overwritten")
        elif old is not None:
            self.assertIn(kept, (None, old), "the backup is not the original patch")
        else:
            # No original: a kill between the install and "2" re-downloads, and the patch then
            # in place becomes the first backup.
            self.assertIn(kept, (None, self.new))

    def assert_recovers(self, old, backup):
        result = self.run_connector()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.game_file("Patch_D2.mpq"), self.new)
        self.assertIsNone(self.game_file("_Downloading.mpq"))
        self.assertEqual(self.patch_state(), ("2", NEW_ID))
        self.assert_backup(old, backup)
        if backup is None and old is not None:
            self.assertEqual(self.game_file("Patch_D2.mpq.bak"), old)

    # --- Runs ------------------------------------------------------------------------------

    def run_to_step(self, target):
        """Starts the connector and kills it at its `target`-th disk step (counted from 0).
        Returns the step's name, or None when the run ended before it."""
        process = self.launch(STOP_AT_STEPS)
        index = 0
        while True:
            step = self.next_disk_step(process)
            if step is None:
                process.wait(timeout=10)
                return None
            if index == target:
                process.kill()
                process.wait(timeout=10)
                Crash.kill_points += 1
                return step
            self.continue_process(process)
            index += 1

    def test_kill_after_each_install_step(self):
        states = ["original patch", "no patch", "original patch and a backup",
                  "older patch installed", "older patch begun"]
        if env.EXE and not LONG:
            # Each run under Wine costs seconds: the states with the most steps, in CI.
            states = ["original patch", "older patch begun"]
        for state in states:
            target = 0
            while True:
                self.reset_game()
                old, backup = self.prepare(state)
                server = self.serve(self.new_path, "--id", NEW_ID)
                step = self.run_to_step(target)
                if step is None:
                    break
                where = f"{state}: killed after step {target} ({step})"
                self.assert_consistent(old, backup, where)
                if LONG:
                    # And killed again somewhere in the recovery.
                    again = self.run_to_step(self.random.randrange(8))
                    self.assert_consistent(old, backup, f"{where}, then after {again}")
                with self.subTest(where):
                    self.assert_recovers(old, backup)
                self.stop_server(server)
                target += 1
            self.assertGreaterEqual(target, 6, f"{state}: too few steps")

    def test_kill_at_random_moments_of_the_download(self):
        self.new = os.urandom(8 * MIB)
        with open(self.new_path, "wb") as file:
            file.write(self.new)
        self.write(os.path.join(self.game, "Patch_D2.mpq"), ORIGINAL)
        # Each block in two halves 20 ms apart: the transfer takes seconds, however many requests
        # are in flight, so that a kill lands inside it.
        server = self.serve(self.new_path, "--id", NEW_ID, "--block-size", "65536",
                            "--split-writes")
        kills = 30 if LONG else 4
        partial = os.path.join(self.game, "_Downloading.mpq")
        held = []  # what each kill in the transfer left on disk, for the next start to resume
        for kill in range(kills):
            # A kill meant for the transfer lands past what the last start left, so that this
            # start has resumed and written: otherwise it would change nothing to be resumed.
            kept = os.path.getsize(partial) if os.path.exists(partial) else 0
            lowest = max(len(self.new) // 10, kept + 1)
            in_transfer = kill % 2 == 0 and lowest < len(self.new) * 9 // 10
            process = self.launch()
            if in_transfer:
                # Once the download has reached a random point, a second or more from its end.
                target = self.random.randrange(lowest, len(self.new) * 9 // 10)
                wait_until(lambda: process.poll() is not None or
                           os.path.exists(partial) and os.path.getsize(partial) >= target,
                           20, "the download to grow", interval=0.005)
                self.assertIsNone(process.poll(), "the download ended before the kill")
            else:
                # Some time after the start: connecting, announcing, or early in the transfer.
                time.sleep(self.random.uniform(0, 0.3))
                if process.poll() is not None:
                    break  # finished first
            process.kill()
            process.wait(timeout=10)
            Crash.kill_points += 1
            if in_transfer:
                held.append(os.path.getsize(partial))
                self.assertTrue(0 < held[-1] < len(self.new), f"kill {kill} left {held[-1]} bytes")
            self.assert_consistent(ORIGINAL, None, f"kill {kill}")
        self.assert_recovers(ORIGINAL, None)
        self.assertEqual(self.game_file("Patch_D2.mpq.bak"), ORIGINAL)
        # Every kill in the transfer was resumed from exactly what it left, by whichever start
        # came next and reached its request.
        resumes = iter(server.resumes())
        self.assertTrue(all(offset in resumes for offset in held),
                        f"kept {held}, resumed from {server.resumes()}")

if __name__ == "__main__":
    enter_namespaces()
    unittest.main(verbosity=2)
