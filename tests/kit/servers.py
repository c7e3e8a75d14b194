"""Test servers on threads of their own, and the patch port's lock.

ThreadedServer accepts on one thread and serves each connection on another. ScriptedServer plays
a script per connection (a conversation in plain-text control messages, which the connector
accepts); its Peer can wait until the connector has taken what was sent, so that the next
message reaches it as an arrival of its own.
"""

import contextlib
import fcntl
import os
import select
import socket
import sys
import tempfile
import threading
import time


@contextlib.contextmanager
def patch_port():
    """The patch port for this test alone. In a private network namespace (each Linux case, or a
    wine-session with TOLVANE_WINE_NETNS=1) it is the test's own; elsewhere a lock file keeps the
    tests of other builds off it while this one runs."""
    if os.environ.get("TOLVANE_WINE_NETNS") == "1" or os.environ.get("TOLVANE_PRIVATE_NETNS") == "1":
        yield
        return
    with open(os.path.join(tempfile.gettempdir(), "tolvane-port-6110.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


class ThreadedServer:
    """A test server: one thread accepts, one serves each connection through
    `_serve(conn, index)`, which subclasses provide. `stop()` (or leaving a with-block) ends it.
    `connections` counts the accepted ones."""

    def __init__(self, bind="127.0.0.1", port=6110, nodelay=False):
        self.nodelay = nodelay
        self.connections = 0
        self.stopping = threading.Event()
        self.listener = socket.create_server((bind, port))
        self.listener.settimeout(0.05)
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            if self.nodelay:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            index = self.connections
            self.connections += 1
            thread = threading.Thread(target=self._serve, args=(conn, index), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn, index):
        raise NotImplementedError


def _proc_address(address):
    host, port = address[:2]
    return f"{int.from_bytes(socket.inet_aton(host), sys.byteorder):08X}:{port:04X}"


def _queues(address):
    """(bytes this side has sent that are not acknowledged, bytes the other side has received
    and not read) of the connection between `address` (ours, theirs), from the kernel's table of
    this namespace's TCP sockets; None for a side that is gone. Both ends are on this machine."""
    ours, theirs = (_proc_address(end) for end in address)
    unacked = unread = None
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            if (fields[1], fields[2]) == (ours, theirs):
                unacked = tx
            elif (fields[1], fields[2]) == (theirs, ours):
                unread = rx
    return unacked, unread


class Peer:
    """One accepted connection, as a script sees it."""

    def __init__(self, conn, stopping):
        self.conn = conn
        self.stopping = stopping
        self.address = conn.getsockname(), conn.getpeername()

    def send(self, data):
        self.conn.sendall(data)

    def taken(self, timeout=20):
        """Waits until the client has read everything sent to it: what comes next is an arrival
        of its own. First every byte acknowledged, then none left unread at the other end.
        False when the client's socket is gone meanwhile."""
        deadline = time.monotonic() + timeout
        for side in (0, 1):
            while not self.stopping.is_set():
                left = _queues(self.address)[side]
                if left is None and side == 1:
                    return False
                if not left:
                    break
                if time.monotonic() >= deadline:
                    raise TimeoutError("the client did not read what was sent")
                time.sleep(0.002)
        return True

    def request(self, timeout=20):
        """The next bytes the client sends (b"" once it has closed)."""
        deadline = time.monotonic() + timeout
        while not self.stopping.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.conn], [], [], 0.05)
            if ready:
                return self.conn.recv(65536)
        raise TimeoutError("no request from the client")

    def hold(self):
        """Stays connected in silence until the client leaves (a reset is a way of leaving) or
        the server stops."""
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.conn], [], [], 0.05)
            try:
                if ready and not self.conn.recv(65536):
                    return
            except ConnectionResetError:
                return

    def stream(self, content, repeat=1):
        """The content (`repeat` times over) at once, without waiting for acknowledgements, then
        "DONE-" once the client has read it all, so that it arrives on its own. The client may
        leave meanwhile: the connector leaves as soon as it has the announced size, which the test
        checks by what it installed."""
        try:
            for _ in range(repeat):
                self.send(content)
            if self.taken(timeout=120):
                self.send(b"DONE-")
                self.hold()
        except (BrokenPipeError, ConnectionResetError):
            pass


class ScriptedServer(ThreadedServer):
    """127.0.0.1:6110 speaking plain-text control messages, which the connector accepts.

    Connection n runs scripts[n](peer); once the scripts are used up, a connection is relayed to
    the honest server on relay_port, or held open in silence when there is none. `finished`
    counts the scripts that ran to their end; `errors` says how the others ended. A test checks
    both (assert_scripts_ran), or a script that never ran would pass for one that did.
    """

    def __init__(self, scripts, relay_port=None, port=6110):
        self.scripts = list(scripts)
        self.relay_port = relay_port
        self.errors = []
        self.finished = 0
        super().__init__(port=port)

    def _serve(self, conn, index):
        with conn:
            peer = Peer(conn, self.stopping)
            try:
                if index < len(self.scripts):
                    self.scripts[index](peer)
                    self.finished += 1
                elif self.relay_port is not None:
                    self._relay(conn)
                else:
                    peer.hold()
            except (OSError, TimeoutError) as error:  # the client left or went quiet
                self.errors.append(f"connection {index}: {error!r}")

    def ended(self):
        """True once every script that started has ended, one way or the other."""
        return self.finished + len(self.errors) >= min(self.connections, len(self.scripts))

    def _relay(self, conn):
        with socket.create_connection(("127.0.0.1", self.relay_port), timeout=5) as upstream:
            ends = {conn: upstream, upstream: conn}
            while not self.stopping.is_set():
                ready, _, _ = select.select(list(ends), [], [], 0.05)
                for source in ready:
                    data = source.recv(1 << 20)
                    if not data:
                        return
                    ends[source].sendall(data)
