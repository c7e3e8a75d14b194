#!/usr/bin/env python3
"""The Linux connector with requests in flight, against the servers of request_servers.py: a
plain server at several block sizes, one whose blocks vary, one that answers one request per read,
one that drops requests glued into one read, and one that takes each read as one message. Each
download must install the served file byte for byte, with each content byte sent once.

Each run of this script moves itself into a private network namespace. Run one case:
  requests_test.py Requests.test_plain_server
The programs come from the environment (see kit/env.py), the cipher tool from TOLVANE_CIPHER.
"""

import os
import unittest

from kit import netns
from kit.case import MIB, ConnectorCase
from request_servers import Messages, RequestServer

KIB = 1024
ID = "requests-1"


class Requests(ConnectorCase):
    messages = None

    @classmethod
    def setUpClass(cls):
        cls.messages = Messages()

    def download(self, kind, block, size, cut_after=None, busy=None):
        """Serves `size` bytes and runs the connector to its end, on one connection; with
        `cut_after`, the first connection is cut after that many content bytes, and the download
        resumes on a second. Returns the server."""
        content = os.urandom(size)
        patch = os.path.join(self.root, f"patch-{kind}-{block}.bin")
        with open(patch, "wb") as file:
            file.write(content)
        for name in ("Patch_D2.mpq", "game-record.txt"):
            if os.path.exists(os.path.join(self.game, name)):
                os.remove(os.path.join(self.game, name))
        if os.path.exists(self.registry):
            os.remove(self.registry)
        with RequestServer(kind, content, block, identifier=ID, messages=self.messages,
                           cut_after=cut_after, busy=busy) as server:
            result = self.run_connector()
        self.assert_installed(patch, result, served_id=ID)
        self.assertEqual(server.errors, [])
        self.assertEqual(server.content_sent, size, "each content byte sent once")
        # A fallback to one request at a time stays on its connection: no watchdog, no retry.
        self.assertEqual(server.connections, 1 if cut_after is None else 2,
                         server.sent_by_connection)
        return server

    def test_plain_server(self):
        for block in (4 * KIB, 16 * KIB, 64 * KIB, 256 * KIB):
            with self.subTest(block=block):
                # Busy a moment before each read, it finds the requests sent together.
                server = self.download("plain", block, 3 * MIB + 777, busy=0.002)
                # Requests were in flight: the server read several in one go.
                self.assertGreater(server.merged_reads, 0)

    def test_server_whose_blocks_vary(self):
        for block in (16 * KIB, 64 * KIB):
            with self.subTest(block=block):
                server = self.download("varying", block, 3 * MIB + 777)
                self.assertEqual(server.unanswered, 0)

    def test_server_taking_one_read_as_one_message(self):
        # Reading promptly, it sees paced requests apart: they stay in flight.
        server = self.download("one-message", 16 * KIB, 3 * MIB + 777)
        self.assertGreater(server.requests, 3 * MIB // (16 * KIB))

    def test_resume_asks_from_the_bytes_on_disk(self):
        for kind in ("plain", "varying", "one-at-a-time", "drops-glued", "one-message"):
            with self.subTest(kind=kind):
                server = self.download(kind, 16 * KIB, MIB + 5, cut_after=300_000)
                self.assertEqual(server.resumes, server.sent_by_connection[:1])

    def test_server_answering_one_request_per_read(self):
        for block in (4 * KIB, 64 * KIB):
            with self.subTest(block=block):
                server = self.download("one-at-a-time", block, MIB + 333)
                self.assertGreater(server.unanswered, 0, "the fallback was not needed")

    def test_server_dropping_glued_requests(self):
        for block in (4 * KIB, 64 * KIB):
            with self.subTest(block=block):
                server = self.download("drops-glued", block, MIB + 333)
                self.assertGreater(server.unanswered, 0, "the fallback was not needed")

    def test_smaller_than_one_block(self):
        for kind in ("plain", "varying", "one-at-a-time", "drops-glued", "one-message"):
            with self.subTest(kind=kind):
                self.download(kind, 64 * KIB, 1000)


if __name__ == "__main__":
    netns.enter_private_network()
    unittest.main()
