#!/usr/bin/env python3
"""tolvane.exe under Wine against the plainest Winsock downloads of the same file, in the same run.

  PYTHONPATH=tests python3 bench/exe_bench.py [--runs N] [--sizes-mib 64,1024] [--block-size BYTES]
                             [--settle SECONDS] [--no-build] [--results DIR] [--out FILE]
  PYTHONPATH=tests python3 bench/exe_bench.py --count-requests [--sizes-mib 64]

Builds the windows and linux-release presets (unless --no-build), then runs itself inside
scripts/wine-session: a fresh Wine prefix, a private X display and a private network namespace.
For each patch size it serves one random file twice on loopback: with tolvane-patchd (its default
identifier, the file's SHA-256, so the connector verifies as it does for players; its default
block size, or --block-size) to `tolvane.exe -local` in a fresh game directory, and with
`tcp_stream serve` (sendfile) to bench/winsock_download.cpp twice: plain (blocking recv of 256 KiB,
WriteFile, FlushFileBuffers) and verifying (the same, each read handed through a bounded queue to a
second thread that hashes it with BCrypt's SHA-256, the digest compared with the identifier
tolvane-patchd announces). The verifying download is the yardstick of the connector's default;
the plain one is the ceiling without verifying. The clients take turns, each round starting with
the next one; each figure is the median of the rounds, the spread beside it.

- Time: the connector from the server's "connected" until Patch_D2.mpq appears (after its flush,
  its digest and its rename); the Winsock downloads from before their connect until the file is
  flushed and closed (and hashed, when verifying).
- CPU seconds per GiB over that time: the Windows process (every thread, from the scheduler's
  nanosecond counts) and wineserver, which does much of a Windows program's work under Wine.
- Peak working set: VmHWM of the Windows process.

With --count-requests it times nothing: it restarts the session's wineserver with its request
trace on (`wineserver -f -d1`), downloads the first size once with each client, and counts the
requests of the thread that receives, per request type and per MiB, from its first recv to its last
send or recv. The trace slows wineserver down, so arrivals are larger than in a timed run.

Markdown goes to stdout (and results.md in --results DIR, and FILE with --out); progress to
stderr. Downloads are written on disk under $TMPDIR (default /var/tmp) and deleted as it goes.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

from kit.proc import cpu_seconds, peak_kib, thread_seconds, windows_program_pids
from kit.waits import wait_ready_file


INSIDE = "TOLVANE_EXE_BENCH_INSIDE"
MIB = 1024 * 1024
GIB = 1024 * MIB
WINDOWS = os.path.join(ROOT, "build", "windows")
LINUX = os.path.join(ROOT, "build", "linux-release")
EXE = os.path.join(WINDOWS, "platform", "win32", "tolvane.exe")
PLAIN = os.path.join(WINDOWS, "bench", "winsock_download.exe")
STUB = os.path.join(WINDOWS, "tests", "stubs", "game.exe")
PATCHD = os.path.join(LINUX, "server", "tolvane-patchd")
TCP_STREAM = os.path.join(LINUX, "bench", "tcp_stream")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
PATCH_PORT = 6110
STREAM_PORT = 6111
METRICS_PORT = 6112


def log(text):
    print(f"exe_bench: {text}", file=sys.stderr, flush=True)


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes-mib", default="64,1024",
                        help="patch sizes in MiB, comma-separated (default 64,1024)")
    parser.add_argument("--block-size", type=int, default=None,
                        help="tolvane-patchd's block size (default: the server's own)")
    parser.add_argument("--baseline-exe", default=None,
                        help="another tolvane.exe (an earlier build) measured in the same rounds")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds to wait before each download (default 4), so that every "
                             "client finds the memory freed by the one before in the same state")
    parser.add_argument("--count-requests", action="store_true",
                        help="count wineserver requests per MiB instead of timing (see above)")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--results", default=None, help="write results.md into this directory")
    parser.add_argument("--out", default=None, help="write the tables to this file too")
    options = parser.parse_args(argv)
    options.sizes = [int(v) * MIB for v in options.sizes_mib.split(",")]
    return options


def build():
    for preset, targets in (("windows", ["tolvane", "winsock_download", "stub_game"]),
                            ("linux-release", ["tolvane-patchd", "tcp_stream"])):
        subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", preset, "--target", *targets], cwd=ROOT,
                       check=True, stdout=sys.stderr)


# --- what a process costs ------------------------------------------------------------------------

def session_wineserver():
    """The wineserver of this session's prefix (other sessions on the machine have their own)."""
    wanted = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise SystemExit("exe_bench: no wineserver for this prefix (run inside scripts/wine-session)")


class Sampler:
    """Follows a Windows process (found by its name) and wineserver: CPU seconds of both and the
    process's peak resident size, every few milliseconds, as (time, process CPU, server CPU)."""

    def __init__(self, name, wineserver):
        self.name = name
        self.wineserver = wineserver
        # Made before the program starts: an earlier run's process may still be ending.
        self.earlier = windows_program_pids(name)
        self.samples = []
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + 30
        while not self.done.is_set():
            new = windows_program_pids(self.name) - self.earlier
            if new:
                pid = min(new)
                break
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        # A thread that ends (the verifying download's hasher) keeps the time it was last seen
        # with: its counts leave /proc with it.
        threads = {}
        while not self.done.is_set():
            seconds = thread_seconds(pid)
            if seconds is None:
                return
            threads.update(seconds)
            self.peak = max(self.peak, peak_kib(pid) or 0)
            self.samples.append((time.monotonic(), sum(threads.values()),
                                 cpu_seconds([self.wineserver]) or 0.0))
            time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=30)

    def between(self, start, end):
        """(process CPU, server CPU) from the last sample before start to the first after end."""
        before = [s for s in self.samples if s[0] <= start] or self.samples[:1]
        after = [s for s in self.samples if s[0] >= end] or self.samples[-1:]
        first, last = before[-1], after[0]
        return last[1] - first[1], last[2] - first[2]


# --- the two downloads ---------------------------------------------------------------------------

def wine(*args, cwd, timeout=600):
    # Output through a file: a Wine service started on the way may hold a pipe open.
    with tempfile.TemporaryFile() as out:
        result = subprocess.run([WINE_RUN, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.DEVNULL, timeout=timeout)
        out.seek(0)
        return result.returncode, out.read().decode("utf-8", "replace")


def wait_ready(path, process, what):
    if not wait_ready_file(process, path, 60):
        raise SystemExit(f"exe_bench: {what} did not start")


class PatchServer:
    """tolvane-patchd on the patch port, with its default identifier; notes the identifier it
    announces (from its metrics) and when each connection arrives."""

    def __init__(self, patch, work, block_size):
        ready = os.path.join(work, "patchd.ready")
        if os.path.exists(ready):  # the last size's server's
            os.remove(ready)
        args = [PATCHD, "--file", patch, "--bind", "127.0.0.1", "--port", str(PATCH_PORT),
                "--ready-file", ready, "--metrics", f"127.0.0.1:{METRICS_PORT}", "--verbose"]
        if block_size:
            args += ["--block-size", str(block_size)]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.connected = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_ready(ready, self.process, "tolvane-patchd")
        self.identifier = announced_identifier()
        if self.identifier != sha256_of(patch):
            raise SystemExit(f"exe_bench: tolvane-patchd announces {self.identifier}, not the "
                             "patch's SHA-256: this would not measure the default")

    def _read(self):
        for line in self.process.stderr:
            if "connected" in line:
                self.connected.append(time.monotonic())

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join(timeout=5)


def announced_identifier():
    """The identifier tolvane-patchd announces, from its Prometheus metrics."""
    with urllib.request.urlopen(f"http://127.0.0.1:{METRICS_PORT}/metrics", timeout=10) as page:
        for line in page.read().decode().splitlines():
            if line.startswith("tolvane_patchd_patch_info{"):
                return line.split('id="', 1)[1].split('"', 1)[0]
    return None


def sha256_of(path):
    """What tolvane-patchd announces for the file by default."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            digest.update(chunk)
    return digest.hexdigest()


def plain_run(work, size, wineserver, identifier=None):
    """The Winsock download; with `identifier` the verifying one, which must find it."""
    downloads = os.path.join(work, "plain")
    os.makedirs(downloads, exist_ok=True)
    sampler = Sampler(os.path.basename(PLAIN).lower(), wineserver)
    verify = ["--verify", identifier] if identifier else []
    code, output = wine(PLAIN, "127.0.0.1", str(STREAM_PORT), "plain.bin", *verify,
                        cwd=downloads)
    end = time.monotonic()
    sampler.stop()
    facts = dict(line.split(" ", 1) for line in output.splitlines() if " " in line)
    if (code != 0 or int(facts.get("bytes", -1)) != size
            or (identifier and facts.get("sha256") != identifier)):
        raise SystemExit(f"exe_bench: the Winsock download failed ({code}): {output}")
    seconds = float(facts["seconds"])
    cpu, server_cpu = sampler.between(end - seconds, end)
    shutil.rmtree(downloads)
    return {"seconds": seconds, "cpu": cpu, "server_cpu": server_cpu, "peak": sampler.peak}


def exe_run(work, size, server, wineserver, exe=EXE):
    game = tempfile.mkdtemp(prefix="game-", dir=work)
    shutil.copy(STUB, os.path.join(game, "game.exe"))
    wine("reg", "delete", r"HKCU\Software\Battle.net", "/f", cwd=game)
    installed = os.path.join(game, "Patch_D2.mpq")
    connections = len(server.connected)
    sampler = Sampler(os.path.basename(exe).lower(), wineserver)
    process = subprocess.Popen([WINE_RUN, exe, "-local"], cwd=game, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 600
    while not os.path.exists(installed):
        if time.monotonic() > deadline:
            process.kill()
            raise SystemExit("exe_bench: tolvane.exe installed nothing in 10 minutes")
        time.sleep(0.002)
    end = time.monotonic()
    process.wait(timeout=60)
    sampler.stop()
    if len(server.connected) != connections + 1 or os.path.getsize(installed) != size:
        raise SystemExit("exe_bench: tolvane.exe needed more than one connection or installed "
                         f"{os.path.getsize(installed)} bytes of {size}")
    start = server.connected[connections]
    cpu, server_cpu = sampler.between(start, end)
    shutil.rmtree(game, ignore_errors=True)  # the game it started may still write its record
    return {"seconds": end - start, "cpu": cpu, "server_cpu": server_cpu, "peak": sampler.peak}


# --- wineserver requests per MiB ------------------------------------------------------------------

class RequestTrace:
    """The session's wineserver restarted with its request trace going to a file."""

    def __init__(self, work):
        self.path = os.path.join(work, "wineserver.trace")
        subprocess.run(["wineserver", "-k"], check=False)
        time.sleep(1)
        self.log = open(self.path, "wb")
        self.server = subprocess.Popen(["wineserver", "-f", "-d1", "-p"], stderr=self.log)
        time.sleep(1)
        wine("cmd", "/c", "exit", cwd=work)

    def offset(self):
        self.log.flush()
        return os.path.getsize(self.path)

    def count(self, start, end):
        """Requests per type of the thread that made the most recv_socket requests in the part of
        the trace from start to end, from its first recv_socket to its last socket request."""
        with open(self.path, "rb") as f:
            f.seek(start)
            lines = f.read(end - start).decode("utf-8", "replace").splitlines()
        requests = []
        for line in lines:
            thread, _, rest = line.partition(": ")
            name = rest.split("(", 1)[0]
            if rest.startswith(name + "( ") and name.isidentifier():
                requests.append((thread, name))
        receivers = {}
        for thread, name in requests:
            if name == "recv_socket":
                receivers[thread] = receivers.get(thread, 0) + 1
        if not receivers:
            raise SystemExit("exe_bench: no recv_socket in the trace")
        receiver = max(receivers, key=receivers.get)
        mine = [name for thread, name in requests if thread == receiver]
        first = mine.index("recv_socket")
        last = max(i for i, name in enumerate(mine) if name in ("recv_socket", "send_socket"))
        counts = {}
        for name in mine[first:last + 1]:
            counts[name] = counts.get(name, 0) + 1
        return counts

    def stop(self):
        subprocess.run(["wineserver", "-k"], check=False)
        self.server.wait(timeout=30)
        self.log.close()


COUNT_LABELS = {"exe": "tolvane.exe", "baseline": "baseline", "plain": "plain Winsock download",
                "verifying": "verifying Winsock download"}


def count_requests(options):
    size = options.sizes[0]
    work = tempfile.mkdtemp(prefix="tolvane-exe-bench.", dir=os.environ.get("TMPDIR", "/var/tmp"))
    try:
        patch = os.path.join(work, "patch.bin")
        with open(patch, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        trace = RequestTrace(work)
        wineserver = session_wineserver()
        server = PatchServer(patch, work, options.block_size)
        ready = os.path.join(work, "stream.ready")
        stream = subprocess.Popen([TCP_STREAM, "serve", "--file", patch, "--port",
                                   str(STREAM_PORT), "--ready-file", ready])
        counts = {}
        clients = [("exe", lambda: exe_run(work, size, server, wineserver)),
                   ("verifying", lambda: plain_run(work, size, wineserver, server.identifier)),
                   ("plain", lambda: plain_run(work, size, wineserver))]
        if options.baseline_exe:
            clients.insert(1, ("baseline", lambda: exe_run(work, size, server, wineserver,
                                                           options.baseline_exe)))
        try:
            wait_ready(ready, stream, "tcp_stream")
            for name, run_once in clients:
                start = trace.offset()
                run_once()
                time.sleep(1)
                counts[name] = trace.count(start, trace.offset())
        finally:
            server.stop()
            stream.terminate()
            stream.wait()
            trace.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    mib = size / MIB
    lines = [
        "### wineserver requests per MiB of the receiving thread",
        "",
        f"One {size // MIB} MiB download each, traced (`wineserver -f -d1`). Command: "
        f"python3 bench/exe_bench.py {' '.join(sys.argv[1:])}".replace(" --no-build", ""),
        "",
        "| request | " + " | ".join(COUNT_LABELS[name] for name in counts) + " |",
        "|---|" + "---:|" * len(counts),
    ]
    names = sorted(set().union(*counts.values()),
                   key=lambda n: -sum(c.get(n, 0) for c in counts.values()))
    for name in names:
        per_mib = [c.get(name, 0) / mib for c in counts.values()]
        if max(per_mib) >= 0.05:
            lines.append(f"| `{name}` | " + " | ".join(f"{v:.2f}" for v in per_mib) + " |")
    lines.append("| all | " + " | ".join(f"{sum(c.values()) / mib:.2f}"
                                         for c in counts.values()) + " |")
    return "\n".join(lines) + "\n"


# --- the run -------------------------------------------------------------------------------------

def spread(values, digits=0):
    fmt = f"{{:.{digits}f}}"
    return (f"{fmt.format(statistics.median(values))} "
            f"({fmt.format(min(values))}–{fmt.format(max(values))})")


def measure(options):
    work = tempfile.mkdtemp(prefix="tolvane-exe-bench.", dir=os.environ.get("TMPDIR", "/var/tmp"))
    wineserver = session_wineserver()
    rows = []
    try:
        for size in options.sizes:
            patch = os.path.join(work, "patch.bin")
            with open(patch, "wb") as f:
                for _ in range(size // MIB):
                    f.write(os.urandom(MIB))
                f.write(os.urandom(size % MIB))
            server = PatchServer(patch, work, options.block_size)
            ready = os.path.join(work, "stream.ready")
            stream = subprocess.Popen([TCP_STREAM, "serve", "--file", patch, "--port",
                                       str(STREAM_PORT), "--ready-file", ready])
            clients = [("plain", lambda: plain_run(work, size, wineserver)),
                       ("verifying", lambda: plain_run(work, size, wineserver, server.identifier)),
                       ("exe", lambda: exe_run(work, size, server, wineserver))]
            if options.baseline_exe:
                clients.append(("baseline", lambda: exe_run(work, size, server, wineserver,
                                                             options.baseline_exe)))
            try:
                wait_ready(ready, stream, "tcp_stream")
                runs = {name: [] for name, _ in clients}
                for run in range(options.runs):
                    # Each round starts with another client: whoever follows the plain download
                    # finds the disk still busy with its file.
                    for name, measure_once in clients[run % len(clients):] + clients[:run % len(clients)]:
                        # On a virtual machine that hands freed memory back to its host, the
                        # page cache of a download that starts within a second or two of the
                        # last file's deletion reuses its pages, later ones fault them in from
                        # the host: up to four times the copy's cost. Wait it out for everyone.
                        time.sleep(options.settle)
                        runs[name].append(measure_once())
                    log(f"{size // MIB} MiB run {run + 1}: " + ", ".join(
                        f"{name} {size / 1e6 / runs[name][-1]['seconds']:.0f} MB/s"
                        for name, _ in clients))
            finally:
                server.stop()
                stream.terminate()
                stream.wait()
                os.remove(ready)
                os.remove(patch)
            rows.append((size, runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return rows


def report(options, rows, load_before):
    block = f"{options.block_size} bytes" if options.block_size else "the server's default"
    lines = [
        "### tolvane.exe under Wine against the plain and the verifying Winsock download",
        "",
        f"{options.runs} rounds per size, the server's default identifier (the patch's SHA-256: "
        f"the connector verifies), block size {block}; median (slowest–fastest); the ratios "
        "are of the medians. "
        f"Load average {load_before:.2f} at the start, {os.getloadavg()[0]:.2f} at the end. "
        f"Command: python3 bench/exe_bench.py {' '.join(sys.argv[1:])}".replace(" --no-build", ""),
        "",
        "| patch | client | MB/s | vs verifying | vs plain | CPU s/GiB (process + wineserver) "
        "| peak working set |",
        "|---:|---|---:|---:|---:|---:|---:|",
    ]
    labels = {"plain": "plain Winsock download",
              "verifying": "verifying Winsock download (BCrypt SHA-256 on a second thread)",
              "exe": "tolvane.exe -local ← tolvane-patchd",
              "baseline": f"{options.baseline_exe} (baseline) ← tolvane-patchd"}
    for size, runs in rows:
        speeds = {name: [size / 1e6 / r["seconds"] for r in measured]
                  for name, measured in runs.items()}
        for name, measured in runs.items():
            median = statistics.median(speeds[name])
            verifying = median / statistics.median(speeds["verifying"])
            plain = median / statistics.median(speeds["plain"])
            process = [r["cpu"] / (size / GIB) for r in measured]
            server = [r["server_cpu"] / (size / GIB) for r in measured]
            lines.append(f"| {size // MIB} MiB | {labels[name]} | {spread(speeds[name])} | "
                         f"{verifying:.2f} | {plain:.2f} | {statistics.median(process):.2f} + "
                         f"{statistics.median(server):.2f} | "
                         f"{statistics.median([r['peak'] for r in measured]):.0f} KiB |")
    return "\n".join(lines) + "\n"


def main():
    options = parse_options(sys.argv[1:])
    if os.environ.get(INSIDE) != "1":
        if not options.no_build:
            build()
        argv = [a for a in sys.argv[1:] if a != "--no-build"]
        os.execvpe(os.path.join(ROOT, "scripts", "wine-session"),
                   ["wine-session", sys.executable, os.path.abspath(__file__), *argv,
                    "--no-build"], dict(os.environ, **{INSIDE: "1"}))
    for program in (EXE, PLAIN, STUB, PATCHD, TCP_STREAM):
        if not os.path.exists(program):
            raise SystemExit(f"exe_bench: {program} is missing (build the windows and "
                             "linux-release presets)")
    load_before = os.getloadavg()[0]
    if options.count_requests:
        text = count_requests(options)
    else:
        text = report(options, measure(options), load_before)
    print(text)
    if options.results:
        os.makedirs(options.results, exist_ok=True)
        with open(os.path.join(options.results, "exe.md"), "w") as f:
            f.write(text)
    if options.out:
        with open(options.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
