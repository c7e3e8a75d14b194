#!/usr/bin/env python3
"""tolvane.exe under Wine against a server that floods it: the window keeps answering and painting,
memory stays bounded, the watchdog still ends the flooded connection (and the connector, still
running, connects again), and the close button then ends the program as closed.

The flood has to come where nothing counts, as behind a size the connector takes the announced
bytes and leaves. So the first connection starts a download of 1,000,000 bytes and closes after
1000 of them; the second, on which the connector resumes, answers the size request with junk
instead of a size, as fast as the connector takes it, until the connector closes the connection
(its watchdog: nothing counts before a size), --flood-seconds pass or --flood-mib have been sent.
Meanwhile `pulse` sends the window WM_NULL every 50 ms and has it repainted, and the Windows
process's peak resident size (VmHWM) is followed. How fast the window answers is the
benchmarks' to measure. Run inside scripts/wine-session.
"""

import argparse
import os
import socket
import sys
import threading
import time

from kit.connector import EXIT_CLOSED
from kit.proc import PeakMemory, windows_program_pids
from kit.servers import patch_port
from kit.waits import wait_until
from kit.wine import Failure, WineSession, check, run_case

MIB = 1024 * 1024
# A normal run peaks near 27 MB; one arrival is at most 1 MiB, copied once by the peek.
MEMORY_LIMIT_KIB = 64 * 1024


class FloodServer:
    """127.0.0.1:6110: the first connection starts a download, the second floods, later ones are
    held open in silence. The flood counts as ended by the connector only when the connector
    closed it while still running (`is_running()`), and `reconnected` is set when a later
    connection comes: what the watchdog does, and a crash does not."""

    def __init__(self, flood_seconds, flood_bytes, is_running):
        self.is_running = is_running
        self.reconnected = threading.Event()
        self.flood_seconds = flood_seconds
        self.flood_bytes = flood_bytes
        self.listener = socket.create_server(("127.0.0.1", 6110))
        self.listener.settimeout(0.1)
        self.flooding = threading.Event()
        self.stopping = threading.Event()
        self.flooded = 0
        self.flood_time = 0.0
        self.closed_by_client = False
        self.connections = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        self.listener.close()

    def _run(self):
        held = []
        try:
            while not self.stopping.is_set():
                try:
                    conn, _ = self.listener.accept()
                except socket.timeout:
                    continue
                self.connections += 1
                if self.connections == 1:
                    with conn:
                        self._start(conn)
                elif self.connections == 2:
                    with conn:
                        self._flood(conn)
                else:
                    self.reconnected.set()
                    held.append(conn)
        except OSError as error:
            self.error = repr(error)
        finally:
            for conn in held:
                conn.close()

    def _start(self, conn):
        conn.settimeout(20)
        conn.sendall(b"HASH-flood-1")
        conn.recv(4096)  # the size request
        conn.sendall(b"SIZE-1000000")
        conn.recv(4096)  # "REDY-"
        conn.sendall(bytes(1000))

    def _flood(self, conn):
        conn.settimeout(20)
        conn.sendall(b"HASH-flood-1")
        conn.recv(4096)  # the size request
        junk = bytes(range(256)) * (MIB // 256)
        conn.settimeout(1)
        self.flooding.set()
        start = time.monotonic()
        while (not self.stopping.is_set() and self.flooded < self.flood_bytes and
               time.monotonic() - start < self.flood_seconds):
            try:
                self.flooded += conn.send(junk)
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                # The connector dropped the connection: its watchdog, if it still runs.
                self.closed_by_client = self.is_running()
                break
        self.flood_time = time.monotonic() - start


def windows_pid(name, timeout=20):
    """The pid of the Wine process running `name`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        pids = windows_program_pids(name)
        if pids:
            return min(pids)
        time.sleep(0.05)
    raise Failure(f"no process runs {name}")


def pulse(s, duration_ms, interval_ms):
    result = s.wine.run(s.args.pulse, str(duration_ms), str(interval_ms),
                    timeout=duration_ms / 1000 + 60)
    facts = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(" ")
        facts[key] = value
    check("sent" in facts, f"pulse: {facts}")
    return facts


def run(s):
    s.wine.clear_registry()
    game = s.game_dir()
    with patch_port():
        connector = None
        server = FloodServer(s.args.flood_seconds, s.args.flood_mib * MIB,
                             lambda: connector is not None and connector.poll() is None)
        try:
            connector = s.start(game, "-local")
            memory = PeakMemory(windows_pid(os.path.basename(s.args.exe).lower()), 0.02)
            check(server.flooding.wait(30), "the connector never asked for the size")
            facts = pulse(s, s.args.pulse_seconds * 1000, 50)
            wait_until(lambda: server.flood_time or connector.poll() is not None,
                       s.args.flood_seconds + 10, "the flood's end")
            peak = memory.stop()
            check(connector.poll() is None, f"tolvane.exe ended during the flood "
                  f"(status {connector.poll()})")
            if server.closed_by_client:
                check(server.reconnected.wait(30),
                      "the connector did not connect again after ending the flooded connection")
            s.wine.click("close")
            status = s.wait_exit(connector)
        finally:
            server.stop()

    print(f"flood: {server.flooded / MIB:.0f} MiB in {server.flood_time:.1f} s, "
          f"{'ended by the connector' if server.closed_by_client else 'never ended by it'}")
    print(f"peak resident size: {peak} KiB")
    print("pulse: " + ", ".join(f"{k} {v}" for k, v in facts.items()))
    check(server.error is None, f"server: {server.error}")
    check(peak < MEMORY_LIMIT_KIB, f"peak resident size {peak} KiB")
    sent = int(facts["sent"])
    for done, what in (("answered", "WM_NULL answers"), ("painted", "paints")):
        check(sent > 0 and int(facts[done]) == sent,
              f"{what}: {facts[done]} of {sent} within 5 s")
    check(server.closed_by_client,
          "the watchdog never ended the flooded connection: the timers did not tick")
    check(status == EXIT_CLOSED, f"the close button ended tolvane.exe with status {status}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--exe", "--stub", "--probe", "--pulse", "--build"):
        parser.add_argument(option, required=True)
    # Before a size the watchdog ticks every 5 s and ends the connection on its fourth tick.
    parser.add_argument("--flood-seconds", type=float, default=30)
    # No limit by default: the connector reads fast.
    parser.add_argument("--flood-mib", type=int, default=1 << 20)
    parser.add_argument("--pulse-seconds", type=float, default=3)
    args = parser.parse_args()
    session = WineSession("flood", args.exe, args.stub, args.probe, args.build)
    session.args = args
    return run_case("flood", run, session)


if __name__ == "__main__":
    sys.exit(main())
