#!/usr/bin/env python3
"""Runs tolvane.exe under Wine as a user would and checks what it did.

Cases: startup, usage, screenshots, download, resume, dpi, wow, verified, failed. The environment
of a wine-session (WINEPREFIX, DISPLAY, a persistent wineserver) is expected; every Windows
program is started through scripts/wine-run.
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time

from kit import env, records
from kit.connector import CONFIG_KEY as CONFIG_SUBKEY
from kit.connector import EXIT_CLOSED
from kit.connector import GATEWAYS as GATEWAYS_VALUE
from kit.connector import gateway_words
from kit.patchd import PatchServer
from kit.servers import ScriptedServer, patch_port
from kit.waits import wait_until
from kit.wine import REG32, REG64, Failure, WineSession, check, run_case

CONFIG_KEY = "HKCU\\" + CONFIG_SUBKEY
WOW_NODE = r"HKCU\Software\Wow6432Node"
WOW_CONFIG_KEY = WOW_NODE + r"\Battle.net\Configuration"
# A setting of the player's own, where the game keeps its settings.
PLAYER_KEY = r"HKCU\Software\Blizzard Entertainment\Diablo II"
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
# The download the midload pictures hold: 45 % of 2.86 MB, the server silent after that.
MIDLOAD_SIZE, MIDLOAD_HELD = 3000000, 1350000


class Session(WineSession):
    def __init__(self, args):
        super().__init__(args.case, args.exe, args.stub, args.probe, args.build)
        self.args = args

    def window(self, timeout_ms=20000):
        return self.wine.window(timeout_ms)

    def probe(self, *args, **kwargs):
        return self.wine.probe(*args, **kwargs)

    def reg_value(self, key, name, reg=REG64):
        return self.wine.reg_value(key, name, reg)

    def clear_registry(self):
        self.wine.clear_registry()


def rect(text):
    return [int(v) for v in text.split()[:4]]


def read_record(game_dir, timeout=15):
    """The stub game's starts in game_dir once one is recorded (none after `timeout`)."""
    return records.await_launches(game_dir, 1, timeout)


def check_started_once(game_dir):
    launches = read_record(game_dir)
    check([launch.command for launch in launches] == ["game.exe -local"],
          f"the game's starts: {launches}")


# --- cases ---------------------------------------------------------------------------------


def check_gateways(s, key, reg=REG64):
    value = s.reg_value(key, GATEWAYS_VALUE, reg)
    check(value is not None, f"no gateway list under {key} for {reg}")
    kind, data = value
    check(kind == "REG_MULTI_SZ", f"{key}: type {kind}")
    entries = data.split("\\0")
    while entries and entries[-1] == "":
        entries.pop()
    check(entries == gateway_words(s.args.patch_host), f"{key}: gateways {entries}")


def case_startup(s):
    """A normal start registers the gateways (under Wine without making Wow6432Node) and shows the
    window; its close box and the system menu's Close are refused; btnClose ends the program
    without the game."""
    s.clear_registry()
    game = s.game_dir()
    process = s.start(game)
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
    check(not s.wine.has_key(WOW_NODE), f"{WOW_NODE} was made")

    closing = s.probe("close-request")
    check(closing.get("close-request") == "alive=1", "a close request destroyed the window")
    check(process.poll() is None, "a close request ended the program")

    s.wine.click("close")
    status = s.wait_exit(process)
    check(status == EXIT_CLOSED, f"btnClose ended the program with status {status}")
    check(read_record(game, timeout=2) == [], "btnClose started the game")


def case_usage(s):
    """Without game.exe only the usage box is shown; OK ends the program; nothing is written."""
    s.clear_registry()
    game = s.game_dir(with_game=False)
    process = s.start(game)
    box = s.probe("box", "Tolvane", "20000", "ok")
    check(box.get("text") == USAGE_TEXT, f"usage text: {box.get('text')!r}")
    check(box.get("buttons") == "ok" and box.get("icon") == "0",
          f"usage box buttons {box.get('buttons')!r}, icon {box.get('icon')}")
    s.wait_exit(process)
    for key in (CONFIG_KEY, WOW_CONFIG_KEY):
        check(s.reg_value(key, GATEWAYS_VALUE) is None, f"the registry was written under {key}")


def grab(s, name, area):
    """The screen cropped to `area` (x y w h), as build/screenshots/NAME.png."""
    shots = os.path.join(s.args.build, "screenshots")
    os.makedirs(shots, exist_ok=True)
    full = os.path.join(shots, name + "-screen.png")
    shot = os.path.join(shots, name + ".png")
    subprocess.run(["import", "-window", "root", full], check=True, env=os.environ, timeout=30)
    x, y, w, h = area
    subprocess.run(["convert", full, "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot], check=True,
                   timeout=30)
    return shot


def differing_pixels(expected, shot, diff, fuzz="10%"):
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, expected, shot, diff],
                            capture_output=True, timeout=30)
    measure = result.stderr.decode().strip()
    try:
        return float(measure.split()[0])
    except (ValueError, IndexError):
        raise Failure(f"cannot compare {shot} with {expected}: {measure}") from None


def capture(s, name, area, quiet=1.0, timeout=20):
    """The screen cropped to `area`, once it has not changed for `quiet` seconds: Wine draws the
    frames of newly shown windows a moment later, and a label changes on the next tick."""
    previous = os.path.join(s.args.build, "screenshots", name + "-previous.png")
    last, since = None, time.monotonic()
    deadline = time.monotonic() + timeout
    while True:
        shot = grab(s, name, area)
        if last is not None and differing_pixels(last, shot, os.devnull, fuzz="0%") == 0:
            if time.monotonic() - since >= quiet:
                return shot
        else:
            since = time.monotonic()
        check(time.monotonic() < deadline, f"{name}: the picture never stood still")
        shutil.copy(shot, previous)
        last = previous


def check_alike(name, expected, take, timeout=30):
    """Takes pictures with `take()` until one differs from `expected` in no more than
    SCREENSHOT_TOLERANCE pixels; fails with the last when none has after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        shot = take()
        diff = os.path.join(os.path.dirname(shot), name + "-diff.png")
        differing = differing_pixels(expected, shot, diff)
        if differing <= SCREENSHOT_TOLERANCE:
            return shot
        check(time.monotonic() < deadline,
              f"{name}: {differing:.0f} pixels differ from {expected} (see {diff})")


def screenshot(s, name, area):
    """The screen cropped to `area` (x y w h), saved once still and compared with its reference."""
    reference = os.path.join(env.SOURCE_ROOT, "tests", "wine", "reference", name + ".png")
    if os.environ.get("TOLVANE_UPDATE_REFERENCES") == "1":
        shutil.copy(capture(s, name, area), reference)
        print(f"updated {reference}")
        return
    check(os.path.exists(reference), f"no reference {reference} (TOLVANE_UPDATE_REFERENCES=1)")
    check_alike(name, reference, lambda: capture(s, name, area))


def announce(identifier, size):
    def step(peer):
        peer.send(b"HASH-" + identifier)
        peer.request()  # the size request
        peer.send(b"SIZE-%d" % size)
        peer.taken()
        peer.request()  # "REDY-", or "RESM-" with what the file holds
    return step


def midload_server():
    """A download held at 45 % of 2.86 MB: the first connection gets 1,350,000 bytes and then
    silence; the connections the watchdog makes after it resume and get silence at once."""
    held = announce(b"midload-1", MIDLOAD_SIZE)

    def first(peer):
        held(peer)
        peer.send(bytes(MIDLOAD_HELD))
        peer.hold()

    def again(peer):
        held(peer)
        peer.hold()

    return ScriptedServer([first] + [again] * 50)


def case_screenshots(s):
    """The window with the confirmation box open, held while connecting, and held in the middle of
    a download, each compared with its reference picture."""
    # No server: the refused connection shows CANNOT CONNECT and the OK button.
    s.clear_registry()
    game = s.game_dir()
    process = s.start(game)
    facts = wait_until(lambda: (lambda f: f if f.get("child btnOK", "").endswith("visible=1")
                                else None)(s.window()), 20,
                       "btnOK to become visible without a server", interval=0.2)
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
    # No: the box closes and the program goes on, its window still there.
    s.probe("box", CONFIRM_TITLE, "5000", "no")
    wait_until(lambda: s.probe("box", CONFIRM_TITLE, "0").get("box") == "none", 10,
               "the confirmation box to close", interval=0.1)
    s.window(2000)
    check(process.poll() is None, "answering No ended the program")
    check(read_record(game, timeout=1) == [], "answering No started the game")
    s.probe("click", "close")
    s.wait_exit(process)

    # Held while connecting: a server that accepts and says nothing.
    # Held mid-download: see midload_server.
    for name, make_server in (("start", lambda: ScriptedServer([])), ("midload", midload_server)):
        s.clear_registry()
        game = s.game_dir()
        server = make_server()
        try:
            process = s.start(game)
            facts = s.window()
            screenshot(s, name, rect(facts["window"]))
            check(server.connections > 0, f"{name}: the connector never reached the server")
            s.probe("click", "close")
            s.wait_exit(process)
        finally:
            server.stop()
        check(server.errors == [], f"{name}: {server.errors}")


def set_dpi(s, dpi):
    """The DPI of the programs started next (None: the prefix's own setting)."""
    if dpi is None:
        s.wine.reg_delete(DPI_KEY, "LogPixels")
        return
    check(s.wine.reg_add(DPI_KEY, "LogPixels", "REG_DWORD", str(dpi), reg="reg"),
          f"cannot set the DPI to {dpi}")


def overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def case_dpi(s):
    """At 120 and 144 DPI the window, held in the middle of a download, keeps its layout: either
    scaled as a whole, or at its 96-DPI size with a client area that looks as it does at 96 DPI
    (no text grown out of its box)."""
    saved = s.reg_value(DPI_KEY, "LogPixels")
    baseline = None
    try:
        for dpi in (96, 120, 144):
            set_dpi(s, dpi)
            s.clear_registry()
            game = s.game_dir()
            server = midload_server()
            try:
                process = s.start(game)
                facts = s.window()
                check(facts.get("dpi") == str(dpi),
                      f"the screen has {facts.get('dpi')} DPI, not {dpi}")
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
                wx, wy = rect(facts["window"])[:2]
                client_area = (cx, cy, cw, ch)
                if dpi == 96:
                    # The held state at 96 DPI, as the midload picture shows it.
                    reference = os.path.join(env.SOURCE_ROOT, "tests", "wine", "reference",
                                             "midload.png")
                    expected = os.path.join(s.args.build, "screenshots", "midload-client.png")
                    subprocess.run(["convert", reference, "-crop",
                                    f"{cw}x{ch}+{cx - wx}+{cy - wy}", "+repage", expected],
                                   check=True, timeout=30)
                    baseline = check_alike(name + "-client", expected,
                                           lambda: capture(s, name + "-client", client_area))
                    shutil.copy(baseline, os.path.join(s.work, "baseline.png"))
                    baseline = os.path.join(s.work, "baseline.png")
                elif factor == 1:
                    # Unscaled, every pixel of the client area is drawn as at 96 DPI.
                    check_alike(name + "-client", baseline,
                                lambda: capture(s, name + "-client", client_area))
                s.probe("click", "close")
                s.wait_exit(process)
            finally:
                server.stop()
            check(server.errors == [], f"{dpi} DPI: {server.errors}")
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
            check(s.wine.reg_add(WOW_CONFIG_KEY, reg=REG32), "cannot make the node")
        check(s.wine.reg_add(PLAYER_KEY, "Resolution", "REG_SZ", "800x600", reg=REG32),
              "cannot store the player's setting")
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
        node = s.wine.has_key(WOW_NODE)
        check(node == node_before, f"{where} the node before, {'with' if node else 'without'} after")
    s.clear_registry()


def patch_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def serve_and_run(s, game, patch, server_args, while_running=None):
    """Runs the patch server on 127.0.0.1:6110 and `tolvane.exe -local` against it until the
    connector ends; `while_running(connector, server)` may act on the window meanwhile. Returns
    the server, stopped, and the connector's exit status."""
    with patch_port():
        server = PatchServer(s.work, patch, *server_args)
        try:
            connector = s.start(game, "-local")
            if while_running is not None:
                while_running(connector, server)
            status = s.wait_exit(connector, timeout=90)
        finally:
            server.stop()
    return server, status


def download_case(s, server_args, size):
    """Runs a download; checks what it installed, kept and recorded. Returns the server."""
    # The old patch in place becomes the backup.
    game, content, patch = prepare_download(s, size)
    server, status = serve_and_run(s, game, patch, ["--id", "e2e-patch-1", *server_args])
    check(status == 0, f"tolvane.exe ended with {status}")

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
    check_started_once(game)
    return server


def case_download(s):
    """A fresh download installs a byte-identical patch, records it and starts the game."""
    size = 3 * 1024 * 1024 + 12345
    server = download_case(s, [], size)
    check(list(server.sent_by_connection().values()) == [size], server.log())


def case_resume(s):
    """A connection cut in the middle of the download resumes from the bytes on disk, and
    nothing is sent twice."""
    size, cut = 2 * 1024 * 1024 + 777, 1000000
    server = download_case(s, ["--cut-after", str(cut), "--cut-connections", "1"], size)
    check(server.resumes() == [cut], f"resumes {server.resumes()}:\n{server.log()}")
    sent = server.sent_by_connection()
    check(sent == {1: cut, 2: size - cut}, f"content bytes by connection {sent}:\n{server.log()}")


def prepare_download(s, size, partial=None, identifier=None):
    """A game directory with an old patch and the served file; with `partial`, an interrupted
    download of `identifier` as an earlier run would have left it."""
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
            s.wine.reg_add(CONFIG_KEY, name, "REG_SZ", data, reg=REG32)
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
    server, _ = serve_and_run(s, game, patch, [])
    check(server.resumes() == [1000000, 0], f"resumes {server.resumes()}:\n{server.log()}")
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        check(f.read() == content, "the installed patch is not the served file")
    check(s.reg_value(CONFIG_KEY, "PatchInfo") == ("REG_SZ", identifier),
          f"PatchInfo: {s.reg_value(CONFIG_KEY, 'PatchInfo')}")
    check(s.reg_value(CONFIG_KEY, "PatchStatus") == ("REG_SZ", "2"),
          f"PatchStatus: {s.reg_value(CONFIG_KEY, 'PatchStatus')}")


def case_failed(s):
    """A server whose file is not the SHA-256 it announces: one fresh retry, then UPDATE FAILED
    and the OK button; nothing is installed, and OK starts the game as it is."""
    size = 1024 * 1024
    game, _, patch = prepare_download(s, size)

    def on_window(connector, server):
        def failure_shown():
            check(connector.poll() is None, f"the connector ended:\n{server.log()}")
            facts = s.window()
            downloads = [e["sent"] for e in server.events("closed")]
            return facts if (facts.get("child btnOK", "").endswith("visible=1") and
                             downloads == [size, size]) else None
        facts = wait_until(failure_shown, 60, "the failure to be shown", interval=0.3)
        screenshot(s, "failed", rect(facts["window"]))
        s.probe("click", "ok")
        s.probe("box", CONFIRM_TITLE, "10000", "yes")

    server, _ = serve_and_run(s, game, patch,
                              ["--id", hashlib.sha256(b"another file").hexdigest()],
                              while_running=on_window)
    check(server.connections() == 2, f"not exactly two connections:\n{server.log()}")
    for name in ("_Downloading.mpq", "Patch_D2.mpq.bak"):
        check(not os.path.exists(os.path.join(game, name)), f"{name} is in the game directory")
    with open(os.path.join(game, "Patch_D2.mpq"), "rb") as f:
        check(f.read() == b"old patch", "the old patch was replaced")
    check(s.reg_value(CONFIG_KEY, "PatchStatus") != ("REG_SZ", "2"), "PatchStatus became 2")
    check_started_once(game)


CASES = {"startup": case_startup, "usage": case_usage, "screenshots": case_screenshots,
         "download": case_download, "resume": case_resume, "dpi": case_dpi,
         "wow": case_wow, "verified": case_verified, "failed": case_failed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("--exe", "--stub", "--probe", "--build", "--patch-host"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    return run_case(args.case, CASES[args.case], Session(args))


if __name__ == "__main__":
    sys.exit(main())
