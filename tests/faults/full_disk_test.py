#!/usr/bin/env python3
"""A full disk: the game directory on a small tmpfs, with a patch larger than its free space.
Nothing wrong is installed and PatchStatus stays "1"; the player is told once which drive is full,
and the tries while it stays full come further and further apart; once space is freed, the
download resumes and installs a byte-identical file.

Each run of this script moves itself into private network and mount namespaces (root, or
unprivileged user namespaces with mount rights, is needed for the tmpfs). Against tolvane.exe under
Wine the game directory is reached through a drive letter of its own. Run one case:
  full_disk_test.py FullDisk.test_remounted_bigger_the_same_run_completes
"""

import os
import subprocess
import time
import unittest

from kit.case import MIB, ConnectorCase
from kit.connector import enter_namespaces
from kit.servers import ScriptedServer

OLD_PATCH = b"the old patch " * 1000


class FullDisk(ConnectorCase):
    def setUp(self):
        super().setUp()
        os.remove(os.path.join(self.game, "game.exe"))
        self.mount("size=2m")
        self.addCleanup(subprocess.run, ["umount", "-l", self.game], timeout=10)
        # The stub's copy would take space of its own; its record is kept outside.
        os.symlink(os.path.abspath(os.environ["TOLVANE_STUB_GAME"]),
                   os.path.join(self.game, "game.exe"))
        self.drive = self.connector.reach_through_drive(self.game, self.addCleanup)
        with open(os.path.join(self.game, "Patch_D2.mpq"), "wb") as old:
            old.write(OLD_PATCH)
        self.patch = self.make_patch(3 * MIB)
        with open(self.patch, "rb") as file:
            self.new = file.read()
        self.serve(self.patch, "--id", "big", port=6111)
        self.counter = ScriptedServer([], relay_port=6111)  # counts the connections
        self.addCleanup(self.counter.stop)

    def launch(self, extra_env=None, game_dir=None):
        record = self.connector.local_path(os.path.join(self.root, "game-record.txt"))
        return super().launch(dict(extra_env or {}, TOLVANE_STUB_RECORD=record), game_dir)

    def recorded_launches(self, game_dir=None, expected=0):
        return super().recorded_launches(self.root, expected)

    def mount(self, options):
        remount = ["-o", "remount," + options] if os.path.ismount(self.game) else ["-o", options]
        subprocess.run(["mount", "-t", "tmpfs", *remount, "tmpfs", self.game], check=True,
                       timeout=10)

    def wait_until_full(self, process):
        """Waits until the download stops growing with the disk full; the connector keeps
        running and has installed nothing."""
        partial = os.path.join(self.game, "_Downloading.mpq")
        last, since = -1, time.monotonic()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            size = os.path.getsize(partial) if os.path.exists(partial) else 0
            if size != last:
                last, since = size, time.monotonic()
            elif size > MIB and time.monotonic() - since > 1.5:
                break
            time.sleep(0.05)
        self.assertIsNone(process.poll(), "the connector ended on a full disk")
        self.assertLess(last, len(self.new))
        self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
        self.assertIsNone(self.game_file("Patch_D2.mpq.bak"))
        self.assertEqual(self.status(), "1")
        self.assertEqual(self.recorded_launches(), [])
        self.assertTrue(self.new.startswith(self.game_file("_Downloading.mpq")))
        self.assertEqual(self.message_box(process), [
            "The drive is full:", self.drive, "Free some space on it",
            "The download goes on when there is room"])

    def assert_installed_now(self, process):
        self.assertEqual(process.wait(timeout=60), 0)
        self.assertEqual(self.game_file("Patch_D2.mpq"), self.new)
        self.assertEqual(self.game_file("Patch_D2.mpq.bak"), OLD_PATCH)
        self.assertIsNone(self.game_file("_Downloading.mpq"))
        self.assertEqual((self.status(), self.info()), ("2", "big"))
        self.assertEqual(self.recorded_launches(expected=1), [["-local"]])
        self.assert_only_patch_files()

    def test_remounted_bigger_the_same_run_completes(self):
        process = self.launch()
        self.wait_until_full(process)
        self.mount("size=16m")
        self.assert_installed_now(process)

    def test_space_freed_the_next_run_completes(self):
        filler = os.path.join(self.game, "filler")
        self.mount("size=6m")
        with open(filler, "wb") as file:
            file.write(b"\0" * (4 * MIB))
        process = self.launch()
        self.wait_until_full(process)
        # Tried again 5 s after the disk filled, then 10 s after that, then 20 s: no more
        # than three connections in the first 18 s or so (once in 5 s would make four or five).
        time.sleep(17)
        self.assertIn(self.counter.connections, (2, 3))
        process.terminate()  # the close button's way out
        process.wait(timeout=10)
        os.remove(filler)
        self.assert_installed_now(self.launch())


if __name__ == "__main__":
    enter_namespaces(private_mounts=True)
    unittest.main(verbosity=2)
