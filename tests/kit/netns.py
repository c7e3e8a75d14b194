"""Private networks for tests and benchmarks: run this script in a network namespace of its own,
and join it to a second namespace through the link emulator (delay, rate, loss, duplication,
reordering), so that a client here and a server there talk over an emulated link.

    from kit import netns
    netns.enter_private_network()            # re-runs the script in its own namespace
    with netns.Link(rtt_ms=80, rate_mbit=100, loss=0.01) as link:
        server = link.far.popen(["server", "--bind", link.FAR_ADDRESS])
        ... connect to link.FAR_ADDRESS from here ...

Everything is numbered in 198.18.0.0/15 and lives only as long as the processes that made it.
The emulator comes from TOLVANE_LINKEMU, else from a build folder of this tree. As a program,
`python3 -m kit.netns run COMMAND...` runs COMMAND in a private network namespace.
"""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from kit.env import SOURCE_ROOT
from kit.waits import wait_ready_file

PRIVATE_MARK = "TOLVANE_PRIVATE_NETNS"
NEAR_ADDRESS = "198.18.0.1"
FAR_ADDRESS = "198.18.0.2"


def in_private_network():
    return os.environ.get(PRIVATE_MARK) == "1"


def enter_private_network(private_mounts=False, argv=None):
    """Re-runs this program (or argv) in its own network namespace, and a mount namespace when
    asked, with only its loopback interface up. Returns at once when already inside one."""
    if not in_private_network():
        env = dict(os.environ, **{PRIVATE_MARK: "1"})
        flags = ["-m", "-n"] if private_mounts else ["-n"]
        if os.geteuid() != 0:
            flags.insert(0, "-r")  # unprivileged user namespaces, where the kernel allows them
        command = argv or [sys.executable] + sys.argv
        try:
            os.execvpe("unshare", ["unshare", *flags, "--", *command], env)
        except OSError as error:
            sys.exit(f"cannot start unshare: {error}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def _namespace_of(pid):
    return os.readlink(f"/proc/{pid}/ns/net")


class FarNamespace:
    """A second network namespace, held open by a sleeping process; commands run in it through
    nsenter. Its loopback is up."""

    def __init__(self):
        self._holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "infinity"],
                                        stdin=subprocess.DEVNULL)
        own = _namespace_of(os.getpid())
        deadline = time.monotonic() + 10
        while True:
            try:
                if _namespace_of(self._holder.pid) != own:
                    break
            except OSError:
                pass
            if self._holder.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("could not make a second network namespace")
            time.sleep(0.01)
        self.path = f"/proc/{self._holder.pid}/ns/net"
        self.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)

    def command(self, argv):
        return ["nsenter", f"--net={self.path}", "--", *argv]

    def popen(self, argv, **kwargs):
        """A process in this namespace; nsenter replaces itself by it, so its pid is the
        program's own."""
        return subprocess.Popen(self.command(argv), **kwargs)

    def run(self, argv, **kwargs):
        return subprocess.run(self.command(argv), **kwargs)

    def close(self):
        if self._holder.poll() is None:
            self._holder.kill()
            self._holder.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def linkemu_program():
    program = os.environ.get("TOLVANE_LINKEMU")
    if program:
        return program
    found = sorted(glob.glob(os.path.join(SOURCE_ROOT, "build", "*", "tools", "linkemu", "linkemu")),
                   key=os.path.getmtime, reverse=True)
    if not found:
        raise RuntimeError("no link emulator: build a Linux preset or set TOLVANE_LINKEMU")
    return found[0]


class Link:
    """The link emulator between this namespace and a far one (made here unless given), with
    the same rules both ways: the round trip is split evenly between the two directions. Stop it
    and start another on the same far namespace to change the rules; the far side's servers
    keep running (bind them to 0.0.0.0 or FAR_ADDRESS)."""

    NEAR_ADDRESS = NEAR_ADDRESS
    FAR_ADDRESS = FAR_ADDRESS

    def __init__(self, far=None, rtt_ms=0.0, rate_mbit=0.0, loss=0.0, duplicate=0.0, reorder=0.0,
                 reorder_ms=None, queue_bytes=None, seed=1, mtu=None):
        self.own_far = far is None
        self.far = far or FarNamespace()
        self.rules = {"rtt_ms": rtt_ms, "rate_mbit": rate_mbit, "loss": loss,
                      "duplicate": duplicate, "reorder": reorder, "seed": seed}
        options = ["--far-netns", self.far.path, "--delay", str(rtt_ms / 2),
                   "--rate", str(rate_mbit), "--loss", str(loss), "--duplicate", str(duplicate),
                   "--reorder", str(reorder), "--seed", str(seed)]
        if reorder_ms is not None:
            options += ["--reorder-delay", str(reorder_ms)]
        if queue_bytes is not None:
            options += ["--queue", str(queue_bytes)]
        if mtu is not None:
            options += ["--mtu", str(mtu)]
        self._dir = tempfile.mkdtemp(prefix="tolvane-link-")
        ready = os.path.join(self._dir, "ready")
        self._log = open(os.path.join(self._dir, "linkemu.log"), "w+b")
        self._said = ""
        self.process = subprocess.Popen([linkemu_program(), *options, "--ready-file", ready],
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=self._log)
        if not wait_ready_file(self.process, ready, 10):
            self.stop()
            raise RuntimeError("the link emulator did not start: " + self.report())

    def describe(self):
        r = self.rules
        parts = [f"rtt {r['rtt_ms']:g} ms"]
        if r["rate_mbit"]:
            parts.append(f"{r['rate_mbit']:g} Mbit/s")
        for name in ("loss", "duplicate", "reorder"):
            if r[name]:
                parts.append(f"{name} {r[name] * 100:.2g}%")
        return ", ".join(parts)

    def report(self):
        """What the emulator said: its counters once it has stopped, else its errors."""
        if not self._log.closed:
            self._log.seek(0)
            self._said = self._log.read().decode("utf-8", "replace").strip()
        return self._said

    def counters(self):
        """Per direction ("near to far", "far to near"): packets, lost, overflowed, duplicated,
        reordered; empty before the emulator has stopped."""
        found = {}
        for match in re.finditer(r"linkemu: (.+?): (\d+) packets, (\d+) lost, (\d+) overflowed, "
                                 r"(\d+) duplicated, (\d+) reordered", self.report()):
            found[match.group(1)] = tuple(int(n) for n in match.groups()[1:])
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)

    def close(self):
        self.stop()
        self.report()
        if self.own_far:
            self.far.close()
        self._log.close()
        for name in os.listdir(self._dir):
            os.remove(os.path.join(self._dir, name))
        os.rmdir(self._dir)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def main():
    """run COMMAND...: COMMAND in a private network namespace with loopback up."""
    if len(sys.argv) < 3 or sys.argv[1] != "run":
        sys.exit("usage: python3 -m kit.netns run COMMAND...")
    enter_private_network()
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
