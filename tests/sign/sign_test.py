#!/usr/bin/env python3
"""tolvane-sign as an operator runs it. Keys come from the openssl command line; what it writes is
checked with python3-cryptography, a second implementation of ECDSA P-256."""

import argparse
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

TOOL = None  # set from the command line

LINE = re.compile(r"^s1\.([1-9][0-9]{0,14})\.(0|[1-9][0-9]*)\.([0-9a-f]{64})\.([A-Za-z0-9_-]{86})$")


def run(*args, check=None):
    result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    if check is not None and result.returncode != check:
        raise AssertionError(f"{args}: exit {result.returncode}, stderr {result.stderr!r}")
    return result


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def fields(line):
    """The parts of a signed identifier, checked for its exact form."""
    match = LINE.match(line)
    if not match:
        raise AssertionError(f"not a signed identifier: {line!r}")
    version, size, sha256, signature = match.groups()
    raw = base64.urlsafe_b64decode(signature + "==")
    if base64.urlsafe_b64encode(raw).decode().rstrip("=") != signature or len(raw) != 64:
        raise AssertionError(f"not a canonical 64-byte signature: {signature}")
    return int(version), int(size), sha256, raw


def verifies(public_pem, line):
    """True when the identifier's signature is good under the key, as python3-cryptography sees it."""
    key = serialization.load_pem_public_key(public_pem)
    _, _, _, raw = fields(line)
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        key.verify(der, line.rsplit(".", 1)[0].encode("ascii"), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


class Folder(unittest.TestCase):
    """A temporary folder with two P-256 key pairs and a patch."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="tolvane-sign-keys-")
        for name in ("key", "other"):
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", cls.key(name))
            openssl("pkey", "-in", cls.key(name), "-pubout", "-out", cls.key(name + ".pub"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    @classmethod
    def key(cls, name):
        return os.path.join(cls.keys, name + ".pem")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-sign-")
        self.patch = self.write("Patch_D2.mpq", os.urandom(5000))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def sign(self, version="7", *extra, patch=None):
        return run("--key", self.key("key"), "--version", version, *extra, patch or self.patch,
                   check=0).stdout

    def verify(self, key="key.pub", *extra):
        return run("--verify", "--key", self.key(key), *extra, self.patch)


class SignAndVerify(Folder):
    def test_the_line_names_the_file_and_verifies_elsewhere(self):
        for size in (0, 1, 5000, 3 * 1024 * 1024 + 17):  # the last is read in several pieces
            with self.subTest(size=size):
                content = os.urandom(size)
                patch = self.write("p.mpq", content)
                out = self.sign("202612131500", patch=patch)
                line = self.read(patch + ".sig").decode("ascii")
                self.assertEqual(line, out, "the .sig holds the line printed")
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1)
                version, signed_size, sha256, _ = fields(line.rstrip("\n"))
                self.assertEqual(version, 202612131500)
                self.assertEqual(signed_size, size)
                self.assertEqual(sha256, hashlib.sha256(content).hexdigest())
                self.assertTrue(verifies(self.read(self.key("key.pub")), line.rstrip("\n")))
                self.assertFalse(verifies(self.read(self.key("other.pub")), line.rstrip("\n")))

    def test_verify_takes_the_public_or_the_private_key(self):
        self.sign("15")
        for key in ("key.pub", "key"):
            with self.subTest(key=key):
                result = self.verify(key)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, f"{self.patch}: good signature, version 15\n")

    def test_a_signature_file_elsewhere(self):
        elsewhere = os.path.join(self.dir, "elsewhere.sig")
        self.sign("3", "--signature", elsewhere)
        self.assertFalse(os.path.exists(self.patch + ".sig"))
        self.assertEqual(self.verify("key.pub", "--signature", elsewhere).returncode, 0)
        self.assertEqual(self.verify("key.pub").returncode, 1, "no .sig beside the patch")

    def test_each_signature_is_fresh_but_names_the_same(self):
        first = self.sign("9").strip()
        second = self.sign("9").strip()
        self.assertEqual(first.rsplit(".", 1)[0], second.rsplit(".", 1)[0])
        self.assertNotEqual(first, second, "ECDSA draws a new nonce each time")


class Refusals(Folder):
    def assertRefused(self, result, reason):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, reason)

    def test_verify_refuses_another_key_or_a_changed_patch(self):
        self.sign("4")
        self.assertRefused(self.verify("other.pub"), "bad signature")
        self.assertRefused(self.verify("other"), "bad signature")
        content = bytearray(self.read(self.patch))
        for name, changed in (("a byte changed", content[:100] + bytes([content[100] ^ 1]) +
                               content[101:]),
                              ("a byte added", content + b"\0"),
                              ("the last byte gone", content[:-1])):
            with self.subTest(name):
                self.write("Patch_D2.mpq", bytes(changed))
                self.assertRefused(self.verify(), "SHA-256|bytes")

    def test_verify_refuses_a_changed_signature_file(self):
        line = self.sign("4").strip()
        version, size, sha256, _ = fields(line)
        signature = line.rsplit(".", 1)[1]
        flipped = signature[:10] + ("A" if signature[10] != "A" else "B") + signature[11:]
        cases = {
            "another version": (f"s1.5.{size}.{sha256}.{signature}\n", "bad signature"),
            "a signature character": (f"s1.{version}.{size}.{sha256}.{flipped}\n",
                                      "bad signature"),
            "another version and its own line end": (f"s1.40.{size}.{sha256}.{signature}",
                                                     "bad signature"),
            "cut short": (line[:-1] + "\n", "not a signed identifier"),
            "empty": ("", "not a signed identifier"),
            "padding": (line + "==\n", "not a signed identifier"),
        }
        for name, (text, reason) in cases.items():
            with self.subTest(name):
                self.write("Patch_D2.mpq.sig", text.encode("ascii"))
                self.assertRefused(self.verify(), reason)
        # The signature of another file, this one's in place: names what is not there.
        other = self.write("other.mpq", b"other")
        self.sign("4", patch=other)
        os.replace(other + ".sig", self.patch + ".sig")
        self.assertRefused(self.verify(), "bytes|SHA-256")
        os.remove(self.patch + ".sig")
        self.assertRefused(self.verify(), "cannot open")

    def test_signing_takes_only_a_p256_private_key(self):
        keys = {
            "a public key": (self.key("key.pub"), "public key; signing needs the private key"),
            "P-384": (("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
                      "not a P-256 key"),
            "Ed25519": (("genpkey", "-algorithm", "ed25519"), "not a P-256 key"),
            "RSA": (("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"),
                    "not a P-256 key"),
            "encrypted": (("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-aes256", "-pass", "pass:secret"), "pass phrase"),
            "not a key": (self.patch, "no private key"),
            "no file": (os.path.join(self.dir, "missing.pem"), "cannot open"),
        }
        for name, (key, reason) in keys.items():
            with self.subTest(name):
                if isinstance(key, tuple):
                    path = os.path.join(self.dir, "made.pem")
                    openssl(*key, "-out", path)
                    key = path
                self.assertRefused(run("--key", key, "--version", "1", self.patch), reason)
                self.assertFalse(os.path.exists(self.patch + ".sig"))
        p384 = os.path.join(self.dir, "p384.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", p384)
        self.assertRefused(run("--verify", "--key", p384, self.patch), "not a P-256")

    def test_a_patch_that_cannot_be_read(self):
        for patch, reason in ((os.path.join(self.dir, "missing.mpq"), "cannot open"),
                              (self.dir, "not a file")):
            with self.subTest(patch):
                self.assertRefused(run("--key", self.key("key"), "--version", "1", patch), reason)


class CommandLine(Folder):
    def test_usage_errors(self):
        key = self.key("key")
        cases = {
            "version 0": ["--key", key, "--version", "0", self.patch],
            "16 digits": ["--key", key, "--version", "1" * 16, self.patch],
            "leading zero": ["--key", key, "--version", "0123", self.patch],
            "not a number": ["--key", key, "--version", "12a", self.patch],
            "negative": ["--key", key, "--version", "-5", self.patch],
            "empty version": ["--key", key, "--version", "", self.patch],
            "no version": ["--key", key, self.patch],
            "version with --verify": ["--verify", "--key", key, "--version", "1", self.patch],
            "no key": ["--version", "1", self.patch],
            "key without value": [self.patch, "--key"],
            "no patch": ["--key", key, "--version", "1"],
            "two patches": ["--key", key, "--version", "1", self.patch, self.patch],
            "unknown option": ["--key", key, "--version", "1", "--force", self.patch],
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("see --help", result.stderr)
                self.assertFalse(os.path.exists(self.patch + ".sig"))

    def test_the_largest_version(self):
        self.assertEqual(fields(self.sign("9" * 15).strip())[0], 10**15 - 1)

    def test_help_describes_both_forms(self):
        result = run("--help", check=0)
        self.assertIn("tolvane-sign --key KEY.pem --version N", result.stdout)
        self.assertIn("tolvane-sign --verify --key PUB.pem", result.stdout)


class Replacing(Folder):
    def test_the_signature_file_is_replaced_not_rewritten(self):
        self.sign("1")
        sig = self.patch + ".sig"
        old = os.stat(sig).st_ino
        os.link(sig, os.path.join(self.dir, "kept"))
        os.umask(0o022)
        self.sign("2")
        self.assertNotEqual(os.stat(sig).st_ino, old)
        self.assertEqual(fields(self.read(os.path.join(self.dir, "kept")).decode().strip())[0], 1,
                         "a reader holding the old file keeps it whole")
        self.assertEqual(sorted(os.listdir(self.dir)), ["Patch_D2.mpq", "Patch_D2.mpq.sig", "kept"],
                         "nothing left behind")
        self.assertEqual(os.stat(sig).st_mode & 0o777, 0o644, "readable by a server's own user")

    def test_a_reader_never_sees_half_a_file(self):
        sig = self.patch + ".sig"
        self.sign("1")
        seen = []
        done = threading.Event()

        def reader():
            while not done.is_set():
                with open(sig, "rb") as f:
                    seen.append(f.read())

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            for version in range(2, 42):
                self.sign(str(version))
        finally:
            done.set()
            thread.join()
        self.assertGreater(len(seen), 40)
        for text in seen:
            self.assertTrue(text.endswith(b"\n"), text)
            fields(text.decode("ascii").rstrip("\n"))

    def test_an_unwritable_place_fails_and_leaves_nothing(self):
        result = run("--key", self.key("key"), "--version", "1", "--signature",
                     os.path.join(self.dir, "no-such-folder", "p.sig"), self.patch)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot create", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    options, rest = parser.parse_known_args()
    TOOL = options.tool
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
