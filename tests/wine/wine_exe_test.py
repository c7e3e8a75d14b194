#!/usr/bin/env python3
"""Runs tolvane.exe under Wine as a user would and checks what it did.

Cases: startup, usage, screenshots, download, resume, dpi, wow, verified, failed. The environment
of a wine-session (WINEPREFIX, DISPLAY, a persistent wineserver) is expected; every Windows
program is started through scripts/wine-run.
"""

import argparse
import contextlib
import fcntl
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

GATEWAYS_VALUE = "Diablo II Battle.net Gateways"
CONFIG_KEY = r"HKCU\Software\Battle.net\Configuration"
WOW_NODE = r"HKCU\Software\Wow6432Node"
WOW_CONFIG_KEY = WOW_NODE + r"\Battle.net\Configuration"
# A setting of the player's own, where the game keeps its settings.
PLAYER_KEY = r"HKCU\Software\Blizzard Entertainment\Diablo II"
# Wine's reg.exe as a 64-bit and as a 32-bit program.
REG64 = r"C:\windows\system32\reg.exe"
REG32 = r"C:\windows\syswow64\reg.exe"
USAGE_TEXT = ("Usage:\\r\\nCopy this file to the Diablo II installation directory\\r\\n"
              "Launch the game every time with this connector")
CONFIRM_TITLE = "確定進行遊戲"
CONFIRM_TEXT = ("在未完成更新而進行遊戲的話，\\r\\n可能會使遊戲不穩定甚至強行終\\r\\n"
                "止遊戲。  確定要繼續嗎？")
DPI_KEY = r"HKCU\Control Panel\Desktop"
# The child windows in client pixels at 96 DPI: x y width height.
PLACES = {"btnClose": (248, 80, 39, 38), "btnOK": (200, 80, 39, 38), "PB1": (8, 48, 289, 17)}
# Pixels that may differ (beyond a 10 % colour fuzz) between a screenshot and its reference:
# enough for font smoothing, far below what a moved picture or label changes.
SCREENSHOT_TOLERANCE = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Session:
    def __init__(self, args):
        self.args = args
        self.wine_run = os.path.join(args.source, "scripts", "wine-run")
        self.env = dict(os.environ)
        self.env.pop("TOLVANE_STUB_RECORD", None)
        self.env.pop("TOLVANE_TEST_STATE", None)
        self.env.pop("TOLVANE_PATCH_HOST", None)
        work = os.path.join(args.build, "wine-tests")
        os.makedirs(work, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=args.case + "-", dir=work)
        self.processes = []

    def cleanup(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.clear_registry()
        shutil.rmtree(self.work, ignore_errors=True)

    def wine(self, *args, cwd=None, timeout=60):
        # Output goes through a file, not a pipe: a Wine service started on the way may inherit
        # the handle and keep a pipe open long after the program has ended.
        with tempfile.TemporaryFile(dir=self.work) as out:
            result = subprocess.run([self.wine_run, *args], cwd=cwd or self.work, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            result.stdout = out.read()
        return result

    def probe(self, *args, timeout=60):
        result = self.wine(self.args.probe, *args, timeout=timeout)
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        facts = {}
        for line in lines:
            key, _, rest = line.partition(" ")
            if key == "child":
                name, _, rest = rest.partition(" ")
                key = "child " + name
            facts[key] = rest
        return facts

    def game_dir(self, with_game=True):
        path = tempfile.mkdtemp(prefix="game-", dir=self.work)
        if with_game:
            shutil.copy(self.args.stub, os.path.join(path, "game.exe"))
        return path

    def start(self, game_dir, *arguments, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        process = subprocess.Popen([self.wine_run, self.args.exe, *arguments], cwd=game_dir,
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def clear_registry(self):
        # The whole Wow6432Node key: while it exists under HKCU\Software, Wine redirects that
        # key's lookups there, and its own settings (window frames, font links) vanish for the
        # programs started next.
        for key in (r"HKCU\Software\Battle.net", WOW_NODE, PLAYER_KEY):
            self.wine(REG64, "delete", key, "/f")

    def reg_value(self, key, name, reg=REG64):
        """(type, data) as `reg query` shows them, or None."""
        result = self.wine(reg, "query", key, "/v", name)
        if result.returncode != 0:
            return None
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            parts = re.split(r" {4}", line.strip(), maxsplit=2)
            if len(parts) >= 2 and parts[0] == name:
                return parts[1], parts[2] if len(parts) > 2 else ""
        return None

    def window(self, timeout_ms=20000):
        facts = self.probe("window", str(timeout_ms))
        check("client" in facts, "the main window did not appear")
        return facts

    def wait_exit(self, process, timeout=30):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("tolvane.exe did not end") from None


def rect(text):
    return [int(v) for v in text.split()[:4]]


def expected_gateways(host):
    return ["1002", "0-58751", host, "-8", "Hong Kong", "uswest.battle.net", "8", "U.S. West",
            "useast.battle.net", "6", "U.S. East", "asia.battle.net", "-9", "Asia",
            "europe.battle.net", "-1", "Europe"]


def read_record(game_dir, timeout=15):
    """The stub game's record, once complete; None when it never ran."""
    path = os.path.join(game_dir, "game-record.txt")
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read().decode("latin-1")
            if data.endswith("end\n"):
                return data
        time.sleep(0.1)
    return None


# --- cases ---------------------------------------------------------------------------------


def check_gateways(s, key, reg=REG64):
    value = s.reg_value(key, GATEWAYS_VALUE, reg)
    check(value is not None, f"no gateway list under {key} for {reg}")
    kind, data = value
    check(kind == "REG_MULTI_SZ", f"{key}: type {kind}")
    entries = data.split("\\0")
    while entries and entries[-1] == "":
        entries.pop()
    check(entries == expected_gateways(s.args.patch_host), f"{key}: gateways {entries}")


def case_startup(s):
    """A normal start registers the gateways (under Wine without making Wow6432Node) and shows the
    window; its close box and the system menu's Close are refused; btnClose ends the program
    without the game."""
    s.clear_registry()
    game = s.game_dir()
    process = s.start(game, extra_env={"TOLVANE_PATCH_HOST": "127.0.0.1"})
    facts = s.window()

    width, height = rect(facts["client"])[2:]
    check((width, height) == (305, 132), f"client area {width}x{height}, expected 305x132")
    check(facts["style"] == "sysmenu=1 minimize=0 maximize=0 sizing=0",
          f"window style: {facts['style']}")
    x, y, w, h = rect(facts["window"])
    screen_w, screen_h = rect(facts["screen"] + " 0 0")[:2]
    check(abs((x + w / 2) - screen_w / 2) <= 1 and abs((y + h / 2) - screen_h / 2) <= 1,
          f"window at {facts['window']} is not centred on a {facts['screen']} screen")
    for name, place in PLACES.items():
        check(facts.get("child " + name, "").startswith(" ".join(map(str, place))),
              f"{name} at {facts.get('child ' + name)}, expected {place}")

    check_gateways(s, CONFIG_KEY)
    check(s.wine(REG64, "query", WOW_NODE).returncode != 0, f"{WOW_NODE} was made")

    closing = s.probe("close-request")
    check(closing.get("close-request") == "alive=1", "a close request destroyed the window")
    check(process.poll() is None, "a close request ended the program")

    s.probe("click", "close")
    s.wait_exit(process)
    check(read_record(game, timeout=2) is None, "btnClose started the game")


def case_usage(s):
    """Without game.exe only the usage box is shown; OK ends the program; nothing is written."""
    s.clear_registry()
    game = s.game_dir(with_game=False)
    process = s.start(game, extra_env={"TOLVANE_PATCH_HOST": "127.0.0.1"})
    box = s.probe("box", "Tolvane", "20000", "ok")
    check(box.get("text") == USAGE_TEXT, f"usage text: {box.get('text')!r}")
    check(box.get("buttons") == "ok" and box.get("icon") == "0",
          f"usage box buttons {box.get('buttons')!r}, icon {box.get('icon')}")
    s.wait_exit(process)
    for key in (CONFIG_KEY, WOW_CONFIG_KEY):
        check(s.reg_value(key, GATEWAYS_VALUE) is None, f"the registry was written under {key}")


def capture(s, name, area):
    """Crops the screen to `area` (x y w h) and saves it as build/screenshots/NAME.png."""
    shots = os.path.join(s.args.build, "screenshots")
    os.makedirs(shots, exist_ok=True)
    time.sleep(1.5)  # Wine draws the frames of newly shown windows a moment later
    full = os.path.join(shots, name + "-screen.png")
    shot = os.path.join(shots, name + ".png")
    subprocess.run(["import", "-window", "root", full], check=True, env=s.env, timeout=30)
    x, y, w, h = area
    subprocess.run(["convert", full, "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot], check=True,
                   timeout=30)
    return shot


def check_alike(name, expected, shot):
    """Fails unless `shot` differs from `expected` in no more than SCREENSHOT_TOLERANCE pixels."""
    diff = os.path.join(os.path.dirname(shot), name + "-diff.png")
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "10%", expected, shot, diff],
                            capture_output=True, timeout=30)
    measure = result.stderr.decode().strip()
    try:
        differing = float(measure.split()[0])
    except (ValueError, IndexError):
        raise Failure(f"{name}: cannot compare with {expected}: {measure}") from None
    check(differing <= SCREENSHOT_TOLERANCE,
          f"{name}: {differing:.0f} pixels differ from {expected} (see {diff})")


def screenshot(s, name, area):
    """Crops the screen to `area` (x y w h), saves it and compares it with its reference."""
    shot = capture(s, name, area)
    reference = os.path.join(s.args.source, "tests", "wine", "reference", name + ".png")
    if os.environ.get("TOLVANE_UPDATE_REFERENCES") == "1":
        shutil.copy(shot, reference)
        print(f"updated {reference}")
        return
    check(os.path.exists(reference), f"no reference {reference} (TOLVANE_UPDATE_REFERENCES=1)")
    check_alike(name, reference, shot)


def case_screenshots(s):
    """The window with the confirmation box open, right after start and in the middle of a
    download, each compared with its reference picture."""
    # No server: the refused connection shows CANNOT CONNECT and the OK button.
    s.clear_registry()
    game = s.game_dir()
    process = s.start(game, extra_env={"TOLVANE_PATCH_HOST": "127.0.0.1"})
    deadline = time.time() + 20
    while True:
        facts = s.window()
        if facts.get("child btnOK", "").endswith("visible=1"):
            break
        check(time.time() < deadline, "btnOK never became visible without a server")
        time.sleep(0.2)
    s.probe("click", "ok")
    box = s.probe("box", CONFIRM_TITLE, "10000")
    check(box.get("text") == CONFIRM_TEXT, f"confirmation text: {box.get('text')!r}")
    check(box.get("buttons") == "yes no" and box.get("icon") == "1",
          f"confirmation buttons {box.get('buttons')!r}, icon {box.get('icon')}")
    wx, wy, ww, wh = rect(facts["window"])
    bx, by, bw, bh = rect(box["box"])
    left, top = min(wx, bx), min(wy, by)
    right, bottom = max(wx + ww, bx + bw), max(wy + wh, by + bh)
    screenshot(s, "confirm", (left, top, right - left, bottom - top))
    # No: the program goes on.
    s.probe("box", CONFIRM_TITLE, "5000", "no")
    time.sleep(0.5)
    check(process.poll() is None, "answering No ended the program")
    check(read_record(game, timeout=1) is None, "answering No started the game")
    s.probe("click", "close")
    s.wait_exit(process)

    for name, hook in (("start", "start"), ("midload", "midload")):
        s.clear_registry()
        game = s.game_dir()
        process = s.start(game, extra_env={"TOLVANE_PATCH_HOST": "127.0.0.1",
                                           "TOLVANE_TEST_STATE": hook})
        facts = s.window()
        screenshot(s, name, rect(facts["window"]))
        s.probe("click", "close")
        s.wait_exit(process)


def set_dpi(s, dpi):
    """The DPI of the programs started next (None: the prefix's own setting)."""
    if dpi is None:
        s.wine("reg", "delete", DPI_KEY, "/v", "LogPixels", "/f")
        return
    result = s.wine("reg", "add", DPI_KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi),
                    "/f")
    check(result.returncode == 0, f"cannot set the DPI to {dpi}")


def overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def case_dpi(s):
    """At 120 and 144 DPI the window keeps its layout: either scaled as a whole, or at its 96-DPI
    size with a client area that looks as it does at 96 DPI (no text grown out of its box)."""
    saved = s.reg_value(DPI_KEY, "LogPixels")
    baseline = None
    try:
        for dpi in (96, 120, 144):
            set_dpi(s, dpi)
            s.clear_registry()
            game = s.game_dir()
            process = s.start(game, extra_env={"TOLVANE_PATCH_HOST": "127.0.0.1",
                                               "TOLVANE_TEST_STATE": "midload"})
            facts = s.window()
            check(facts.get("dpi") == str(dpi), f"the screen has {facts.get('dpi')} DPI, not {dpi}")
            cx, cy, cw, ch = rect(facts["client"])
            factor = next((f for f in (1, dpi / 96)
                           if abs(cw - 305 * f) <= 2 and abs(ch - 132 * f) <= 2), None)
            check(factor is not None, f"{dpi} DPI: client area {cw}x{ch}, expected 305x132 "
                  f"or {305 * dpi / 96:.0f}x{132 * dpi / 96:.0f}")
            places = {}
            for name, expected in PLACES.items():
                fact = facts.get("child " + name, "missing")
                check(fact != "missing", f"{dpi} DPI: no {name}")
                place = places[name] = rect(fact)
                scaled = [round(v * factor) for v in expected]
                check(all(abs(a - b) <= 2 for a, b in zip(place, scaled)),
                      f"{dpi} DPI: {name} at {place}, expected {scaled}")
                x, y, w, h = place
                check(x >= 0 and y >= 0 and x + w <= cw and y + h <= ch,
                      f"{dpi} DPI: {name} at {place} is cut by the {cw}x{ch} client area")
            names = sorted(places)
            for i, a in enumerate(names):
                for b in names[i + 1:]:
                    check(not overlap(places[a], places[b]),
                          f"{dpi} DPI: {a} {places[a]} overlaps {b} {places[b]}")

            name = f"dpi{dpi}"
            shot = capture(s, name, rect(facts["window"]))
            wx, wy = rect(facts["window"])[:2]
            client = os.path.join(os.path.dirname(shot), name + "-client.png")
            subprocess.run(["convert", shot, "-crop", f"{cw}x{ch}+{cx - wx}+{cy - wy}",
                            "+repage", client], check=True, timeout=30)
            if dpi == 96:
                baseline = client
            elif factor == 1:
                # Unscaled, every pixel of the client area is drawn as at 96 DPI.
                check_alike(name + "-client", baseline, client)
            s.probe("click", "close")
            s.wait_exit(process)
    finally:
        set_dpi(s, int(saved[1], 0) if saved else None)


def case_wow(s):
    """Under Wine a player's settings under HKCU\\Software stay where 32-bit programs find them, and
    the gateway list is seen by 32- and 64-bit programs, whether or not an earlier program has made
    HKCU\\Software\\Wow6432Node (once it exists, Wine looks up HKCU\\Software through it)."""
    for node_before in (False, True):
        s.clear_registry()
        if node_before:
            # As an older connector left it: the list written through the node, then the player's
            # setting saved by the game, which Wine then keeps in the node too.
            check(s.wine(REG32, "add", WOW_CONFIG_KEY, "/f").returncode == 0, "cannot make the node")
        check(s.wine(REG32, "add", PLAYER_KEY, "/v", "Resolution", "/d", "800x600",
                     "/f").returncode == 0, "cannot store the player's setting")
        game = s.game_dir()
        process = s.start(game, "-local")
        s.window()
        s.probe("click", "close")
        s.wait_exit(process)
        where = "with" if node_before else "without"
        for reg in (REG32, REG64):
            check(s.reg_value(PLAYER_KEY, "Resolution", reg) == ("REG_SZ", "800x600"),
                  f"{where} the node: the player's setting is gone for {reg}")
            check_gateways(s, CONFIG_KEY, reg)
        node = s.wine(REG64, "query", WOW_NODE).returncode == 0
        check(node == node_before, f"{where} the node before, {'with' if node else 'without'} after")
    s.clear_registry()


def patch_bytes(size, seed):
    return random.Random(seed).randbytes(size)


@contextlib.contextmanager
def patch_port():
    """The patch port for this test alone. A wine-session in its own network namespace
    (TOLVANE_WINE_NETNS=1) has it to itself; elsewhere a lock file keeps the tests of other
    builds off it while this one runs."""
    if os.environ.get("TOLVANE_WINE_NETNS") == "1":
        yield
        return
    with open(os.path.join(tempfile.gettempdir(), "tolvane-port-6110.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def serve_and_run(s, game, patch, log, server_args, while_running=None):
    """Runs the patch server on 127.0.0.1:6110 and `tolvane.exe -local` against it until the
    connector ends; `while_running(connector)` may act on the window meanwhile."""
    ready = os.path.join(s.work, "ready")
    with patch_port(), open(log, "wb") as log_file:
        server = subprocess.Popen([s.args.patchd, "--file", patch, "--bind", "127.0.0.1",
                                   "--port", "6110", "--ready-file", ready, "--verbose",
                                   *server_args], stdout=log_file, stderr=log_file)
        s.processes.append(server)
        try:
            deadline = time.time() + 10
            while not os.path.exists(ready) or os.path.getsize(ready) == 0:
                check(time.time() < deadline and server.poll() is None,
                      "the patch server did not start (is port 6110 taken?)")
                time.sleep(0.05)
            connector = s.start(game, "-local")
            if while_running is not None:
                while_running(connector)
            s.wait_exit(connector, timeout=90)
        finally:
            server.terminate()
            server.wait()


def find_patchd(s):
    """The patch server with faults: TOLVANE_PATCHD, else linux-debug's, built if missing."""
    if s.args.patchd:
        return s.args.patchd
    path = os.path.join(s.args.source, "build", "linux-debug", "server",
                        "tolvane-patchd-faults")
    if not os.access(path, os.X_OK):
        for command in (["cmake", "--preset", "linux-debug"],
                        ["cmake", "--build", "--preset", "linux-debug", "--target",
                         "tolvane-patchd-faults"]):
            subprocess.run(command, cwd=s.args.source, check=True, capture_output=True,
                           timeout=600)
    return path


def download_case(s, server_args, size):
    # The old patch in place becomes the backup.
    game, content, patch = prepare_download(s, size)
    log = os.path.join(s.work, "server.log")
    serve_and_run(s, game, patch, log, ["--id", "e2e-patch-1", *server_args])

    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        installed = f.read()
    check(hashlib.sha256(installed).digest() == hashlib.sha256(content).digest(),
          f"installed Patch_D2.mpq differs ({len(installed)} bytes, sent {len(content)})")
    with open(os.path.join(game, "Patch_D2.mpq.bak"), "rb") as f:
        check(f.read() == b"old patch", "the old patch was not kept as the backup")
    check(not os.path.exists(os.path.join(game, "_Downloading.mpq")),
          "_Downloading.mpq is left behind")
    check(s.reg_value(CONFIG_KEY, "PatchInfo") == ("REG_SZ", "e2e-patch-1"),
          f"PatchInfo: {s.reg_value(CONFIG_KEY, 'PatchInfo')}")
    check(s.reg_value(CONFIG_KEY, "PatchStatus") == ("REG_SZ", "2"),
          f"PatchStatus: {s.reg_value(CONFIG_KEY, 'PatchStatus')}")
    record = read_record(game)
    check(record is not None and record.startswith("command game.exe -local\n"),
          f"the game's record: {record!r}")
    with open(log, "rb") as f:
        return f.read().decode("utf-8", "replace")


def case_download(s):
    """A fresh download installs a byte-identical patch, records it and starts the game."""
    download_case(s, [], 3 * 1024 * 1024 + 12345)


def case_resume(s):
    """A connection cut in the middle of the download resumes from the bytes on disk."""
    log = download_case(s, ["--cut-after", "1000000", "--cut-connections", "1"],
                        2 * 1024 * 1024 + 777)
    check("resume from" in log, f"the second connection did not resume:\n{log}")


def prepare_download(s, size, partial=None, identifier=None):
    """A game directory with an old patch and the served file; with `partial`, an interrupted
    download of `identifier` as an earlier run would have left it."""
    s.args.patchd = find_patchd(s)
    s.clear_registry()
    game = s.game_dir()
    content = patch_bytes(size, seed=size)
    patch = os.path.join(s.work, "served.mpq")
    with open(patch, "wb") as f:
        f.write(content)
    with open(os.path.join(game, "Patch_D2.mpq"), "wb") as f:
        f.write(b"old patch")
    if partial is not None:
        with open(os.path.join(game, "_Downloading.mpq"), "wb") as f:
            f.write(partial)
        # As the 32-bit connector sees the registry.
        for name, data in (("PatchInfo", identifier), ("PatchStatus", "1")):
            s.wine(REG32, "add", CONFIG_KEY, "/v", name, "/t", "REG_SZ", "/d", data, "/f")
    return game, content, patch


def case_verified(s):
    """A resumed download whose kept part was damaged is checked against its SHA-256
    identifier, deleted and downloaded afresh."""
    size = 2 * 1024 * 1024 + 333
    content = patch_bytes(size, seed=size)
    damaged = bytearray(content[:1000000])
    damaged[4321] ^= 0x01
    identifier = hashlib.sha256(content).hexdigest()
    game, content, patch = prepare_download(s, size, bytes(damaged), identifier)
    log = os.path.join(s.work, "server.log")
    serve_and_run(s, game, patch, log, [])
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    resumes = re.findall(r"resume from (\d+)", text)
    check(resumes == ["1000000", "0"], f"resumes {resumes}:\n{text}")
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        check(f.read() == content, "the installed patch is not the served file")
    check(s.reg_value(CONFIG_KEY, "PatchInfo") == ("REG_SZ", identifier),
          f"PatchInfo: {s.reg_value(CONFIG_KEY, 'PatchInfo')}")
    check(s.reg_value(CONFIG_KEY, "PatchStatus") == ("REG_SZ", "2"),
          f"PatchStatus: {s.reg_value(CONFIG_KEY, 'PatchStatus')}")


def case_failed(s):
    """A server whose file is not the SHA-256 it announces: one fresh retry, then UPDATE FAILED
    and the OK button; nothing is installed, and OK starts the game as it is."""
    game, _, patch = prepare_download(s, 1024 * 1024)
    log = os.path.join(s.work, "server.log")

    def on_window(connector):
        deadline = time.time() + 60
        while True:
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            facts = s.window()
            if facts.get("child btnOK", "").endswith("visible=1") and \
                    len(re.findall(r"1048576 content bytes", text)) >= 2:
                break
            check(time.time() < deadline and connector.poll() is None,
                  f"no failure shown:\n{text}")
            time.sleep(0.3)
        time.sleep(2)
        screenshot(s, "failed", rect(facts["window"]))
        s.probe("click", "ok")
        s.probe("box", CONFIRM_TITLE, "10000", "yes")

    serve_and_run(s, game, patch, log, ["--id", hashlib.sha256(b"another file").hexdigest()],
                  while_running=on_window)
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    check(len(set(re.findall(r"#(\d+) ", text))) == 2, f"not exactly two connections:\n{text}")
    for name in ("_Downloading.mpq", "Patch_D2.mpq.bak"):
        check(not os.path.exists(os.path.join(game, name)), f"{name} is in the game directory")
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        check(f.read() == b"old patch", "the old patch was replaced")
    check(s.reg_value(CONFIG_KEY, "PatchStatus") != ("REG_SZ", "2"), "PatchStatus became 2")
    record = read_record(game)
    check(record is not None and record.startswith("command game.exe -local\n"),
          f"the game's record: {record!r}")


CASES = {"startup": case_startup, "usage": case_usage, "screenshots": case_screenshots,
         "download": case_download, "resume": case_resume, "dpi": case_dpi,
         "wow": case_wow, "verified": case_verified, "failed": case_failed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("--exe", "--stub", "--probe", "--source", "--build", "--patch-host"):
        parser.add_argument(option, required=True)
    parser.add_argument("--patchd", default=os.environ.get("TOLVANE_PATCHD"))
    args = parser.parse_args()
    session = Session(args)
    try:
        CASES[args.case](session)
    except Failure as failure:
        print(f"FAILED {args.case}: {failure}")
        return 1
    finally:
        session.cleanup()
    print(f"passed {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
