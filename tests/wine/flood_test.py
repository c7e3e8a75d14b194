#!/usr/bin/env python3
"""tolvane.exe under Wine against a server that floods it: the window stays responsive, memory
stays bounded and the watchdog still ends the flooded connection.

The flood has to come where nothing counts, as behind a size the connector takes the announced
bytes and leaves. So the first connection starts a download of 1,000,000 bytes and closes after
1000 of them; the second, on which the connector resumes, answers the size request with junk
instead of a size, as fast as the connector takes it, until the connector closes the connection
(its watchdog: nothing counts before a size), --flood-seconds pass or --flood-mib have been sent.
Meanwhile `pulse` sends the window WM_NULL every 50 ms and has it repainted, and the Windows
process's peak resident size (VmHWM) is followed. Run inside scripts/wine-session.
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from wine_exe_test import Failure, Session, check, patch_port  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

MIB = 1024 * 1024
# A normal run peaks near 27 MB; one arrival is at most 1 MiB, copied once by the peek.
MEMORY_LIMIT_KIB = 64 * 1024
# The share of WM_NULL answers and paints that may take 200 ms or more (a busy machine may hold
# the connector off a core now and then; a window held by the flood misses them all).
SLOW_SHARE = 0.05


class FloodServer:
    """127.0.0.1:6110: the first connection starts a download, the second floods, later ones are
    held open in silence."""

    def __init__(self, flood_seconds, flood_bytes):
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
            except OSError:  # the connector dropped the connection
                self.closed_by_client = True
                break
        self.flood_time = time.monotonic() - start


def windows_pid(name, timeout=20):
    """The pid of the Wine process running `name`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        pids = harness.windows_program_pids(name)
        if pids:
            return min(pids)
        time.sleep(0.05)
    raise Failure(f"no process runs {name}")


def pulse(s, duration_ms, interval_ms):
    result = s.wine(s.args.pulse, str(duration_ms), str(interval_ms),
                    timeout=duration_ms / 1000 + 60)
    facts = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(" ")
        facts[key] = value
    check("sent" in facts, f"pulse: {facts}")
    return facts


def run(s):
    s.clear_registry()
    game = s.game_dir()
    with patch_port():
        server = FloodServer(s.args.flood_seconds, s.args.flood_mib * MIB)
        try:
            connector = s.start(game, "-local")
            memory = harness.PeakMemory(windows_pid(os.path.basename(s.args.exe).lower()), 0.02)
            check(server.flooding.wait(30), "the connector never asked for the size")
            facts = pulse(s, s.args.pulse_seconds * 1000, 50)
            deadline = time.monotonic() + s.args.flood_seconds + 10
            while server.flood_time == 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            peak = memory.stop()
            s.probe("click", "close")
            s.wait_exit(connector)
        finally:
            server.stop()

    print(f"flood: {server.flooded / MIB:.0f} MiB in {server.flood_time:.1f} s, "
          f"{'ended by the connector' if server.closed_by_client else 'never ended by it'}")
    print(f"peak resident size: {peak} KiB")
    print("pulse: " + ", ".join(f"{k} {v}" for k, v in facts.items()))
    check(server.error is None, f"server: {server.error}")
    check(peak < MEMORY_LIMIT_KIB, f"peak resident size {peak} KiB")
    sent = int(facts["sent"])
    for prefix, what in (("", "WM_NULL answers"), ("paint_", "paints")):
        done = int(facts["answered" if not prefix else "painted"])
        slow = int(facts[prefix + "slow"])
        check(sent > 0 and done == sent, f"{what}: {done} of {sent} within 5 s")
        check(slow <= SLOW_SHARE * sent, f"{what}: {slow} of {sent} took 200 ms or more")
    check(server.closed_by_client,
          "the watchdog never ended the flooded connection: the timers did not tick")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--exe", "--stub", "--probe", "--pulse", "--source", "--build"):
        parser.add_argument(option, required=True)
    # Before a size the watchdog ticks every 5 s and ends the connection on its fourth tick.
    parser.add_argument("--flood-seconds", type=float, default=30)
    # No limit by default: the connector reads fast.
    parser.add_argument("--flood-mib", type=int, default=1 << 20)
    parser.add_argument("--pulse-seconds", type=float, default=3)
    args = parser.parse_args()
    args.case = "flood"
    session = Session(args)
    try:
        run(session)
    except Failure as failure:
        print(f"FAILED flood: {failure}")
        return 1
    finally:
        session.cleanup()
    print("passed flood")
    return 0


if __name__ == "__main__":
    sys.exit(main())
