#!/usr/bin/env python3
"""Patch servers that take the client's requests in five ways, for the tests and the benchmark of
requests in flight:

  plain         answers every "REDY-" with the block after the previous one, however the
                requests reach it (merged into one read or split over several);
  varying       the same, but advances by what a non-blocking send took: each answer is from an
                eighth of the block to all of it (drawn from a generator seeded per connection);
  one-at-a-time takes each read as one request: it answers the first request a read holds and
                ignores the rest;
  drops-glued   takes each read as one message: a read holding two or more requests is
                unreadable and dropped whole;
  one-message   the simplest server: a blocking read, whatever it returned deciphered as one
                message and answered at once; two requests in one read are garbage, dropped.

Control messages go out in plain text. The client's "SIZE-" and "REDY-" are recognised by their
cipher texts (one per salt, built once with tolvane-cipher); any other message is deciphered by
it. Every server counts the content bytes it sent, so a test can check that each went once. A
connection the client resets once it was sent the whole content is no error: answers to requests
beyond the end ("DONE-") need not be read.

As a program (for the benchmark, in a far namespace):
  request_servers.py KIND --file F --block N [--bind A] [--port P] [--id ID] [--ready-file R]
The cipher tool comes from TOLVANE_CIPHER, else the linux-debug build.
"""

import argparse
import hashlib
import random
import select
import socket
import subprocess
import sys
import threading
import time

from kit import env
from kit.servers import ThreadedServer

KINDS = ("plain", "varying", "one-at-a-time", "drops-glued", "one-message")


def _cipher(mode, lines):
    result = subprocess.run([env.cipher_tool(), mode], input="".join(line + "\n" for line in lines),
                            capture_output=True, text=True, timeout=60, check=True)
    return result.stdout.split("\n")[:len(lines)]


class Messages:
    """Every cipher text of "SIZE-" and "REDY-": the salt has 99 values, so 3000 draws find each
    with near certainty (and one missed would only make that request unknown)."""

    def __init__(self):
        self.texts = {}
        for plain in ("SIZE-", "REDY-"):
            for text in set(_cipher("encipher", [plain] * 3000)):
                self.texts[text.encode()] = plain
        self.lengths = sorted({len(text) for text in self.texts}, reverse=True)

    def split(self, data):
        """(requests, rest): the known requests at the start of `data`, in order, and the bytes
        after them. The cipher texts are prefix-free, so the longest match is the only one."""
        requests = []
        while data:
            for length in self.lengths:
                plain = self.texts.get(data[:length])
                if plain is not None:
                    requests.append(plain)
                    data = data[length:]
                    break
            else:
                break
        return requests, data

    def is_partial(self, data):
        return any(text.startswith(data) for text in self.texts)

    @staticmethod
    def decipher(data):
        return _cipher("decipher", [data.decode("ascii", "replace")])[0]


class RequestServer(ThreadedServer):
    """One of KINDS serving `content` in blocks of `block` bytes on bind:port, a thread per
    connection. With `cut_after`, the first connection is closed once it has been sent that many
    content bytes. Before each read the server is busy for `busy` seconds, as a server with other
    clients is, so that requests sent together are read together (by default only one-at-a-time
    and drops-glued are)."""

    def __init__(self, kind, content, block, bind="127.0.0.1", port=6110, identifier=None,
                 messages=None, cut_after=None, busy=None):
        if kind not in KINDS:
            raise ValueError(kind)
        # By default the content's SHA-256, as tolvane-patchd announces, so that the connector
        # verifies what it downloads as it does for players.
        if identifier is None:
            identifier = hashlib.sha256(content).hexdigest()
        self.kind, self.content, self.block, self.identifier = kind, content, block, identifier
        self.messages = messages or Messages()
        self.lock = threading.Lock()
        self.content_sent = 0
        self.requests = 0
        self.merged_reads = 0  # reads that held two or more requests
        self.unanswered = 0    # requests ignored or dropped
        self.sent_by_connection = []
        self.resumes = []
        self.cut_after = cut_after
        prompt = kind in ("plain", "varying", "one-message")
        self.busy = (0.0 if prompt else 0.002) if busy is None else busy
        self.errors = []
        super().__init__(bind, port, nodelay=True)

    def _serve(self, conn, _index):
        with conn:
            try:
                self._conversation(conn)
            except OSError as error:  # the client left
                with self.lock:
                    if not self.stopping.is_set() and self.content_sent < len(self.content):
                        self.errors.append(repr(error))

    def _reads(self, conn):
        if self.kind == "one-message":
            # Blocking reads, as promptly as the thread runs; the timeout only lets it stop.
            conn.settimeout(0.05)
            while not self.stopping.is_set():
                try:
                    data = conn.recv(1 << 16)
                except socket.timeout:
                    continue
                if not data:
                    return
                yield data
            return
        while not self.stopping.is_set():
            ready, _, _ = select.select([conn], [], [], 0.05)
            if ready:
                if self.busy:
                    time.sleep(self.busy)
                data = conn.recv(1 << 16)
                if not data:
                    return
                yield data

    def _conversation(self, conn):
        with self.lock:
            index = len(self.sent_by_connection)
            self.sent_by_connection.append(0)
        conn.sendall(b"HASH-" + self.identifier.encode())
        offset = 0
        pending = b""
        sizes = random.Random(index)
        for data in self._reads(conn):
            if self.kind == "one-message":
                requests, rest = self.messages.split(data)
                if not requests:
                    text = self.messages.decipher(rest)  # "RESM-" and its offset, or garbage
                    requests = [text] if text[5:].isdigit() and text.startswith("RESM-") else []
                    with self.lock:
                        self.unanswered += not requests
                elif len(requests) > 1 or rest:
                    # Glued requests decipher as one message, which is garbage: dropped.
                    with self.lock:
                        self.merged_reads += 1
                        self.unanswered += len(requests) + bool(rest)
                    requests = []
            elif self.kind in ("plain", "varying"):
                requests, pending = self.messages.split(pending + data)
                if pending and not self.messages.is_partial(pending):
                    # Not a known request, nor the start of one: "RESM-" and its offset.
                    requests, pending = requests + [self.messages.decipher(pending)], b""
            else:
                requests, rest = self.messages.split(data)
                if rest:
                    requests = requests + [self.messages.decipher(rest) if not requests else "?"]
                with self.lock:
                    if len(requests) > 1:
                        self.merged_reads += 1
                        self.unanswered += len(requests) - (self.kind == "one-at-a-time")
                if self.kind == "drops-glued" and len(requests) > 1:
                    requests = []
                requests = requests[:1]
            with self.lock:
                self.requests += len(requests)
                if len(requests) > 1:
                    self.merged_reads += 1
            for request in requests:
                if request == "SIZE-":
                    conn.sendall(b"SIZE-%d" % len(self.content))
                elif request.startswith("RESM-"):
                    offset = int(request[5:])
                    with self.lock:
                        self.resumes.append(offset)
                    offset = self._answer(conn, index, offset, sizes)
                elif request == "REDY-":
                    offset = self._answer(conn, index, offset, sizes)
                if (index == 0 and self.cut_after is not None
                        and self.sent_by_connection[0] >= self.cut_after):
                    return

    def _answer(self, conn, index, offset, sizes):
        if offset >= len(self.content):
            conn.sendall(b"DONE-")
            return offset
        length = self.block
        if self.kind == "varying":
            length = sizes.randint(max(1, self.block // 8), self.block)
        block = self.content[offset:offset + length]
        conn.sendall(block)
        with self.lock:
            self.content_sent += len(block)
            self.sent_by_connection[index] += len(block)
        return offset + len(block)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("--file", required=True)
    parser.add_argument("--block", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6110)
    parser.add_argument("--id", help="default: the file's SHA-256")
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    with open(args.file, "rb") as file:
        content = file.read()
    server = RequestServer(args.kind, content, args.block, args.bind, args.port, args.id)
    if args.ready_file:
        with open(args.ready_file, "w", encoding="ascii") as ready:
            ready.write("ready\n")
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
