#!/usr/bin/env python3
"""A connector built with the test operator's public key (keys/operator.pub.pem) installs only
what that key signed, newer than what is installed, of the signed size and SHA-256. Anything else
is refused before it can change the game: the old patch and the stored state stay, the connector
says on its standard error which rule refused it, and it connects no more.

Runs against the Linux build (TOLVANE_BIN) or tolvane.exe under Wine (TOLVANE_EXE), both built
with the test key, as the fault tests do. Each run moves itself into a private network namespace.
"""

import base64
import hashlib
import os
import queue
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from kit.case import ConnectorCase
from kit.connector import enter_namespaces
from kit.servers import ScriptedServer

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys")
OLD_PATCH = b"the patch installed before"
REFUSED = "tolvane: patch refused: "


def load_key(name):
    with open(os.path.join(KEYS, name + ".pem"), "rb") as pem:
        return serialization.load_pem_private_key(pem.read(), password=None)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def signed_id(key, version, content, size=None):
    """The signed identifier of `content` (or of another size), signed with `key`."""
    text = "s1.%s.%d.%s" % (version, len(content) if size is None else size,
                            hashlib.sha256(content).hexdigest())
    r, s = decode_dss_signature(load_key(key).sign(text.encode(), ec.ECDSA(hashes.SHA256())))
    return text + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


class Signed(ConnectorCase):
    def setUp(self):
        super().setUp()
        self.relay = None
        self.addCleanup(self.stop_relay)
        self.new = os.urandom(200 * 1024)
        self.other = os.urandom(200 * 1024)

    def stop_relay(self):
        if self.relay:
            self.relay.stop()
            self.relay = None

    def fresh_game(self):
        self.stop_relay()
        self.reset_game()
        with open(os.path.join(self.game, "Patch_D2.mpq"), "wb") as old:
            old.write(OLD_PATCH)

    def serve_as(self, identifier, content, scripts=()):
        """tolvane-patchd announcing `identifier` for `content`, behind a relay that counts the
        connector's connections (and plays `scripts` first)."""
        path = os.path.join(self.root, "served.bin")
        with open(path, "wb") as file:
            file.write(content)
        options = ("--id", identifier) if identifier else ()
        self.serve(path, *options, port=6111)
        self.relay = ScriptedServer(list(scripts), relay_port=6111)

    def install(self, identifier, content):
        self.serve_as(identifier, content)
        result = self.run_connector()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.game_file("Patch_D2.mpq"), content)
        self.assertEqual(self.patch_state(), ("2", identifier))
        self.reset_servers()

    def reset_servers(self):
        self.stop_relay()
        for server in self.servers:
            server.stop()
        self.servers.clear()
        os.remove(os.path.join(self.game, "game-record.txt"))

    def refusal(self, process, timeout=60):
        """The connector's refusal line, once it has said it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = process.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                self.fail("the connector refused nothing")
            self.assertIsNotNone(line, "the connector ended without a refusal")
            if line.startswith(REFUSED):
                return line[len(REFUSED):]

    def test_only_the_operators_newer_patch_is_installed(self):
        v100 = signed_id("operator", 100, OLD_PATCH)
        cases = [
            # name, identifier, served content, refusal (None: installed), connections
            ("valid", signed_id("operator", 101, self.new), self.new, None, 1),
            ("another key", signed_id("other", 101, self.new), self.new,
             "the announced patch is not signed by a known key", 1),
            ("other content", signed_id("operator", 101, self.new), self.other,
             "the download does not match the signed SHA-256", 2),
            ("other size", signed_id("operator", 101, self.new, size=len(self.new) + 1), self.new,
             "the server sends %d bytes, the signed size is %d" % (len(self.new),
                                                                  len(self.new) + 1), 1),
            ("lower version", signed_id("operator", 99, self.new), self.new,
             "version 99 is not newer than the installed version 100", 1),
            ("equal version, other content", signed_id("operator", 100, self.new), self.new,
             "version 100 is not newer than the installed version 100", 1),
            ("unsigned SHA-256", None, self.new, "the announced patch is not signed", 1),
        ]
        good = signed_id("operator", 101, self.new)
        text, signature = good.rsplit(".", 1)
        malformed = {
            "bad base64": text + "." + signature[:-1] + "=",
            "four fields": text,
            "six fields": good + ".x",
            "short signature": text + "." + signature[:-1],
            "short SHA-256": good.replace("." + hashlib.sha256(self.new).hexdigest(),
                                          "." + hashlib.sha256(self.new).hexdigest()[1:]),
            "leading zero in the version": good.replace("s1.101.", "s1.0101."),
            "1,900 characters": (good + "A" * 1900)[:1900],
        }
        for name, identifier in malformed.items():
            cases.append(("malformed: " + name, identifier, self.new,
                          "the announced patch is not signed", 1))

        for name, identifier, served, refusal, connections in cases:
            with self.subTest(name):
                self.fresh_game()
                self.install(v100, OLD_PATCH)
                if identifier is not None and len(identifier) > 255:  # beyond tolvane-patchd's --id
                    def announce(peer, identifier=identifier):
                        peer.send(b"HASH-" + identifier.encode())
                        peer.hold()
                    self.serve_as(good, served, scripts=[announce])
                else:
                    self.serve_as(identifier, served)
                if refusal is None:
                    result = self.run_connector()
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(self.game_file("Patch_D2.mpq"), served)
                    self.assertEqual(self.game_file("Patch_D2.mpq.bak"), OLD_PATCH)
                    self.assertEqual(self.patch_state(), ("2", identifier))
                    self.assertEqual(self.relay.connections, connections)
                    continue
                process = self.launch()
                self.assertEqual(self.refusal(process), refusal)
                self.assertEqual(self.relay.connections, connections)
                self.assertEqual(self.game_file("Patch_D2.mpq"), OLD_PATCH)
                self.assertIsNone(self.game_file("_Downloading.mpq"))
                self.assertEqual(self.patch_state(), ("2", v100))
                self.assertEqual(self.recorded_launches(), [])
                self.assertIsNone(process.poll(), "the connector did not wait for the player")
                process.kill()
                process.wait(timeout=10)


if __name__ == "__main__":
    enter_namespaces()
    unittest.main(verbosity=2)
