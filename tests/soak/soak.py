#!/usr/bin/env python3
"""Fault soak: many downloads of random patches under random faults, each checked to the byte.

Every run draws, from its own seed, a patch (0 bytes to 64 MiB), a block size (1 byte to 1 MiB),
the state the game directory was left in by earlier runs (nothing, an installed patch, a backup,
an interrupted download of this or another patch, a stale partial file) and its faults: cuts at a
random byte, a stall the watchdog must break, split or merged writes, and the server restarted
with the same or a new patch in the middle of the download. Every run also draws its link: the
server sits in a second network namespace behind the link emulator, with a round trip of up to
200 ms, up to 3 % packet loss, duplicates and reordering. Afterwards the installed patch must be
the served file byte for byte, the backup the patch that was in place before (an existing backup
never overwritten), PatchStatus "2" and PatchInfo the served identifier.

A third of the runs use the connector built with the test operator's key, and every patch they
serve is signed, each newer than the one before. In some of them the download's first connection
reaches a forger, whose patch the connector must refuse without changing anything, until the
player closes it and starts it again.

  soak.py --runs N [--seed S]          N runs; the run seeds come from S (random when absent)
  soak.py --replay SEED [SEED...]      those runs again, exactly
  soak.py --wine ...                   the same with tolvane.exe under Wine (inside a
                                       wine-session; needs --exe --signed-exe --stub --probe
                                       --source --build)
  soak.py --summary FILE...            adds up the summaries that --summary-out wrote

The Linux runs take their programs from the environment like the end-to-end tests
(TOLVANE_BIN, TOLVANE_PATCHD, TOLVANE_REG, TOLVANE_STUB_GAME; the emulator from TOLVANE_LINKEMU;
the connector built with the test key, target tolvane-signed, from TOLVANE_SIGNED_BIN) and move
into a private network namespace first. Nothing leaves the two namespaces the soak makes.
"""

import argparse
import base64
import collections
import functools
import hashlib
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from kit import connector as drivers
from kit import env, netns, records
from kit.patchd import PatchServer
from kit.waits import wait_until
from kit.wine import WineSession

# The connector built with the test operator's key.
SIGNED_BIN = os.path.abspath(os.environ["TOLVANE_SIGNED_BIN"]) \
    if os.environ.get("TOLVANE_SIGNED_BIN") else ""
KEYS = os.path.join(env.SOURCE_ROOT, "tests", "signing", "keys")

KIB, MIB = 1024, 1024 * 1024
MAX_BLOCK = MIB
# Ping-pong round trips per download are kept below these, so no run takes minutes.
MAX_BLOCKS = 30000
MAX_SPLIT_BLOCKS = 150  # each split block pauses 20 ms
# Every block costs a round trip of the link (and the emulator's own hop): at most about this
# many seconds of them per download.
LINK_SECONDS = {"short": 4, "long": 10}
EMULATOR_HOP_MS = 0.5
RETRANSMIT_MS = 200
MAX_RTT_MS = 200
MAX_LOSS, MAX_DUPLICATE, MAX_REORDER = 0.03, 0.02, 0.05
# The connector is started with these words (any but "-local" alone reach TOLVANE_PATCH_HOST,
# the far end of the link); the game must receive them.
ARGUMENTS = ["-soak"]
CONFIG_KEY = drivers.CONFIG_KEY
OLD_PATCH = b"the patch that was in place before"
OLD_BACKUP = b"a backup the user already had"
REFUSED = "tolvane: patch refused: "
MAX_VERSION = 10 ** 15 - 1
# A signed run's patches in the order it serves them, each one version above the one before.
VERSION_STEP = {"earlier": 0, "other": 1, "served": 2, "new": 3}
# How long a connector that refused a forged patch is watched for another connection before the
# player closes it: past its 5 s reconnection timer and the link's round trip.
FORGER_WATCH = 6.0


class RunFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise RunFailed(message)


# --- the plan of a run ----------------------------------------------------------------------

# Sizes by weight: the short run mostly small, the long one up to the largest patches.
SIZE_TIERS = {
    "short": [(10, "edge"), (40, 16 * KIB), (30, 512 * KIB), (15, 4 * MIB), (5, 16 * MIB)],
    "long": [(10, "edge"), (30, 16 * KIB), (25, 512 * KIB), (20, 8 * MIB), (10, 32 * MIB),
             (5, 64 * MIB)],
}


def choose_size(rng, profile):
    tiers = SIZE_TIERS[profile]
    top = rng.choices([t[1] for t in tiers], weights=[t[0] for t in tiers])[0]
    if top == "edge":
        return rng.choice([0, 1, 2, 5, 6, 4095, 4096, 4097, 64 * MIB if profile == "long" else MIB])
    return rng.randint(0, top)


def choose_block(rng, size, max_blocks):
    smallest = max(1, -(-size // max_blocks))
    if rng.random() < 0.2:
        edges = [1, 2, size - 1, size, size + 1, MAX_BLOCK]
        fitting = [b for b in edges if smallest <= b <= MAX_BLOCK]
        if fitting:
            return rng.choice(fitting)
    # Log-uniform between the smallest allowed and 1 MiB.
    low, high = smallest.bit_length() - 1, MAX_BLOCK.bit_length() - 1
    return min(MAX_BLOCK, max(smallest, int(2 ** rng.uniform(low, high))))


def draw_link(rng):
    """Round trip log-uniform from 0.5 ms to 200 ms; each kind of damage present in three runs
    of four, uniform up to its limit."""
    def damage(limit):
        return round(rng.uniform(0, limit), 4) if rng.random() < 0.75 else 0.0
    return {"rtt_ms": round(2 ** rng.uniform(-1, math.log2(MAX_RTT_MS)), 2),
            "loss": damage(MAX_LOSS), "duplicate": damage(MAX_DUPLICATE),
            "reorder": damage(MAX_REORDER), "seed": rng.getrandbits(32)}


def link_max_blocks(link, profile):
    # A lost packet of a block or its answer, alone in flight, waits for the retransmission
    # timer (at least 200 ms) instead of a fast retransmit.
    block_ms = (link["rtt_ms"] + EMULATOR_HOP_MS +
                2 * link["loss"] * (RETRANSMIT_MS + link["rtt_ms"]))
    return max(20, int(LINK_SECONDS[profile] * 1000 / block_ms))


def make_plan(seed, profile):
    rng = random.Random(seed)
    plan = {"seed": seed, "size": choose_size(rng, profile), "link": draw_link(rng)}
    faults = {}
    if rng.random() < 0.2:
        faults["split"] = True
    if rng.random() < 0.2:
        faults["merge"] = True
    max_blocks = MAX_BLOCKS
    if "split" in faults:
        max_blocks = MAX_SPLIT_BLOCKS
    max_blocks = min(max_blocks, link_max_blocks(plan["link"], profile))
    if plan["size"] > max_blocks * MAX_BLOCK:
        plan["size"] = max_blocks * MAX_BLOCK
    plan["block"] = choose_block(rng, plan["size"], max_blocks)
    size = plan["size"]

    # What earlier runs left behind.
    prior = {}
    if rng.random() < 0.45:
        prior["patch"] = rng.choice(["installed", "by hand"])
    if rng.random() < 0.2:
        prior["backup"] = True
    roll = rng.random()
    if roll < 0.15 and size > 0:
        prior["interrupted"] = "this patch"
        prior["interrupted_at"] = rng.randrange(size)
    elif roll < 0.25:
        prior["interrupted"] = "another patch"
        prior["interrupted_at"] = rng.randrange(1, 64 * KIB)
    elif roll < 0.32:
        prior["stale"] = rng.randint(0, 100000)
    plan["prior"] = prior

    # Cut and stall are one fault of the server each connection: at most one of them.
    if rng.random() < 0.3:
        faults["cut"] = [rng.randint(0, max(0, size - 1)), rng.choice([1, 1, 1, 2, 3])]
    elif size > 0 and rng.random() < 0.15:
        faults["stall"] = [rng.randrange(size), 1]
    if size > 0 and rng.random() < 0.15:
        new = rng.random() < 0.5
        faults["restart"] = {
            "at": rng.randrange(size),
            "new_size": choose_size(rng, profile) if new else None,
            "signal": rng.choice(["KILL", "TERM"]),
            "pause": round(rng.uniform(0, 2), 2),
        }
        if new:
            new_size = min(faults["restart"]["new_size"], max_blocks * plan["block"])
            faults["restart"]["new_size"] = new_size
    # A damaged resume: one byte of the interrupted download changed on disk, under a SHA-256
    # identifier that must catch it. Drawn apart, so that a seed's other draws stay as they were.
    extra = random.Random(f"damaged-{seed}")
    if prior.get("interrupted") == "this patch" and prior["interrupted_at"] > 0 \
            and extra.random() < 0.4:
        faults["damaged"] = extra.randrange(prior["interrupted_at"])
    plan["faults"] = faults
    # The download itself at the server's own block size, which it sizes to the connection (a
    # third of the file for a far client); drawn apart as well.
    plan["server_blocks"] = random.Random(f"server-blocks-{seed}").random() < 0.25
    draw_signing(plan, random.Random(f"signed-{seed}"))
    return plan


def draw_signing(plan, rng):
    """A third of the runs with the connector built with the operator's key: "signed" is the
    version of the first patch the run serves. Half of those meet a forger first."""
    plan["signed"] = None
    if rng.random() >= 1 / 3:
        return
    first = rng.choice([1, rng.randint(2, 10 ** 6), rng.randint(202601010000, 209912312359),
                        MAX_VERSION - VERSION_STEP["new"]])
    plan["signed"] = first
    if rng.random() >= 0.5:
        return
    prior = plan["prior"]
    kinds = ["other key", "unsigned"]
    # Only an installed signed patch (status "2", no download begun since) has a version to
    # stay above; the forger then offers an older one in half the runs.
    if prior.get("patch") == "installed" and "interrupted" not in prior:
        kinds += ["older", "older"]
    kind = rng.choice(kinds)
    forger = {"kind": kind, "size": rng.randint(0, 64 * KIB)}
    if kind == "other key":
        forger["version"] = first + VERSION_STEP["served"]
    elif kind == "older":
        # Down to the installed version itself, which is refused for other content too.
        forger["version"] = first - rng.randint(0, min(first - 1, 1000))
    plan["faults"]["forger"] = forger


@functools.lru_cache(maxsize=None)
def private_key(name):
    with open(os.path.join(KEYS, name + ".pem"), "rb") as pem:
        return serialization.load_pem_private_key(pem.read(), password=None)


def signed_identifier(key, version, path):
    """s1.<version>.<size>.<sha256>.<base64url r||s> of the file at `path`, signed with `key`."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MIB), b""):
            digest.update(piece)
    text = f"s1.{version}.{os.path.getsize(path)}.{digest.hexdigest()}"
    r, s = decode_dss_signature(private_key(key).sign(text.encode(), ec.ECDSA(hashes.SHA256())))
    signature = base64.urlsafe_b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big"))
    return text + "." + signature.rstrip(b"=").decode()


def fault_kinds(plan):
    kinds = ["signed"] if plan.get("signed") is not None else []
    for name, value in plan["faults"].items():
        if name == "restart":
            kinds.append("restart-new" if value["new_size"] is not None else "restart-same")
        else:
            kinds.append(name)
    if plan.get("server_blocks"):
        kinds.append("server-blocks")
    link = plan["link"]
    kinds += [name for name in ("loss", "duplicate", "reorder") if link[name] > 0]
    kinds.append("rtt<10ms" if link["rtt_ms"] < 10 else
                 "rtt 10-100ms" if link["rtt_ms"] < 100 else "rtt>=100ms")
    return kinds


def describe(plan):
    faults = []
    for name, value in plan["faults"].items():
        if name in ("cut", "stall"):
            faults.append(f"{name}@{value[0]}x{value[1]}")
        elif name == "damaged":
            faults.append(f"damaged@{value}")
        elif name == "forger":
            version = f" v{value['version']}" if "version" in value else ""
            faults.append(f"forger({value['kind']}{version},{value['size']} B)")
        elif name == "restart":
            what = f"new {value['new_size']} B" if value["new_size"] is not None else "same"
            faults.append(f"restart@{value['at']}({what},SIG{value['signal']},"
                          f"{value['pause']}s)")
        else:
            faults.append(name)
    prior = ",".join(f"{k}={v}" if v is not True else k for k, v in plan["prior"].items())
    link = plan["link"]
    block = "the server's" if plan.get("server_blocks") else plan["block"]
    signed = f"signed from v{plan['signed']} " if plan.get("signed") is not None else ""
    return (f"{signed}size={plan['size']} block={block} prior=[{prior}] "
            f"faults=[{' '.join(faults) or 'none'}] link=[rtt {link['rtt_ms']} ms, "
            f"loss {link['loss']}, dup {link['duplicate']}, reorder {link['reorder']}]")


# --- the connectors -------------------------------------------------------------------------


class Output:
    """What the connector writes to its output file, from its latest start on."""

    def mark_start(self):
        self.output_from = os.path.getsize(self.output) if os.path.exists(self.output) else 0

    def lines_since_start(self):
        """The complete lines of the latest start."""
        with open(self.output, "rb") as out:
            out.seek(self.output_from)
            text = out.read().decode("utf-8", "replace")
        return [line.rstrip("\r") for line in text.split("\n")[:-1]]

    def log_tail(self):
        try:
            with open(self.output, "rb") as out:
                return out.read()[-3000:].decode("utf-8", "replace")
        except OSError:
            return ""


class LinuxConnector(Output):
    """The Linux `tolvane` (or the one built with the test key) in a game directory with its own
    registry store."""

    name = "linux"

    def __init__(self, root, program):
        self.root = root
        self.driver = drivers.LinuxConnector(root, program)
        self.output = os.path.join(root, "tolvane.out")
        self.process = None

    def game_dir(self):
        path = os.path.join(self.root, "game")
        os.mkdir(path)
        shutil.copy2(env.STUB, os.path.join(path, "game.exe"))
        return path

    def start(self, game):
        self.mark_start()
        with open(self.output, "ab") as out:
            self.process = self.driver.start(game, ARGUMENTS, host=netns.FAR_ADDRESS,
                                             stdout=out, stderr=out)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RunFailed(f"tolvane did not end within {timeout} s") from None

    def close_button(self):
        """The user leaves mid-download (Ctrl-C acts as the close button)."""
        check(self.driver.close_button(self.process) == 128 + signal.SIGINT,
              "tolvane did not end on SIGINT")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def settle(self, game):
        self.recorded = [launch.words for launch in records.await_launches(game, 1)]

    def patch_state(self):
        return (self.driver.reg_get(CONFIG_KEY, "PatchInfo"),
                self.driver.reg_get(CONFIG_KEY, "PatchStatus"))

    def launches(self, game):
        return self.recorded


class WineConnector(Output):
    """tolvane.exe (or the one built with the test key) under Wine, in the prefix of the
    surrounding wine-session; its standard error goes to a file."""

    name = "wine"

    def __init__(self, root, session, exe):
        self.root = root
        self.session = session
        self.driver = drivers.WineConnector(session.wine, exe)
        self.output = os.path.join(root, "tolvane.err")
        self.process = None
        self.driver.clear_registry()

    def game_dir(self):
        path = os.path.join(self.root, "game")
        os.mkdir(path)
        shutil.copy(self.session.stub, os.path.join(path, "game.exe"))
        return path

    def start(self, game):
        # Its standard error to a file, never a pipe: a Wine service may inherit it.
        self.mark_start()
        with open(self.output, "ab") as err:
            self.process = self.session.track(self.driver.start(
                game, ARGUMENTS, host=netns.FAR_ADDRESS, stdout=subprocess.DEVNULL, stderr=err))

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RunFailed(f"tolvane.exe did not end within {timeout} s") from None

    def close_button(self):
        self.driver.close_button(self.process)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def settle(self, game):
        # The stub game runs on after the connector has ended. The registry is read through the
        # running wineserver, which holds every value the connector wrote.
        self.recorded = [launch.words for launch in records.await_launches(game, 1)]

    def patch_state(self):
        return (self.driver.reg_get(CONFIG_KEY, "PatchInfo"),
                self.driver.reg_get(CONFIG_KEY, "PatchStatus"))

    def launches(self, game):
        return self.recorded


# --- one run --------------------------------------------------------------------------------


class Run:
    def __init__(self, plan, connector, root, link):
        self.link = link
        self.plan = plan
        self.connector = connector
        self.root = root
        self.servers = []
        self.main_from = 0  # servers before this one prepared the earlier state

    def patch(self, name, size, seed):
        path = os.path.join(self.root, name)
        with open(path, "wb") as out:
            out.write(random.Random(seed).randbytes(size))
        return path

    def identifier(self, patch, role, plain):
        """`plain`, or in a signed run the operator's identifier of `patch` with the version of
        its `role` (VERSION_STEP)."""
        if self.plan.get("signed") is None:
            return plain
        return signed_identifier("operator", self.plan["signed"] + VERSION_STEP[role], patch)

    def serve(self, patch, patch_id, *options, block=None):
        """`block`: the server's block size; the plan's by default, "server" for its own."""
        workdir = os.path.join(self.root, f"server-{len(self.servers) + 1}")
        os.mkdir(workdir)
        block = block or ("server" if self.plan.get("server_blocks") else self.plan["block"])
        sizing = [] if block == "server" else ["--block-size", str(block)]
        server = PatchServer(workdir, patch, "--id", patch_id, *sizing, *options,
                             bind=netns.FAR_ADDRESS, namespace=self.link.far)
        self.servers.append(server)
        return server

    def stop_servers(self):
        for server in self.servers:
            server.stop()

    def write_options(self):
        faults = self.plan["faults"]
        return (["--split-writes"] if "split" in faults else []) + \
            (["--merge-writes"] if "merge" in faults else [])

    def interrupt_at(self, game, patch, patch_id, at, block=None):
        """An earlier start of the connector that the user closed after `at` bytes."""
        server = self.serve(patch, patch_id, "--stall-after", str(at), "--cut-connections",
                            "1000", block=block)
        self.connector.start(game)
        server.wait_for("stalled", 60)
        partial = os.path.join(game, "_Downloading.mpq")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= at,
                            30, f"{at} bytes of the interrupted download on disk")
        self.connector.close_button()
        server.stop()

    def setup_block(self):
        """Block size for the earlier starts that only set the scene: the run's own, unless so
        small that their round trips would outlast the run's bound."""
        return max(self.plan["block"], 4 * KIB)

    def prepare(self, game, served, served_id):
        prior = self.plan["prior"]
        seed = self.plan["seed"]
        if prior.get("patch") == "installed":
            old = self.patch("earlier.bin", 3000 + seed % 5000, seed + 1)
            self.serve(old, self.identifier(old, "earlier", f"earlier-{seed}"),
                       block=self.setup_block())
            self.connector.start(game)
            code = self.connector.wait(60)
            check(code == 0, f"the earlier install ended with {code}, not 0")
            self.connector.settle(game)
            self.servers[-1].stop()
            os.remove(os.path.join(game, "game-record.txt"))
            if os.path.exists(os.path.join(game, "Patch_D2.mpq.bak")):
                os.remove(os.path.join(game, "Patch_D2.mpq.bak"))
        elif prior.get("patch") == "by hand":
            with open(os.path.join(game, "Patch_D2.mpq"), "wb") as out:
                out.write(OLD_PATCH)
        if prior.get("backup"):
            with open(os.path.join(game, "Patch_D2.mpq.bak"), "wb") as out:
                out.write(OLD_BACKUP)
        if prior.get("interrupted") == "this patch":
            self.interrupt_at(game, served, served_id, prior["interrupted_at"])
        elif prior.get("interrupted") == "another patch":
            other = self.patch("other.bin", prior["interrupted_at"] + 5000, seed + 2)
            self.interrupt_at(game, other, self.identifier(other, "other", f"other-{seed}"),
                              prior["interrupted_at"], block=self.setup_block())
        if "damaged" in self.plan["faults"]:
            with open(os.path.join(game, "_Downloading.mpq"), "r+b") as out:
                out.seek(self.plan["faults"]["damaged"])
                byte = out.read(1)
                out.seek(self.plan["faults"]["damaged"])
                out.write(bytes([byte[0] ^ 0x5A]))
        if "stale" in prior:
            with open(os.path.join(game, "_Downloading.mpq"), "wb") as out:
                out.write(random.Random(seed + 3).randbytes(prior["stale"]))

    def game_state(self, game):
        """The files a refused patch must leave alone (their SHA-256), and the stored state."""
        state = {}
        for name in ("Patch_D2.mpq", "Patch_D2.mpq.bak", "_Downloading.mpq"):
            path = os.path.join(game, name)
            if os.path.exists(path):
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for piece in iter(lambda: f.read(MIB), b""):
                        digest.update(piece)
                state[name] = digest.hexdigest()
        state["PatchInfo"], state["PatchStatus"] = self.connector.patch_state()
        return state

    def refusal(self, timeout):
        """What the connector said after "patch refused: " in its latest start."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.connector.lines_since_start():
                if line.startswith(REFUSED):
                    return line[len(REFUSED):]
            code = self.connector.process.poll()
            if code is not None:
                raise RunFailed(f"the connector ended with {code} without refusing the forged "
                                "patch")
            if time.monotonic() > deadline:
                raise RunFailed(f"the connector refused nothing within {timeout} s")
            time.sleep(0.05)

    def forged_start(self, game):
        """The download's first connection reaches a forger. The connector must refuse its
        patch, change nothing, start no game and connect no more, until the player closes it."""
        forger, seed = self.plan["faults"]["forger"], self.plan["seed"]
        forged = self.patch("forged.bin", forger["size"], seed + 5)
        if forger["kind"] == "unsigned":
            with open(forged, "rb") as f:
                forged_id = hashlib.sha256(f.read()).hexdigest()
            reason = "the announced patch is not signed"
        elif forger["kind"] == "other key":
            forged_id = signed_identifier("other", forger["version"], forged)
            reason = "the announced patch is not signed by a known key"
        else:
            forged_id = signed_identifier("operator", forger["version"], forged)
            installed = self.plan["signed"] + VERSION_STEP["earlier"]
            reason = (f"version {forger['version']} is not newer than the installed version "
                      f"{installed}")
        state = self.game_state(game)
        server = self.serve(forged, forged_id, block=self.setup_block())
        self.connector.start(game)
        said = self.refusal(60)
        check(said == reason, f"the forged patch was refused because {said!r}, not {reason!r}")
        time.sleep(FORGER_WATCH)
        check(self.connector.process.poll() is None,
              "the connector did not wait for the player after refusing the forged patch")
        connections = server.connections()
        check(connections == 1, f"the connector reached the forger {connections} times, not once")
        self.connector.close_button()
        server.stop()
        after = self.game_state(game)
        changed = [name for name in sorted(set(state) | set(after))
                   if state.get(name) != after.get(name)]
        check(not changed, f"the refused start changed {', '.join(changed)}: {after}, "
                           f"before {state}")
        check(not os.path.exists(os.path.join(game, "game-record.txt")),
              "the refused start started the game")

    def snapshot(self, game):
        files = {}
        for name in ("Patch_D2.mpq", "Patch_D2.mpq.bak"):
            path = os.path.join(game, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
        return files

    def execute(self):
        plan, faults = self.plan, self.plan["faults"]
        seed = plan["seed"]
        served = self.patch("served.bin", plan["size"], seed)
        served_id = f"soak-{seed}"
        if "damaged" in faults:
            with open(served, "rb") as f:
                served_id = hashlib.sha256(f.read()).hexdigest()
        served_id = self.identifier(served, "served", served_id)
        game = self.connector.game_dir()
        self.prepare(game, served, served_id)
        before = self.snapshot(game)
        self.main_from = len(self.servers)
        partial = os.path.join(game, "_Downloading.mpq")
        resumed_from = (os.path.getsize(partial) if plan["prior"].get("interrupted") ==
                        "this patch" else 0)
        if "forger" in faults:
            self.forged_start(game)

        fault_options = []
        if "cut" in faults:
            fault_options = ["--cut-after", str(faults["cut"][0]),
                             "--cut-connections", str(faults["cut"][1])]
        elif "stall" in faults:
            fault_options = ["--stall-after", str(faults["stall"][0]),
                             "--cut-connections", str(faults["stall"][1])]
        restart = faults.get("restart")
        final, final_id = served, served_id
        started = time.monotonic()
        if restart:
            # The first connection resumes where an earlier start stopped, if one did.
            at = restart["at"] % (plan["size"] - resumed_from)
            first = self.serve(served, served_id, "--stall-after", str(at),
                               "--cut-connections", "1", *self.write_options())
            self.connector.start(game)
            wait_until(lambda: first.events("stalled") or self.connector.process.poll() is not None,
                       60, "the download to reach the restart point")
            check(self.connector.process.poll() is None,
                  "the connector ended before the server restart")
            first.process.send_signal(getattr(signal, "SIG" + restart["signal"]))
            # On SIGTERM the server lets a download in flight run for up to 30 s; a stalled one
            # lasts until the connector's watchdog gives up on it.
            first.process.wait(timeout=40)
            time.sleep(restart["pause"])
            if restart["new_size"] is not None:
                final = self.patch("new.bin", restart["new_size"], seed + 4)
                final_id = self.identifier(final, "new", f"soak-{seed}-new")
            self.serve(final, final_id, *fault_options, *self.write_options())
        else:
            self.serve(final, final_id, *fault_options, *self.write_options())
            self.connector.start(game)

        # Bounded by the faults: each stall or restart costs the watchdog's or the retry's time.
        timeout = 150 + 15 * (faults.get("stall", [0, 0])[1] + (1 if restart else 0))
        code = self.connector.wait(timeout)
        self.elapsed = time.monotonic() - started
        check(code == 0, f"tolvane ended with {code}, not 0")
        self.connector.settle(game)
        self.verify(game, before, final, final_id, resumed_from if final == served else 0,
                    restart)

    def verify(self, game, before, final, final_id, resumed_from, restart):
        installed = os.path.join(game, "Patch_D2.mpq")
        check(os.path.isfile(installed), "no Patch_D2.mpq")
        with open(installed, "rb") as got, open(final, "rb") as want:
            got_bytes, want_bytes = got.read(), want.read()
        if got_bytes != want_bytes:
            first_diff = next((i for i, (a, b) in enumerate(zip(got_bytes, want_bytes)) if a != b),
                              min(len(got_bytes), len(want_bytes)))
            raise RunFailed(f"Patch_D2.mpq differs from the served file: {len(got_bytes)} bytes "
                            f"for {len(want_bytes)}, first difference at byte {first_diff}")
        check(not os.path.exists(os.path.join(game, "_Downloading.mpq")),
              "_Downloading.mpq is left behind")

        backup = os.path.join(game, "Patch_D2.mpq.bak")
        expected_backup = before.get("Patch_D2.mpq.bak", before.get("Patch_D2.mpq"))
        if expected_backup is None:
            check(not os.path.exists(backup), "a backup appeared with no patch in place before")
        else:
            check(os.path.isfile(backup), "the patch in place before was not kept as the backup")
            with open(backup, "rb") as f:
                check(f.read() == expected_backup,
                      "Patch_D2.mpq.bak is not the patch in place before (or was overwritten)")

        info, status = self.connector.patch_state()
        check(status == ("REG_SZ", "2"), f"PatchStatus is {status}, not REG_SZ \"2\"")
        check(info == ("REG_SZ", final_id), f"PatchInfo is {info}, not {final_id!r}")
        check(self.connector.launches(game) == [ARGUMENTS],
              f"the game was started {self.connector.launches(game)}, not once with {ARGUMENTS}")

        # A download that resumes never fetches a byte twice: cut connections deliver what they
        # sent, so the last server's connections add up to the file less what was on disk.
        # A damaged resume is fetched once more, whole.
        if not restart:
            sent = sum(self.servers[-1].sent_by_connection().values())
            if "damaged" in self.plan["faults"]:
                resumed_from -= len(want_bytes)
            check(sent == len(want_bytes) - resumed_from,
                  f"the server sent {sent} content bytes for {len(want_bytes)} "
                  f"({resumed_from} were on disk)")


# --- the soak ---------------------------------------------------------------------------------


def run_one(seed, args, session, keep_dir):
    plan = make_plan(seed, args.profile)
    root = os.path.abspath(tempfile.mkdtemp(prefix=f"soak-{seed}-", dir=args.workdir))
    signed = plan["signed"] is not None
    if args.wine:
        connector = WineConnector(root, session, args.signed_exe if signed else args.exe)
    else:
        connector = LinuxConnector(root, SIGNED_BIN if signed else env.BIN)
    link = netns.Link(**plan["link"])
    run = Run(plan, connector, root, link)
    problem = None
    try:
        run.execute()
    except (RunFailed, AssertionError, subprocess.TimeoutExpired) as error:
        problem = str(error) or type(error).__name__
    except Exception as error:  # a fault of the soak itself still reports the seed
        problem = f"{type(error).__name__}: {error}\n{traceback.format_exc()}"
    finally:
        connector.kill()
        run.stop_servers()
        link.close()
    if problem:
        details = [f"  {problem}"]
        for i, server in enumerate(run.servers, 1):
            details.append(f"  server {i} log (end):\n" + server.log()[-2000:])
        details.append("  connector output (end):\n" + connector.log_tail())
        details.append("  link: " + link.report())
        if keep_dir:
            kept = os.path.join(keep_dir, f"{connector.name}-{seed}")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(root, kept, symlinks=True)
            details.append(f"  files kept in {kept}")
        problem = "\n".join(details)
    # Connections of the download itself: more than the faults explain means the watchdog or
    # the retry stepped in.
    connections = sum(server.connections() for server in run.servers[run.main_from:])
    shutil.rmtree(root, ignore_errors=True)
    return plan, problem, getattr(run, "elapsed", 0.0), connections


def print_summary(summary, out=sys.stdout):
    print(f"runs: {summary['runs']}  ({', '.join(f'{k} {v}' for k, v in summary['by_connector'].items())})",
          file=out)
    faults = summary["faults"]
    print("faults by kind: " + (", ".join(f"{k} {faults[k]}" for k in sorted(faults)) or "none"),
          file=out)
    print(f"failures: {len(summary['failures'])}" +
          "".join(f"\n  {f['connector']} seed {f['seed']}: {f['first_line']}"
                  for f in summary["failures"]), file=out)
    for note in summary.get("notes", []):
        print(note, file=out)


def merge_summaries(paths):
    total = {"runs": 0, "by_connector": collections.Counter(), "faults": collections.Counter(),
             "failures": [], "notes": []}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            part = json.load(f)
        total["runs"] += part["runs"]
        total["by_connector"].update(part["by_connector"])
        total["faults"].update(part["faults"])
        total["failures"] += part["failures"]
        total["notes"] += [n for n in part.get("notes", []) if n not in total["notes"]]
    return total


def wine_session(args):
    return WineSession("soak", args.exe, args.stub, args.probe, args.build)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--seed", type=lambda s: int(s, 0))
    parser.add_argument("--replay", nargs="+", type=lambda s: int(s, 0))
    parser.add_argument("--profile", choices=sorted(SIZE_TIERS), default="short")
    parser.add_argument("--workdir", default=None, help="where runs keep their files")
    parser.add_argument("--keep-failures", default=None, help="copy a failed run's files here")
    parser.add_argument("--summary-out", default=None)
    parser.add_argument("--summary", nargs="+", help="print the sum of these summaries")
    parser.add_argument("--wine", action="store_true")
    for option in ("--exe", "--signed-exe", "--stub", "--probe", "--source", "--build"):
        parser.add_argument(option)
    args = parser.parse_args()
    # A soak stopped from outside still stops its servers and connectors.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

    if args.summary:
        total = merge_summaries(args.summary)
        print_summary(total)
        return 1 if total["failures"] else 0

    session = None
    if args.wine:
        # The connectors run in their game directories: relative paths would not reach them.
        for option in ("exe", "signed_exe", "stub", "probe"):
            if getattr(args, option):
                setattr(args, option, os.path.abspath(getattr(args, option)))
        if os.environ.get("TOLVANE_WINE_NETNS") != "1":
            sys.exit("soak: the Wine runs need a wine-session in its own network namespace")
        session = wine_session(args)
    else:
        missing = env.missing_programs("TOLVANE_BIN", "TOLVANE_REG", "TOLVANE_STUB_GAME",
                                       "TOLVANE_PATCHD")
        if missing:
            sys.exit("soak: " + "; ".join(missing))
        netns.enter_private_network()

    notes = []
    if args.replay:
        seeds = args.replay
    else:
        master = args.seed if args.seed is not None else random.SystemRandom().getrandbits(32)
        print(f"soak: {args.runs} {'Wine' if args.wine else 'Linux'} runs, master seed {master} "
              f"(profile {args.profile})", flush=True)
        rng = random.Random(master)
        seeds = [rng.getrandbits(32) for _ in range(args.runs)]
    if any(make_plan(seed, args.profile)["signed"] is not None for seed in seeds):
        signed = args.signed_exe if args.wine else SIGNED_BIN
        if not signed or not os.access(signed, os.R_OK if args.wine else os.X_OK):
            sys.exit("soak: signed runs need the connector built with the test key "
                     f"({'--signed-exe' if args.wine else 'TOLVANE_SIGNED_BIN'}): {signed!r}")

    name = "wine" if args.wine else "linux"
    summary = {"runs": 0, "by_connector": {name: 0}, "faults": collections.Counter(),
               "failures": [], "notes": notes}
    try:
        for index, seed in enumerate(seeds, 1):
            plan, problem, elapsed, connections = run_one(seed, args, session,
                                                          args.keep_failures)
            summary["runs"] += 1
            summary["by_connector"][name] += 1
            summary["faults"].update(fault_kinds(plan) or ["none"])
            verdict = "ok" if problem is None else "FAILED"
            print(f"run {index}/{len(seeds)} {name} seed {seed}: {describe(plan)} -> {verdict} "
                  f"({elapsed:.1f} s, {connections} connections)", flush=True)
            if problem:
                print(problem, flush=True)
                print(f"  replay: soak.py {'--wine ' if args.wine else ''}--profile "
                      f"{args.profile} --replay {seed}", flush=True)
                summary["failures"].append({"connector": name, "seed": seed,
                                            "first_line": problem.strip().splitlines()[0]})
    finally:
        if session is not None:
            session.cleanup()
        if args.summary_out:
            with open(args.summary_out, "w", encoding="utf-8") as f:
                json.dump(summary, f)
    print_summary(summary)
    return 1 if summary["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
