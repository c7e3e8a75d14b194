#!/usr/bin/env python3
"""Download benchmarks of the connector and the patch server, on loopback and over emulated links.

  scripts/bench [--runs N] [--size-mib N] [--big-mib N] [--quick] [--no-build] [--only PART...]
                [--grid-rtt MS,...] [--grid-rate MBIT,...] [--grid-runs N] [--grid-seconds S]
                [--exe] [--window] [--results DIR] [--out FILE]

Parts (--only picks some; all but the optional modules by default):
  loopback  one download of --size-mib MiB (256) on loopback: tolvane + tolvane-patchd at several
            block sizes and at the server's default, against curl + nginx (sendfile on) + sync and
            a plain TCP stream. The connector is timed as a whole run (start to game.exe, install
            included), so its row at the server's default is the whole-run ratio.
  grid      the connector, curl + nginx + sync and the plain stream over the link emulator at each
            round trip (2, 20, 80, 200 ms) and rate (20, 100, 1000 Mbit/s); a plot of speed
            against round trip, one line per rate, curl's beside it.
  memory    the connector's peak memory for a small and a big patch.
  load      tolvane-patchd with 200 and 1000 connectors at once (bench/patchd_load).
  exe       (with --exe) the Windows connector under Wine: bench/exe_bench.py.
  window    (with --window) the window of requests in flight: bench/window_bench.py.

Every server runs in a network namespace of its own (the "far" side); loopback clients run
inside it, link clients in this script's own namespace across the emulator. Nothing leaves the
two namespaces. Every download lands in the same directory on disk and is deleted before the
next; a download counts as done when its file is durable (the connector syncs the patch before
installing it, so curl and the plain stream are followed by an fdatasync too). Clients take turns
round by round and each figure is the median of the rounds, with the spread beside it. Results go
to stdout as markdown tables and into --results DIR (default bench/results, with --quick
build/bench-quick): results.md, throughput.tsv/.png (block sizes) and grid.tsv/.png (links).

Every server announces its default identifier, the patch's SHA-256, so the connector verifies
each download as a player's does.

This is bench/bench.py; scripts/bench starts it. A module of its own (bench/NAME_bench.py) is
called as run(bench) when it defines run, with this script's Bench object (programs, namespaces,
work directory, helpers), and returns its markdown; otherwise it runs as a program with --results
DIR --runs N and its standard output is the markdown.
"""

import argparse
import importlib.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

from kit import netns
from kit.proc import cpu_seconds, status_kib
from kit.waits import stop_process, wait_ready_file, wait_until

MIB = 1024 * 1024
BLOCK_SIZES = [4096, 16384, 65536, 262144, 1048576]
LOAD_CLIENTS = [200, 1000]
PATCHD_PORT, STREAM_PORT, NGINX_PORT = 6110, 6111, 8080
# Jumbo frames on the emulated link: at 1000 Mbit/s a user-space emulator keeps up with far
# fewer packets, and every client sees the same link.
LINK_MTU = 9000
# tolvane-cipher: the window benchmark's test servers build their requests with it.
PROGRAMS = ["tolvane", "tolvane-patchd", "tcp_stream", "patchd_load", "linkemu", "tolvane-cipher"]


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def parse_options(argv):
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--small-mib", type=int, default=64)
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--load-mib", type=int, default=16)
    parser.add_argument("--quick", action="store_true",
                        help="one round, small files, a smaller grid: checks the script")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--only", nargs="+",
                        choices=["loopback", "grid", "memory", "load", "exe", "window"])
    parser.add_argument("--grid-rtt", default="2,20,80,200")
    parser.add_argument("--grid-rate", default="20,100,1000")
    parser.add_argument("--grid-runs", type=int, default=3)
    parser.add_argument("--grid-seconds", type=float, default=3.0,
                        help="each grid download is about this long at the full rate")
    parser.add_argument("--exe", action="store_true", help="also bench/exe_bench.py")
    parser.add_argument("--window", action="store_true", help="also bench/window_bench.py")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds each loopback client waits before it starts (see README)")
    parser.add_argument("--results")
    parser.add_argument("--out")
    options = parser.parse_args(argv)
    if options.quick:
        options.runs, options.grid_runs, options.settle = 1, 1, 0.0
        options.size_mib, options.small_mib, options.big_mib, options.load_mib = 128, 16, 256, 4
        options.grid_rtt, options.grid_rate, options.grid_seconds = "2,80", "100", 1.0
    options.rtts = [float(x) for x in options.grid_rtt.split(",")]
    options.rates = [float(x) for x in options.grid_rate.split(",")]
    parts = options.only or ["loopback", "grid", "memory", "load"]
    parts += [name for name in ("exe", "window") if getattr(options, name) and name not in parts]
    options.parts = parts
    # Quick figures are for checking the script, so they stay out of the committed results.
    if not options.results:
        where = ("build", "bench-quick") if options.quick else ("bench", "results")
        options.results = os.path.join(ROOT, *where)
    return options


def build():
    subprocess.run(["cmake", "--preset", "linux-release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "--target", *PROGRAMS],
                   cwd=ROOT, check=True)


def make_file(path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MIB))
            out.write(chunk)
            left -= len(chunk)


class Samples:
    """Each client's timed downloads: MB/s, client CPU seconds, server CPU seconds."""

    def __init__(self):
        self.by_name = {}

    def add(self, name, mb_s, client_cpu, server_cpu):
        self.by_name.setdefault(name, []).append((mb_s, client_cpu, server_cpu))

    def column(self, name, i):
        return [sample[i] for sample in self.by_name.get(name, [])]

    def speed(self, name):
        return statistics.median(self.column(name, 0))

    def spread(self, name):
        speeds = self.column(name, 0)
        return min(speeds), max(speeds)

    def cpu(self, name, i):
        return statistics.median(self.column(name, i))


class Bench:
    """The programs, the two namespaces, the servers and the work directory of one benchmark."""

    def __init__(self, options):
        self.options = options
        binary = os.path.join(ROOT, "build", "linux-release")
        self.tolvane = os.path.join(binary, "platform", "posix", "tolvane")
        self.patchd = os.path.join(binary, "server", "tolvane-patchd")
        self.tcp_stream = os.path.join(binary, "bench", "tcp_stream")
        self.patchd_load = os.path.join(binary, "bench", "patchd_load")
        os.environ.setdefault("TOLVANE_LINKEMU", os.path.join(binary, "tools", "linkemu", "linkemu"))
        for program in (self.tolvane, self.patchd, self.tcp_stream, self.patchd_load,
                        os.environ["TOLVANE_LINKEMU"]):
            if not os.access(program, os.X_OK):
                sys.exit(f"bench: {program} is missing (build the linux-release preset)")
        # On disk, not on a memory file system: the downloads must cost what they cost a player.
        self.work = tempfile.mkdtemp(prefix="tolvane-bench.", dir=os.environ.get("TMPDIR",
                                                                                  "/var/tmp"))
        self.downloads = self.path("downloads")
        self.game = self.path("game")
        self.www = self.path("www")
        for directory in (self.downloads, self.game, self.www, self.path("run"),
                          self.path("nginx")):
            os.makedirs(directory)
        with open(os.path.join(self.game, "game.exe"), "w") as stub:
            stub.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.game, "game.exe"), 0o755)
        self.far = netns.FarNamespace()
        self.patchd_process = None
        self.stream_process = None
        self.nginx_process = None
        self.load_before = os.getloadavg()[0]

    def path(self, *names):
        return os.path.join(self.work, *names)

    # --- servers, all in the far namespace and reachable from both sides -----------------------

    def start_patchd(self, patch, block=None):
        self.stop_patchd()
        ready = self.path("patchd.ready")
        if os.path.exists(ready):
            os.remove(ready)
        options = ["--block-size", str(block)] if block else []
        self.patchd_process = self.far.popen(
            [self.patchd, "--file", patch, "--bind", "0.0.0.0", "--port", str(PATCHD_PORT),
             "--ready-file", ready, *options])
        if not wait_ready_file(self.patchd_process, ready, 30):
            raise RuntimeError("tolvane-patchd did not start")

    def stop_patchd(self):
        stop(self.patchd_process)
        self.patchd_process = None

    def start_stream(self, patch):
        stop(self.stream_process)
        ready = self.path("stream.ready")
        if os.path.exists(ready):
            os.remove(ready)
        self.stream_process = self.far.popen(
            [self.tcp_stream, "serve", "--file", patch, "--bind", "0.0.0.0", "--port",
             str(STREAM_PORT), "--ready-file", ready])
        if not wait_ready_file(self.stream_process, ready, 10):
            raise RuntimeError("the stream server did not start")

    def start_nginx(self):
        self.nginx_process = self.nginx("nginx", lambda conf_dir: f"""http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {conf_dir}/body;
  proxy_temp_path {conf_dir}/proxy;
  fastcgi_temp_path {conf_dir}/fastcgi;
  uwsgi_temp_path {conf_dir}/uwsgi;
  scgi_temp_path {conf_dir}/scgi;
  server {{
    listen {NGINX_PORT};
    root {self.www};
  }}
}}
""")

        def answering():
            probe = self.far.run(["curl", "-s", "-o", "/dev/null", "--max-time", "1",
                                  f"http://127.0.0.1:{NGINX_PORT}/"])
            return probe.returncode == 0 or self.nginx_process.poll() is not None
        wait_until(answering, 10, "nginx")
        if self.nginx_process.poll() is not None:
            raise RuntimeError("nginx did not start")

    def nginx(self, name, body, first=""):
        """An nginx in the far namespace, run from the folder `name` of the work directory, with
        `body(folder)` after the settings every one of them shares (`first` before them: the
        modules to load). Returns its process."""
        conf_dir = self.path(name)
        os.makedirs(conf_dir, exist_ok=True)
        user = "user root;" if os.geteuid() == 0 else ""
        with open(os.path.join(conf_dir, "nginx.conf"), "w") as conf:
            conf.write(f"""{first}
worker_processes 1;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log;
{user}
events {{ worker_connections 64; }}
{body(conf_dir)}""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        return self.far.popen([nginx, "-c", f"{conf_dir}/nginx.conf", "-p", conf_dir],
                              stderr=subprocess.DEVNULL)

    def nginx_workers(self):
        # The master only hands connections to its worker, which does the sending.
        pid = self.nginx_process.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]

    def close(self):
        self.stop_patchd()
        stop(self.stream_process)
        if self.nginx_process and self.nginx_process.poll() is None:
            self.nginx_process.send_signal(signal.SIGQUIT)
            try:
                self.nginx_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx_process.kill()
        self.far.close()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- clients ---------------------------------------------------------------------------

    def timed(self, command, far_side, **kwargs):
        """Runs a client to its end: (seconds, peak RSS KiB, user + system CPU seconds)."""
        times = self.path("time.txt")
        command = ["/usr/bin/time", "-f", "%M %U %S", "-o", times, *command]
        if far_side:
            command = self.far.command(command)
        started = time.monotonic()
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                **kwargs)
        seconds = time.monotonic() - started
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode()[-500:]}")
        with open(times) as f:
            rss, user, system = f.read().split()[-3:]
        return seconds, int(rss), float(user) + float(system)

    def run_tolvane(self, size, far_side, compare=None):
        """One connector run from a clean game directory and registry, to the started game:
        (seconds, peak RSS KiB, CPU seconds). Loopback runs use -local; link runs reach the far
        side through TOLVANE_PATCH_HOST."""
        for name in ("Patch_D2.mpq", "Patch_D2.mpq.bak", "_Downloading.mpq"):
            if os.path.exists(os.path.join(self.game, name)):
                os.remove(os.path.join(self.game, name))
        registry = self.path("registry.sqlite3")
        if os.path.exists(registry):
            os.remove(registry)
        env = dict(os.environ, TOLVANE_REGISTRY=registry, XDG_RUNTIME_DIR=self.path("run"))
        env.pop("TOLVANE_PATCH_HOST", None)
        arguments = ["-local"]
        if not far_side:
            env["TOLVANE_PATCH_HOST"] = netns.FAR_ADDRESS
            arguments = []
        figures = self.timed([self.tolvane, *arguments], far_side, cwd=self.game, env=env)
        installed = os.path.join(self.game, "Patch_D2.mpq")
        got = os.path.getsize(installed) if os.path.exists(installed) else 0
        if got != size:
            raise RuntimeError(f"tolvane installed {got} bytes, not {size}")
        if compare and subprocess.run(["cmp", "-s", compare, installed]).returncode != 0:
            raise RuntimeError("the installed patch differs from the served file")
        os.remove(installed)
        return figures

    def sample(self, samples, name, size, serving, client, settle=0.0):
        """Times `client()` (which returns the client's figures) with the CPU time of the
        serving processes, and adds it to `name`. First waits `settle` seconds: this VM hands
        freed memory back to its host a little after it is freed, and writing into it again is
        slow, so every client starts long after the previous download was deleted."""
        time.sleep(settle)
        server_before = cpu_seconds(serving)
        seconds, _, client_cpu = client()
        server_cpu = cpu_seconds(serving) - server_before
        samples.add(name, size / 1e6 / seconds, client_cpu, server_cpu)

    def fetch_stream(self, size, far_side):
        out = os.path.join(self.downloads, "stream.bin")
        host = "127.0.0.1" if far_side else netns.FAR_ADDRESS
        figures = self.timed([self.tcp_stream, "fetch", "--host", host, "--port",
                              str(STREAM_PORT), "--out", out], far_side)
        check_size(out, size)
        return figures

    def fetch_curl(self, name, size, far_side, sync=True):
        out = os.path.join(self.downloads, "curl.bin")
        host = "127.0.0.1" if far_side else netns.FAR_ADDRESS
        url = f"http://{host}:{NGINX_PORT}/{name}"
        command = (["sh", "-c", 'curl -sf -o "$1" "$2" && sync --data "$1"', "curl", out, url]
                   if sync else ["curl", "-sf", "-o", out, url])
        figures = self.timed(command, far_side)
        check_size(out, size)
        return figures


def check_size(path, size):
    got = 0
    if os.path.exists(path):
        got = os.path.getsize(path)
        os.remove(path)
    if got != size:
        raise RuntimeError(f"{path}: {got} bytes, not {size}")


def stop(process):
    if process is not None:
        stop_process(process, grace=10)


def per_gib(seconds, size):
    return f"{seconds / (size / 2**30):.2f}" if size else "-"


def taken(runs):
    return "one run" if runs == 1 else f"median of {runs} runs"


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


# --- 1. loopback -------------------------------------------------------------------------------

def loopback(bench):
    o = bench.options
    size = o.size_mib * MIB
    patch = os.path.join(bench.www, "loopback.bin")
    make_file(patch, size)
    bench.start_stream(patch)
    samples = Samples()
    blocks = BLOCK_SIZES + [None]  # None: the server's default
    for round_number in range(1, o.runs + 1):
        log(f"loopback round {round_number} of {o.runs}: stream, curl, tolvane at "
            f"{len(blocks)} block sizes")
        bench.sample(samples, "stream", size, [bench.stream_process.pid],
                     lambda: bench.fetch_stream(size, True), o.settle)
        workers = bench.nginx_workers()
        bench.sample(samples, "curl", size, workers,
                     lambda: bench.fetch_curl("loopback.bin", size, True), o.settle)
        bench.sample(samples, "curl-nosync", size, workers,
                     lambda: bench.fetch_curl("loopback.bin", size, True, sync=False), o.settle)
        for block in blocks:
            bench.start_patchd(patch, block)
            compare = patch if round_number == 1 else None  # the first round checks every byte
            bench.sample(samples, f"tolvane-{block}", size, [bench.patchd_process.pid],
                         lambda: bench.run_tolvane(size, True, compare), o.settle)
            bench.stop_patchd()
    stop(bench.stream_process)
    bench.stream_process = None
    os.remove(patch)

    curl = samples.speed("curl")
    rows = [("plain TCP stream (read/write, fdatasync) ← sendfile", "-", "stream"),
            ("curl, then fdatasync ← nginx (sendfile on)", "-", "curl"),
            ("curl without fdatasync ← nginx", "-", "curl-nosync")]
    rows += [("tolvane -local ← tolvane-patchd", f"{b // 1024} KiB" if b else "server default",
              f"tolvane-{b}") for b in blocks]
    lines = [f"### Download of a {o.size_mib} MiB patch on loopback ({taken(o.runs)}, clients "
             "taking turns)", "",
             "The connector is timed as a whole run: start to game.exe, install included. CPU is "
             "user + system seconds per GiB downloaded: the client's (the whole process), and the "
             "server's while it served that download.", "",
             "| client ← server | block size | MB/s | slowest – fastest | vs curl + sync | "
             "client CPU s/GiB | server CPU s/GiB |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for label, block, name in rows:
        low, high = samples.spread(name)
        lines.append(f"| {label} | {block} | {samples.speed(name):.0f} | {low:.0f} – {high:.0f} | "
                     f"{samples.speed(name) / curl:.2f} | {per_gib(samples.cpu(name, 1), size)} | "
                     f"{per_gib(samples.cpu(name, 2), size)} |")
    whole = samples.speed("tolvane-None") / curl
    lines += ["", f"**Whole run on loopback, {o.size_mib} MiB: tolvane (server default block "
              f"size) {whole:.2f}× curl + nginx + sync.**", "",
              "![throughput against block size](throughput.png)", ""]

    with open(os.path.join(o.results, "throughput.tsv"), "w") as tsv:
        tsv.write("# block_bytes\ttolvane_mb_s_median\tmin\tmax\n")
        for block in BLOCK_SIZES:
            low, high = samples.spread(f"tolvane-{block}")
            tsv.write(f"{block}\t{samples.speed(f'tolvane-{block}'):.1f}\t{low:.1f}\t{high:.1f}\n")
        tsv.write(f"# plain TCP stream: {samples.speed('stream'):.0f} MB/s; curl ← nginx, then "
                  f"fdatasync: {curl:.0f} MB/s\n")
    top = max([samples.spread(f"tolvane-{b}")[1] for b in BLOCK_SIZES] +
              [samples.speed("stream"), curl])
    stream = samples.speed("stream")
    gnuplot(f"""
set terminal pngcairo size 900,540 font "sans,11"
set output "{o.results}/throughput.png"
set title "Download of a {o.size_mib} MiB patch on loopback, {taken(o.runs)}"
set xlabel "block size"
set ylabel "MB/s"
set logscale x 2
set xrange [3072:1398101]
set xtics ("4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576)
set yrange [0:{top * 1.2}]
set grid xtics ytics
set key top left box opaque
plot "{o.results}/throughput.tsv" using 1:2:3:4 with yerrorlines lw 2 pt 7 ps 1.2 lc rgb "#1f60b0" \\
       title "tolvane -local ← tolvane-patchd (bar: slowest to fastest run)", \\
     {stream} with lines lw 2 dt 2 lc rgb "#208040" title "plain TCP stream ({stream:.0f} MB/s)", \\
     {curl} with lines lw 2 dt 4 lc rgb "#c04020" title "curl ← nginx, then fdatasync ({curl:.0f} MB/s)"
""")
    return "\n".join(lines)


# --- 2. the grid of emulated links ---------------------------------------------------------------

def grid(bench):
    o = bench.options
    lines = [f"### Download over an emulated link ({taken(o.grid_runs)}, clients taking turns)",
             "",
             "The servers sit behind the link emulator (tools/linkemu), the clients in front of it; "
             f"the round trip is split evenly between the two ways, MTU {LINK_MTU}, no loss, an "
             "unlimited bottleneck queue. Each download is about "
             f"{o.grid_seconds:g} s at the full rate (4 to 64 MiB). The connector is timed as a "
             "whole run (start to game.exe, install included), curl and the stream until their "
             "file is durable.", "",
             "| rate | round trip | patch | tolvane MB/s (slowest – fastest) | curl + sync MB/s | "
             "plain stream MB/s | tolvane vs curl |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    table = []
    for rate in o.rates:
        size = int(min(64, max(4, round(rate * 1e6 / 8 * o.grid_seconds / MIB)))) * MIB
        patch = os.path.join(bench.www, "grid.bin")
        make_file(patch, size)
        bench.start_stream(patch)
        bench.start_patchd(patch)
        for rtt in o.rtts:
            samples = Samples()
            with netns.Link(far=bench.far, rtt_ms=rtt, rate_mbit=rate, mtu=LINK_MTU):
                for round_number in range(1, o.grid_runs + 1):
                    log(f"link {rtt:g} ms, {rate:g} Mbit/s, {size // MIB} MiB: round "
                        f"{round_number} of {o.grid_runs}")
                    bench.sample(samples, "stream", size, [bench.stream_process.pid],
                                 lambda: bench.fetch_stream(size, False))
                    bench.sample(samples, "curl", size, bench.nginx_workers(),
                                 lambda: bench.fetch_curl("grid.bin", size, False))
                    bench.sample(samples, "tolvane", size, [bench.patchd_process.pid],
                                 lambda: bench.run_tolvane(size, False))
            tolvane, curl = samples.speed("tolvane"), samples.speed("curl")
            low, high = samples.spread("tolvane")
            table.append((rate, rtt, tolvane, low, high, curl, samples.speed("stream")))
            lines.append(f"| {rate:g} Mbit/s | {rtt:g} ms | {size // MIB} MiB | {tolvane:.1f} "
                         f"({low:.1f} – {high:.1f}) | {curl:.1f} | {samples.speed('stream'):.1f} "
                         f"| {tolvane / curl:.2f} |")
        bench.stop_patchd()
        os.remove(patch)

    tsv_path = os.path.join(o.results, "grid.tsv")
    with open(tsv_path, "w") as tsv:
        tsv.write("# rate_mbit\trtt_ms\ttolvane_mb_s\tmin\tmax\tcurl_mb_s\tstream_mb_s\n")
        for rate in o.rates:
            for row in table:
                if row[0] == rate:
                    tsv.write("\t".join(f"{v:g}" for v in row) + "\n")
            tsv.write("\n\n")  # one gnuplot data block per rate
    colours = ["#1f60b0", "#c04020", "#208040", "#806020", "#602080"]
    plots = []
    for i, rate in enumerate(o.rates):
        colour = colours[i % len(colours)]
        plots.append(f'"{tsv_path}" index {i} using 2:3:4:5 with yerrorlines lw 2 pt 7 '
                     f'lc rgb "{colour}" title "tolvane, {rate:g} Mbit/s"')
        plots.append(f'"{tsv_path}" index {i} using 2:6 with linespoints lw 2 dt 2 pt 6 '
                     f'lc rgb "{colour}" title "curl + sync, {rate:g} Mbit/s"')
    gnuplot(f"""
set terminal pngcairo size 900,600 font "sans,11"
set output "{o.results}/grid.png"
set title "Download over an emulated link, {taken(o.grid_runs)}"
set xlabel "round trip (ms)"
set ylabel "MB/s"
set logscale xy
set grid xtics ytics mxtics mytics
set key outside right top
plot {", ".join(plots)}
""")
    lines += ["", "![speed against round trip](grid.png)", ""]
    return "\n".join(lines)


# --- 3. memory, 4. load ----------------------------------------------------------------------

def memory(bench):
    o = bench.options
    lines = ["### Peak memory of tolvane (maximum resident set size)", "",
             "| patch | peak RSS |", "|---:|---:|"]
    for mib in (o.small_mib, o.big_mib):
        log(f"tolvane peak memory, {mib} MiB")
        patch = bench.path(f"memory-{mib}.bin")
        make_file(patch, mib * MIB)
        bench.start_patchd(patch, 65536)
        _, rss, _ = bench.run_tolvane(mib * MIB, True)
        bench.stop_patchd()
        os.remove(patch)
        lines.append(f"| {mib} MiB | {rss} KiB |")
    return "\n".join(lines + [""])


def load(bench):
    o = bench.options
    # Every load client and every server connection is a descriptor, in both processes.
    import resource
    need = max(LOAD_CLIENTS) + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit(f"bench: {max(LOAD_CLIENTS)} clients need {need} open files; the hard "
                     f"limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    patch = bench.path("load.bin")
    make_file(patch, o.load_mib * MIB)
    lines = [f"### tolvane-patchd under many clients at once, {o.load_mib} MiB each, 64 KiB "
             "blocks", "",
             "The clients are one patchd_load process speaking the connector's protocol. The "
             "server's peak RSS is VmHWM of a freshly started server before and after the load.",
             "",
             "| clients | completed | failed | total | seconds | aggregate MB/s | client s (min / "
             "median / max) | server peak RSS idle → loaded | server CPU s/GiB | load client CPU "
             "s/GiB |",
             "|---:|---:|---:|---:|---:|---:|---|---|---:|---:|"]
    for clients in LOAD_CLIENTS:
        log(f"tolvane-patchd with {clients} clients, {o.load_mib} MiB each")
        bench.start_patchd(patch, 65536)
        pid = bench.patchd_process.pid
        idle = status_kib(pid, "VmHWM")
        before = cpu_seconds([pid])
        times = bench.path("time.txt")
        result = subprocess.run(bench.far.command(
            ["/usr/bin/time", "-f", "%U %S", "-o", times, bench.patchd_load, "--port",
             str(PATCHD_PORT), "--clients", str(clients), "--time-limit", "300"]),
            capture_output=True, text=True)
        if result.returncode != 0:
            log(f"some of {clients} load clients failed (see the table)")
        server_cpu = cpu_seconds([pid]) - before
        loaded = status_kib(pid, "VmHWM")
        bench.stop_patchd()
        with open(times) as f:
            user, system = f.read().split()[-2:]
        figures = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
        moved = int(figures.get("bytes", 0))
        get = figures.get
        lines.append(
            f"| {clients} | {get('completed')} | {get('failed')} | {moved // MIB} MiB | "
            f"{get('seconds')} | {get('mb_per_s')} | {get('client_seconds_min')} / "
            f"{get('client_seconds_median')} / {get('client_seconds_max')} | {idle} KiB → "
            f"{loaded} KiB | {per_gib(server_cpu, moved)} | "
            f"{per_gib(float(user) + float(system), moved)} |")
    os.remove(patch)
    return "\n".join(lines + [""])


# --- modules of other benchmarks ------------------------------------------------------------------

def module(name):
    def run(bench):
        path = os.path.join(HERE, f"{name}_bench.py")
        found = importlib.util.spec_from_file_location(f"{name}_bench", path)
        loaded = importlib.util.module_from_spec(found)
        found.loader.exec_module(loaded)
        if hasattr(loaded, "run"):
            return loaded.run(bench)
        result = subprocess.run([sys.executable, path, "--results", bench.options.results,
                                 "--runs", str(bench.options.runs)],
                                stdout=subprocess.PIPE, text=True, check=True)
        return result.stdout
    return run


PARTS = {"loopback": loopback, "grid": grid, "memory": memory, "load": load,
         "exe": module("exe"), "window": module("window")}


def main():
    options = parse_options(sys.argv[1:])
    if not netns.in_private_network():
        for tool in ("nginx", "curl", "/usr/bin/time", "gnuplot", "unshare", "nsenter"):
            if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
                sys.exit(f"bench: {tool} is missing (scripts/setup)")
        if not options.no_build:
            build()
        # The options that were given, and no second build inside.
        netns.enter_private_network(argv=[sys.executable, os.path.abspath(__file__),
                                          *sys.argv[1:], "--no-build"])
    os.makedirs(options.results, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(options)
    sections = []
    try:
        if {"loopback", "grid"} & set(options.parts):
            bench.start_nginx()
        for part in options.parts:
            sections.append(PARTS[part](bench))
    finally:
        bench.close()
    load_after = os.getloadavg()[0]
    text = (f"Machine: {os.cpu_count()} cores, load average {bench.load_before:.2f} at the start "
            f"and {load_after:.2f} at the end. Command: scripts/bench {' '.join(sys.argv[1:])}"
            .replace(" --no-build", "") + "\n\n" + "\n".join(sections))
    with open(os.path.join(options.results, "results.md"), "w") as f:
        f.write(text)
    print(text)
    if options.out:
        shutil.copy(os.path.join(options.results, "results.md"), options.out)
    log(f"results in {options.results}")


if __name__ == "__main__":
    main()
