#!/usr/bin/env python3
"""The link emulator end to end: a TCP transfer between two namespaces joined by it cannot beat
the configured round trip and rate, and a damaged link (loss, duplicates, reordering) still
delivers every byte. Runs in a private network namespace; the emulator comes from TOLVANE_LINKEMU.
How close a link comes to its rate is the benchmarks' to measure."""

import hashlib
import socket
import subprocess
import sys
import time
import unittest

from kit import netns

PORT = 5001
# Sends the given number of seeded bytes to the first client, then ends.
SENDER = """
import random, socket, sys
data = random.Random(int(sys.argv[2])).randbytes(int(sys.argv[1]))
listener = socket.create_server(("0.0.0.0", %d))
print("listening", flush=True)
connection, _ = listener.accept()
connection.sendall(data)
connection.close()
""" % PORT


def expected(size, seed):
    import random
    return hashlib.sha256(random.Random(seed).randbytes(size)).hexdigest()


class Link(unittest.TestCase):
    def transfer(self, link, size, seed):
        """Connects through the link and reads `size` bytes: (connect seconds, transfer seconds,
        digest of what came)."""
        sender = link.far.popen([sys.executable, "-c", SENDER, str(size), str(seed)],
                                stdout=subprocess.PIPE)
        self.addCleanup(sender.stdout.close)
        self.addCleanup(sender.wait, 10)
        self.addCleanup(sender.kill)
        self.assertEqual(sender.stdout.readline(), b"listening\n")
        started = time.monotonic()
        with socket.create_connection((link.FAR_ADDRESS, PORT), timeout=30) as client:
            connected = time.monotonic()
            digest, got = hashlib.sha256(), 0
            while True:
                block = client.recv(1 << 20)
                if not block:
                    break
                digest.update(block)
                got += len(block)
        finished = time.monotonic()
        self.assertEqual(got, size)
        return connected - started, finished - connected, digest.hexdigest()

    def test_transfer_cannot_beat_the_round_trip_or_the_rate(self):
        size = 4 * 1024 * 1024
        with netns.Link(rtt_ms=60, rate_mbit=40) as link:
            connect, seconds, digest = self.transfer(link, size, 1)
            link.stop()
            counters = link.counters()
        self.assertEqual(digest, expected(size, 1))
        # The handshake is one round trip; a busy machine may only add to it.
        self.assertGreaterEqual(connect, 0.060)
        # The payload cannot beat the rate (headers take their share too).
        self.assertLess(size * 8 / seconds / 1e6, 40)
        # An undamaged link loses, duplicates and reorders nothing (its queue may overflow: that
        # is how TCP finds the rate).
        for direction, (packets, lost, _, duplicated, reordered) in counters.items():
            self.assertGreater(packets, 0, direction)
            self.assertEqual((lost, duplicated, reordered), (0, 0, 0), link.report())

    def test_damaged_link_delivers_every_byte_once_in_order(self):
        size = 3 * 1024 * 1024
        with netns.Link(rtt_ms=10, loss=0.03, duplicate=0.02, reorder=0.05, seed=5) as link:
            _, _, digest = self.transfer(link, size, 2)
            link.stop()
            counters = link.counters()
        self.assertEqual(digest, expected(size, 2))
        packets, lost, _, duplicated, reordered = counters["far to near"]
        self.assertGreater(packets, 1000)
        for name, count in (("lost", lost), ("duplicated", duplicated), ("reordered", reordered)):
            self.assertGreater(count, 0, f"no packet was {name}: {link.report()}")


if __name__ == "__main__":
    netns.enter_private_network()
    unittest.main(verbosity=2)
