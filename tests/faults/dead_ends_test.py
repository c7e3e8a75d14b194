#!/usr/bin/env python3
"""Dead ends a player meets: a game folder that cannot be written, a running game that holds the
patch, a stale download another program holds, and a server that ends every connection early at
the same byte. Each run must end in one message box with the words the player needs, with no
more connections than the rule allows, the files and the stored state fit for the next start.

Against the Linux build the box is read from the connector's standard error, a running game holds
a file by a lock (see platform/posix/files_posix.h) and the read-only folder is a read-only tmpfs;
against tolvane.exe under Wine the box is read from the screen, the Windows stub holds the file
open as a game does, and the read-only tmpfs is reached through a drive letter of its own.

Each run of this script moves itself into private network and mount namespaces. Run one case:
  dead_ends_test.py DeadEnds.test_a_running_game_holds_the_patch
"""

import os
import subprocess
import time
import unittest

from kit import env
from kit.case import ConnectorCase
from kit.connector import enter_namespaces
from kit.servers import ScriptedServer

OLD_PATCH = b"the old patch " * 100
CONFIRM_TITLE = "確定進行遊戲"


class DeadEnds(ConnectorCase):
    def setUp(self):
        super().setUp()
        self.content = os.urandom(200 * 1024)
        self.honest = None
        self.scripted = None
        self.addCleanup(self.stop_scripted)
        with open(os.path.join(self.game, "Patch_D2.mpq"), "wb") as old:
            old.write(OLD_PATCH)

    def stop_scripted(self):
        if self.scripted:
            self.scripted.stop()
            self.scripted = None

    def serve_counted(self, scripts=(), identifier="p1"):
        """The patch under `identifier` from tolvane-patchd, reached through a scripted server
        that counts the connections (and plays `scripts` on the first ones)."""
        if self.honest is None:
            path = os.path.join(self.root, "new.bin")
            with open(path, "wb") as file:
                file.write(self.content)
            self.honest = self.serve(path, "--id", identifier, port=6111)
        self.stop_scripted()
        self.scripted = ScriptedServer(scripts, relay_port=6111)
        return self.scripted

    def launch(self, extra_env=None, game_dir=None):
        # The record lies outside the game folder, which may be read-only.
        record = self.connector.local_path(os.path.join(self.root, "game-record.txt"))
        return super().launch(dict(extra_env or {}, TOLVANE_STUB_RECORD=record), game_dir)

    def recorded_launches(self, game_dir=None, expected=0):
        return super().recorded_launches(self.root, expected)

    def assert_stays(self, process, server, connections, seconds=3):
        """The connector keeps running after its box without connecting again."""
        time.sleep(seconds)
        self.assertIsNone(process.poll(), "the connector ended")
        self.assertEqual(server.connections, connections)
        self.assertEqual(self.recorded_launches(), [])

    def play_with_what_is_installed(self, process):
        """OK in the window, then Yes: the game starts as it is. The Linux build has no one to
        click: its close (SIGTERM) keeps everything as it is."""
        if env.EXE:
            self.connector.wine.click("ok")
            self.connector.wine.probe("box", CONFIRM_TITLE, "20000", "yes")
            self.assertEqual(process.wait(timeout=30), 0)
            self.assertEqual(self.recorded_launches(expected=1), [["-local"]])
        else:
            process.terminate()
            self.assertEqual(process.wait(timeout=10), 143)

    def test_a_folder_that_cannot_be_written(self):
        """One box naming the folder; no other connection; nothing written; OK plays."""
        os.remove(os.path.join(self.game, "Patch_D2.mpq"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.game], check=True,
                       timeout=10)
        self.addCleanup(subprocess.run, ["umount", "-l", self.game], timeout=10)
        os.symlink(os.path.abspath(os.environ["TOLVANE_STUB_GAME"]),
                   os.path.join(self.game, "game.exe"))
        folder = self.connector.reach_through_drive(self.game, self.addCleanup)
        old = os.path.join(self.root, "old.bin")
        with open(old, "wb") as file:
            file.write(OLD_PATCH)
        installer = self.serve(old, "--id", "p0")
        self.assertEqual(self.launch().wait(timeout=60), 0)
        installer.stop()
        self.servers.remove(installer)
        self.assertEqual(self.patch_state(), ("2", "p0"))
        os.remove(os.path.join(self.root, "game-record.txt"))
        names = sorted(os.listdir(self.game))

        subprocess.run(["mount", "-o", "remount,ro", self.game], check=True, timeout=10)
        server = self.serve_counted()
        process = self.launch()
        self.assertEqual(self.message_box(process), [
            "Cannot write to the game folder:", folder, "Start the game as administrator,",
            "or move it to a folder you can write to"])
        self.assert_stays(process, server, 1)
        self.assertEqual(sorted(os.listdir(self.game)), names)
        self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
        self.assertEqual(self.patch_state(), ("2", "p0"))
        self.play_with_what_is_installed(process)

    def test_a_running_game_holds_the_patch(self):
        """The finished download waits beside status "1"; the next start installs it without
        asking for a byte of it."""
        holder = self.hold_file("Patch_D2.mpq")
        server = self.serve_counted()
        process = self.launch()
        self.assertEqual(self.message_box(process), [
            "The game is running: Patch_D2.mpq is in use", "Close the game and start again",
            "The update is downloaded and is installed then"])
        self.assert_stays(process, server, 1)
        self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
        self.assertEqual(self.game_file("_Downloading.mpq"), self.content)
        self.assertIsNone(self.game_file("Patch_D2.mpq.bak"))
        self.assertEqual(self.patch_state(), ("1", "p1"))
        self.assert_only_patch_files()
        process.kill()
        process.wait(timeout=10)

        # The game is closed; this server announces p1 and its size and sends no content.
        holder.stdin.close()
        holder.wait(timeout=30)

        def size_only(peer):
            peer.send(b"HASH-p1")
            peer.request()
            peer.send(b"SIZE-%d" % len(self.content))
            peer.hold()

        self.serve_counted([size_only])
        status, _ = self.run_watched(30)
        self.assertEqual(status, 0)
        self.assertEqual(self.game_file("Patch_D2.mpq"), self.content)
        self.assertEqual(self.game_file("Patch_D2.mpq.bak"), OLD_PATCH)
        self.assertIsNone(self.game_file("_Downloading.mpq"))
        self.assertEqual(self.patch_state(), ("2", "p1"))
        self.assertEqual(self.recorded_launches(expected=1), [["-local"]])

    def test_a_stale_download_another_program_holds(self):
        """Tried a few times, 5 s apart, then told; the stored state never changed."""
        with open(os.path.join(self.game, "_Downloading.mpq"), "wb") as stale:
            stale.write(b"stale")
        self.hold_file("_Downloading.mpq")
        server = self.serve_counted()
        process = self.launch()
        self.assertEqual(self.message_box(process, timeout=90), [
            "Another program holds _Downloading.mpq", "Close it and start again"])
        self.assert_stays(process, server, 5)
        self.assertEqual(self.game_file("_Downloading.mpq"), b"stale")
        self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
        # Nothing was stored before, and the announced identifier was never stored. (An empty
        # PatchInfo, as the announcement keeps it, reads back oddly through Wine's reg.exe.)
        self.assertIsNone(self.status())
        self.assertNotEqual(self.info(), "p1")

    def test_an_early_completion_at_the_same_byte_every_time(self):
        """Five connections end at the same byte: told, and the part kept resumes on the next
        start."""
        size = len(self.content)
        part = 60 * 1024

        def first(peer):
            peer.send(b"HASH-p1")
            peer.request()
            peer.send(b"SIZE-%d" % size)
            peer.request()
            peer.send(self.content[:part])
            time.sleep(0.3)  # taken as content before the completion comes on its own
            peer.send(b"DONE-")
            peer.hold()

        def again(peer):
            peer.send(b"HASH-p1")
            peer.request()
            peer.send(b"SIZE-%d" % size)
            peer.request()
            peer.send(b"DONE-")
            peer.hold()

        server = self.serve_counted([first] + [again] * 10)
        process = self.launch()
        self.assertEqual(self.message_box(process, timeout=90), [
            "The update could not be finished", "What is downloaded is kept",
            "Start again later to go on"])
        self.assert_stays(process, server, 5)
        self.assertEqual(self.game_file("_Downloading.mpq"), self.content[:part])
        self.assertEqual(self.patch_state(), ("1", "p1"))
        process.kill()
        process.wait(timeout=10)

        server = self.serve_counted()
        status, _ = self.run_watched(30)
        self.assertEqual(status, 0)
        self.assertEqual(self.game_file("Patch_D2.mpq"), self.content)
        self.assertEqual(self.patch_state(), ("2", "p1"))
        self.assertEqual(server.connections, 1)


if __name__ == "__main__":
    enter_namespaces(private_mounts=True)
    unittest.main(verbosity=2)
