"""What a process costs, from /proc: CPU time and peak resident size; and the pids of Windows
programs under Wine (the program's own process, not the wine launcher)."""

import os
import threading
import time


def status_kib(pid, field):
    """A KiB figure of /proc/PID/status (VmHWM, VmRSS...), None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def peak_kib(pid):
    """The peak resident size so far (VmHWM)."""
    return status_kib(pid, "VmHWM")


def thread_seconds(pid):
    """CPU seconds of each thread of a process so far ({thread id: seconds}), from the scheduler's
    nanosecond counts (/proc/PID/stat's ticks are too coarse for a share of a download); None
    once the process is gone."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    seconds = {}
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as stat:
                seconds[task] = int(stat.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            continue  # a thread that has just ended
    return seconds


def cpu_seconds(pids):
    """CPU seconds of every thread of the processes so far; None when one is gone."""
    total = 0.0
    for pid in pids:
        seconds = thread_seconds(pid)
        if seconds is None:
            return None
        total += sum(seconds.values())
    return total


def windows_program_pids(name):
    """The processes whose command line starts with the Windows program `name` (lower case): under
    Wine that is the program itself, not the wine launcher."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                first = f.read().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            continue
        if first.replace("\\", "/").rsplit("/", 1)[-1].lower() == name:
            found.add(int(pid))
    return found


class PeakMemory:
    """Follows a process's peak resident size (VmHWM) while it runs."""

    def __init__(self, pid, interval=0.01):
        self.pid = pid
        self.interval = interval
        self.kib = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            kib = peak_kib(self.pid)
            if kib is None:
                return
            self.kib = max(self.kib, kib)
            time.sleep(self.interval)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        return self.kib
