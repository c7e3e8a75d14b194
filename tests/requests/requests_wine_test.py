#!/usr/bin/env python3
"""tolvane.exe under Wine with requests in flight, against the servers of request_servers.py:
plain, blocks that vary, one request per read, glued requests dropped, one read as one message.
Each download must install the served file byte for byte, with each content byte sent once.

  requests_wine_test.py KIND --exe ... --stub ... --probe ... --source ... --build ...
      --patch-host ... [--cipher TOOL]

Runs inside scripts/wine-session, like ../wine/wine_exe_test.py, whose helpers it uses. The
cipher tool is the Linux build's (TOLVANE_CIPHER, else linux-debug's, built if missing).
"""

import argparse
import hashlib
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wine"))
sys.dont_write_bytecode = True

import wine_exe_test as wine  # noqa: E402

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


def find_cipher(args):
    if args.cipher:
        return args.cipher
    path = os.path.join(args.source, "build", "linux-debug", "tools", "tolvane-cipher",
                        "tolvane-cipher")
    if not os.access(path, os.X_OK):
        for command in (["cmake", "--preset", "linux-debug"],
                        ["cmake", "--build", "--preset", "linux-debug", "--target",
                         "tolvane-cipher"]):
            subprocess.run(command, cwd=args.source, check=True, capture_output=True,
                           timeout=600)
    return path


def run(s, kind):
    os.environ["TOLVANE_CIPHER"] = find_cipher(s.args)
    import request_servers  # noqa: E402  (reads TOLVANE_CIPHER)

    block, size, cut_after = CASES[kind]
    s.clear_registry()
    game = s.game_dir()
    content = random.Random(size).randbytes(size)
    with wine.patch_port():
        with request_servers.RequestServer(kind, content, block, identifier=ID,
                                           cut_after=cut_after, busy=0.002) as server:
            s.wait_exit(s.start(game, "-local"), timeout=90)
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        installed = f.read()
    wine.check(hashlib.sha256(installed).digest() == hashlib.sha256(content).digest(),
               f"installed Patch_D2.mpq differs ({len(installed)} bytes, sent {size})")
    wine.check(server.content_sent == size,
               f"{server.content_sent} content bytes sent for {size}: {server.sent_by_connection}")
    if cut_after is not None:
        wine.check(server.resumes == server.sent_by_connection[:1],
                   f"resumed from {server.resumes}, held {server.sent_by_connection[:1]}")
    if kind == "plain":
        wine.check(server.merged_reads > 0, "no requests were in flight together")
    elif kind in ("varying", "one-message"):
        wine.check(server.requests > size // block, f"{server.requests} requests for {size} bytes")
    else:
        wine.check(server.unanswered > 0, "the server never left a request unanswered")
    wine.check(s.reg_value(wine.CONFIG_KEY, "PatchStatus") == ("REG_SZ", "2"),
               f"PatchStatus: {s.reg_value(wine.CONFIG_KEY, 'PatchStatus')}")
    record = wine.read_record(game)
    wine.check(record is not None and record.startswith("command game.exe -local\n"),
               f"the game's record: {record!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("--exe", "--stub", "--probe", "--source", "--build", "--patch-host"):
        parser.add_argument(option, required=True)
    parser.add_argument("--cipher", default=os.environ.get("TOLVANE_CIPHER"))
    args = parser.parse_args()
    args.patchd = None
    session = wine.Session(args)
    try:
        run(session, args.case)
    except wine.Failure as failure:
        print(f"FAILED {args.case}: {failure}")
        return 1
    finally:
        session.cleanup()
    print(f"passed {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
