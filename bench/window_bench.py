#!/usr/bin/env python3
"""Requests in flight over real round trips: the connector against curl + nginx through the link
emulator, at round trips of 20, 80 and 200 ms and 100 Mbit/s, against a plain server (every
"REDY-" answered with the next block) at 4, 16, 64 and 256 KiB blocks, one whose blocks vary from
8 to 64 KiB, tolvane-patchd alone and behind nginx's stream proxy (it then sees the proxy's round
trip and picks 1 MiB blocks; 4 times the patch), and the servers that do not pipeline (one
request per read, glued requests dropped, one read taken as one message).

  bench/window_bench.py [--runs N] [--rtt MS,...] [--rate MBIT] [--loss P] [--size-mib N]
                        [--servers KIND[:KIB],...] [--baseline TOLVANE] [--baseline-everywhere]
                        [--results DIR]

runs `scripts/bench --only window` with these settings (it builds linux-release, moves into
a private network namespace and starts the far side); `scripts/bench --window` runs it with
the others. With --baseline, an older connector (one request per arrival) is timed in the same
rounds, the "today" beside each figure (beside every row with --baseline-everywhere, to compare
two builds of the window). --servers keeps only the rows named, as in plain:16,patchd.

The servers are tests/requests/request_servers.py (Python, one thread per connection) and
tolvane-patchd, in the far namespace; curl fetches the same file from nginx there. Each client
runs once per round, in turn, and each figure is the median of the rounds with the slowest and
fastest beside it, and the ratio of its slowest run too. The connector is timed as a whole run
(start to game.exe, install and the patch server's completion wait included), curl until its
file is durable. Peak memory is the connector's maximum resident set size over all its runs.
Every server announces its default identifier, the patch's SHA-256, so the connector verifies
what it downloads, as every player's does.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SERVER_SCRIPT = os.path.join(ROOT, "tests", "requests", "request_servers.py")
KIB = 1024
MIB = 1024 * KIB
# Settings from the environment, so that scripts/bench's own options stay its own.
SETTINGS = {"rtt": "TOLVANE_WINDOW_RTT", "rate": "TOLVANE_WINDOW_RATE",
            "size": "TOLVANE_WINDOW_SIZE_MIB", "runs": "TOLVANE_WINDOW_RUNS",
            "loss": "TOLVANE_WINDOW_LOSS",
            "baseline": "TOLVANE_WINDOW_BASELINE", "servers": "TOLVANE_WINDOW_SERVERS",
            "everywhere": "TOLVANE_WINDOW_BASELINE_EVERYWHERE"}


def settings():
    env = os.environ
    return {"rtts": [float(v) for v in env.get(SETTINGS["rtt"], "20,80,200").split(",")],
            "rate": float(env.get(SETTINGS["rate"], "100")),
            "loss": float(env.get(SETTINGS["loss"], "0")),
            "size": int(float(env.get(SETTINGS["size"], "8")) * MIB),
            "runs": int(env.get(SETTINGS["runs"], "5")),
            "baseline": env.get(SETTINGS["baseline"], ""),
            "servers": [v for v in env.get(SETTINGS["servers"], "").split(",") if v],
            "everywhere": env.get(SETTINGS["everywhere"], "") == "1"}


def chosen(servers, names):
    """The rows named as KIND or KIND:KIB (all of them if none is named)."""
    if not names:
        return servers
    return [row for row in servers
            if row[0] in names or (row[1] and f"{row[0]}:{row[1] // KIB}" in names)]


class Patchd:
    """tolvane-patchd in the far namespace with its default identifier (the patch's SHA-256); on
    the patch port, or behind nginx's stream proxy there, as OPERATORS.md has it."""

    BACKEND_PORT = 6112

    def __init__(self, bench, patch, proxied):
        from kit.waits import wait_ready_file  # the kit is on the path once scripts/bench runs

        ready = bench.path("patchd-window.ready")
        if os.path.exists(ready):
            os.remove(ready)
        self.processes = []
        port = self.BACKEND_PORT if proxied else 6110
        patchd = bench.far.popen([bench.patchd, "--file", patch, "--bind", "0.0.0.0", "--port",
                                  str(port), "--ready-file", ready], stderr=subprocess.DEVNULL)
        self.processes.append(patchd)
        if not wait_ready_file(patchd, ready, 30):
            raise RuntimeError("tolvane-patchd did not start")
        if proxied:
            self.processes.append(start_stream_proxy(bench, port))

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)


def start_stream_proxy(bench, backend_port):
    """nginx's stream proxy on the patch port, in front of 127.0.0.1:backend_port."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    info = subprocess.run([nginx, "-V"], capture_output=True, text=True, timeout=10).stderr
    load = ""
    if "--with-stream=dynamic" in info or "--with-stream " not in info + " ":
        match = re.search(r"--modules-path=(\S+)", info)
        load = "load_module {}/ngx_stream_module.so;".format(
            match.group(1) if match else "/usr/lib/nginx/modules")
    process = bench.nginx("nginx-stream", lambda conf_dir: f"""stream {{
  server {{
    listen 6110;
    proxy_pass 127.0.0.1:{backend_port};
  }}
}}
""", first=load)
    deadline = time.monotonic() + 10
    probe = "import socket; socket.create_connection(('127.0.0.1', 6110), 1).close()"
    while bench.far.run([sys.executable, "-c", probe]).returncode != 0:
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("nginx's stream proxy did not start")
        time.sleep(0.05)
    return process


class PythonServer:
    """request_servers.py in the far namespace on the patch port, which the connector dials."""

    def __init__(self, bench, kind, patch, block):
        from kit.waits import wait_ready_file

        ready = bench.path("requests.ready")
        if os.path.exists(ready):
            os.remove(ready)
        cipher = os.path.join(ROOT, "build", "linux-release", "tools", "tolvane-cipher",
                              "tolvane-cipher")
        env = dict(os.environ, TOLVANE_CIPHER=cipher)
        self.process = bench.far.popen(
            [sys.executable, SERVER_SCRIPT, kind, "--file", patch, "--block", str(block), "--bind",
             "0.0.0.0", "--port", "6110", "--ready-file", ready],
            env=env)
        if not wait_ready_file(self.process, ready, 30):
            raise RuntimeError(f"request server {kind} did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def run_connector(bench, tolvane, size, host):
    """One whole run of `tolvane`, across the link to `host`, or on the far side's loopback when
    `host` is None: (seconds, peak RSS KiB)."""
    game = bench.game
    for name in ("Patch_D2.mpq", "Patch_D2.mpq.bak", "_Downloading.mpq"):
        if os.path.exists(os.path.join(game, name)):
            os.remove(os.path.join(game, name))
    registry = bench.path("registry.sqlite3")
    if os.path.exists(registry):
        os.remove(registry)
    env = dict(os.environ, TOLVANE_REGISTRY=registry, XDG_RUNTIME_DIR=bench.path("run"))
    env.pop("TOLVANE_PATCH_HOST", None)
    if host:
        env["TOLVANE_PATCH_HOST"] = host
    command = [tolvane] if host else [tolvane, "-local"]
    seconds, rss, _ = bench.timed(command, host is None, cwd=game, env=env)
    installed = os.path.join(game, "Patch_D2.mpq")
    got = os.path.getsize(installed) if os.path.exists(installed) else 0
    if got != size:
        raise RuntimeError(f"{tolvane} installed {got} bytes, not {size}")
    os.remove(installed)
    return seconds, rss


def median_and_spread(values):
    return statistics.median(values), min(values), max(values)


# (server, block, part of the patch served, timed beside the old connector too)
SERVERS = [("plain", 4 * KIB, 1, False), ("plain", 16 * KIB, 1, False),
           ("plain", 64 * KIB, 1, False), ("plain", 256 * KIB, 1, False),
           ("varying", 64 * KIB, 1, False),
           ("patchd", None, 1, True), ("patchd-proxy", None, 0.25, False),
           ("one-message", 16 * KIB, 1, False),
           # One block per round trip at worst: an eighth of the patch keeps the runs short.
           ("one-at-a-time", 16 * KIB, 8, True), ("drops-glued", 16 * KIB, 8, False)]
# On loopback (no emulator) only the regression matters.
LOOPBACK_SERVERS = [("patchd", None, 1, True), ("plain", 64 * KIB, 1, True)]


def run(bench):
    from kit import netns

    s = settings()
    if bench.nginx_process is None:
        bench.start_nginx()
    rows, peak = [], 0
    for rtt in [0.0] + s["rtts"]:
        servers = chosen(LOOPBACK_SERVERS if rtt == 0 else SERVERS, s["servers"])
        if not servers:
            continue
        link = None
        if rtt:
            link = netns.Link(far=bench.far, rtt_ms=rtt, rate_mbit=s["rate"], loss=s["loss"],
                              mtu=9000)
        host = netns.FAR_ADDRESS if rtt else None
        patches = {}
        for _, _, part, _ in servers:
            if part not in patches:
                patches[part] = os.path.join(bench.www, f"window-{part}.bin")
                with open(patches[part], "wb") as f:
                    f.write(os.urandom(int(s["size"] / part)))
        try:
            times = {}
            for round_number in range(1, s["runs"] + 1):
                log(f"window: {rtt:g} ms, round {round_number} of {s['runs']}")
                for part, patch in patches.items():
                    times.setdefault(("curl", part), []).append(bench.fetch_curl(
                        os.path.basename(patch), int(s["size"] / part), rtt == 0)[0])
                for kind, block, part, compare in servers:
                    patch, size = patches[part], int(s["size"] / part)
                    clients = [("tolvane", bench.tolvane)]
                    if (compare or s["everywhere"]) and s["baseline"]:
                        clients.append(("today", s["baseline"]))
                    for name, program in clients:
                        # A fresh server for each client: the varying server draws its block
                        # sizes by connection, so both clients meet the same ones.
                        if kind.startswith("patchd"):
                            server = Patchd(bench, patch, kind == "patchd-proxy")
                        else:
                            server = PythonServer(bench, kind, patch, block)
                        try:
                            seconds, rss = run_connector(bench, program, size, host)
                        finally:
                            server.stop()
                        times.setdefault((kind, block, name), []).append(seconds)
                        if name == "tolvane":
                            peak = max(peak, rss)
            for kind, block, part, compare in servers:
                today = times.get((kind, block, "today"))
                rows.append((rtt, kind, block, int(s["size"] / part),
                             median_and_spread(times[(kind, block, "tolvane")]),
                             statistics.median(times[("curl", part)]),
                             f"{statistics.median(today):.2f}" if today else ""))
        finally:
            if link:
                link.close()
            for patch in patches.values():
                os.remove(patch)

    runs = "one run" if s["runs"] == 1 else f"median of {s['runs']} runs"
    lines = [f"### Requests in flight ({runs}, clients taking turns)", "",
             f"At {s['rate']:g} Mbit/s through the link emulator (MTU 9000, "
             + (f"{s['loss']:g} of the packets lost" if s["loss"] else "no loss") + "), and on "
             "loopback (round trip 0). Seconds for the whole run (tolvane: start to game.exe; "
             "curl + nginx: until the file is durable); ratio = curl's time / tolvane's time "
             "(1 is as fast as curl)."
             + (" \"today\": the connector with one request per arrival, in the same rounds."
                if s["baseline"] else ""),
             "", "| round trip | server | block | patch | tolvane s (fastest – slowest) | curl s | "
             "ratio | ratio of slowest | today s |", "|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for rtt, kind, block, size, (med, low, high), curl_s, today in rows:
        block_text = (f"{block // 8 // KIB}–{block // KIB} KiB" if kind == "varying" else
                      f"{block // KIB} KiB" if block else "server's choice")
        lines.append(f"| {rtt:g} ms | {kind} | {block_text} | {size / MIB:g} MiB | {med:.2f} "
                     f"({low:.2f} – {high:.2f}) | {curl_s:.2f} | {curl_s / med:.2f} | "
                     f"{curl_s / high:.2f} | {today or '-'} |")
    lines += ["", f"Peak memory of tolvane over all these runs: {peak / 1024:.1f} MiB.", ""]
    return "\n".join(lines)


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", default="5")
    parser.add_argument("--rtt", default="20,80,200")
    parser.add_argument("--rate", default="100")
    parser.add_argument("--loss", default="0", help="the share of packets the link drops, 0 to 1")
    parser.add_argument("--size-mib", default="8")
    parser.add_argument("--baseline", default="")
    parser.add_argument("--baseline-everywhere", action="store_true")
    parser.add_argument("--servers", default="")
    parser.add_argument("--results", default=os.path.join(ROOT, "build", "bench-window"))
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()
    env = dict(os.environ)
    env.update({SETTINGS["rtt"]: args.rtt, SETTINGS["rate"]: args.rate,
                SETTINGS["size"]: args.size_mib, SETTINGS["runs"]: args.runs,
                SETTINGS["loss"]: args.loss,
                SETTINGS["baseline"]: os.path.abspath(args.baseline) if args.baseline else "",
                SETTINGS["servers"]: args.servers,
                SETTINGS["everywhere"]: "1" if args.baseline_everywhere else ""})
    command = [os.path.join(ROOT, "scripts", "bench"), "--only", "window", "--results",
               args.results]
    if args.no_build:
        command.append("--no-build")
    return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
