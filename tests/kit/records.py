"""The stub game's record of its starts, appended to TOLVANE_STUB_RECORD (else game-record.txt in
the game directory). The Linux stub writes each start as
    game.exe started with N words / one word per line / end of words
and the Windows stub as
    command <its command line> / argc N / argv1 <word> ... / end
Either reads as a list of Launch: the words the game got, and its command line when known."""

import collections
import os
import re
import time

Launch = collections.namedtuple("Launch", "words command")
RECORD = "game-record.txt"


def _parse(text, path):
    """The complete starts in `text`; a start still being written is left out."""
    lines = text.split("\n")[:-1]  # the last piece has no newline yet
    launches, i = [], 0
    while i < len(lines):
        linux = re.fullmatch(r"game\.exe started with (\d+) words", lines[i])
        if linux:
            end = i + 1 + int(linux.group(1))
            if end >= len(lines):
                break
            if lines[end] != "end of words":
                raise AssertionError(f"unreadable record in {path}: {text!r}")
            launches.append(Launch(lines[i + 1:end], None))
            i = end + 1
        elif lines[i].startswith("command "):
            if "end" not in lines[i:]:
                break
            end = lines.index("end", i)
            words = [line.split(" ", 1)[1] if " " in line else ""
                     for line in lines[i + 1:end] if re.match(r"argv[1-9]\d* ?", line)]
            argc = [line for line in lines[i + 1:end] if line.startswith("argc ")]
            if argc != [f"argc {len(words) + 1}"]:
                raise AssertionError(f"unreadable record in {path}: {text!r}")
            launches.append(Launch(words, lines[i][len("command "):]))
            i = end + 1
        else:
            raise AssertionError(f"unreadable record in {path}: {text!r}")
    return launches


def read_launches(path):
    """Every complete start recorded in the file at `path` (none when it does not exist)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as record:
        return _parse(record.read().decode("utf-8", "surrogateescape"), path)


def await_launches(path, count, timeout=15):
    """The starts recorded in `path` (a record file, or a game directory holding one) once
    `count` are complete, or what is there after `timeout` seconds. The connector starts the
    game without waiting for it, so a record can come a moment after the connector has ended.
    With count 0 it looks once: a start that should not have happened is gone by then or never
    comes."""
    if os.path.isdir(path):
        path = os.path.join(path, RECORD)
    deadline = time.monotonic() + timeout
    while True:
        launches = read_launches(path)
        if len(launches) >= count or time.monotonic() >= deadline:
            return launches
        time.sleep(0.05)
