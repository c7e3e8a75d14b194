#!/usr/bin/env python3
"""tolvane.exe under Wine with requests in flight, against the servers of request_servers.py:
plain, one request per read, and glued requests dropped. Each download must install the served
file byte for byte, with each content byte sent once.

  requests_wine_test.py KIND --exe ... --stub ... --probe ... --build ...

Runs inside scripts/wine-session. The cipher tool is the Linux build's (TOLVANE_CIPHER, else
linux-debug's, built if missing).
"""

import argparse
import hashlib
import os
import random
import sys

from kit import records
from kit.connector import CONFIG_KEY
from kit.servers import patch_port
from kit.wine import WineSession, check, run_case
from request_servers import RequestServer

ID = "requests-wine-1"
KIB = 1024
# kind: (block, size, first connection cut after this many content bytes)
CASES = {
    "plain": (16 * KIB, 3 * 1024 * KIB + 777, None),
    "varying": (64 * KIB, 3 * 1024 * KIB + 777, None),
    "one-message": (16 * KIB, 1024 * KIB + 333, None),
    "one-at-a-time": (16 * KIB, 1024 * KIB + 333, None),
    "drops-glued": (16 * KIB, 1024 * KIB + 333, 300_000),
}


def run(s, kind):
    block, size, cut_after = CASES[kind]
    s.wine.clear_registry()
    game = s.game_dir()
    content = random.Random(size).randbytes(size)
    with patch_port():
        with RequestServer(kind, content, block, identifier=ID, cut_after=cut_after,
                           busy=0.002) as server:
            status = s.wait_exit(s.start(game, "-local"), timeout=90)
    check(status == 0, f"tolvane.exe ended with {status}")
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        installed = f.read()
    check(hashlib.sha256(installed).digest() == hashlib.sha256(content).digest(),
          f"installed Patch_D2.mpq differs ({len(installed)} bytes, sent {size})")
    check(server.errors == [], f"server: {server.errors}")
    check(server.content_sent == size,
          f"{server.content_sent} content bytes sent for {size}: {server.sent_by_connection}")
    # A fallback to one request at a time stays on its connection: no watchdog, no retry.
    check(server.connections == (1 if cut_after is None else 2),
          f"{server.connections} connections: {server.sent_by_connection}")
    if cut_after is not None:
        check(server.resumes == server.sent_by_connection[:1],
              f"resumed from {server.resumes}, held {server.sent_by_connection[:1]}")
    if kind == "plain":
        check(server.merged_reads > 0, "no requests were in flight together")
    elif kind in ("varying", "one-message"):
        check(server.requests > size // block, f"{server.requests} requests for {size} bytes")
    else:
        check(server.unanswered > 0, "the server never left a request unanswered")
    status = s.wine.reg_value("HKCU\\" + CONFIG_KEY, "PatchStatus")
    check(status == ("REG_SZ", "2"), f"PatchStatus: {status}")
    launches = records.await_launches(game, 1)
    check([launch.command for launch in launches] == ["game.exe -local"],
          f"the game's starts: {launches}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("--exe", "--stub", "--probe", "--build"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    session = WineSession(args.case, args.exe, args.stub, args.probe, args.build)
    return run_case(args.case, lambda s: run(s, args.case), session)


if __name__ == "__main__":
    sys.exit(main())
