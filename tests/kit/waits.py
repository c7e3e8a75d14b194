"""Bounded waits: every wait in a test ends, with a message saying what never came."""

import os
import subprocess
import time


def wait_until(predicate, timeout, what, interval=0.02):
    """Polls `predicate` until it is true; fails after `timeout` seconds. Returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def stop_process(process, grace=5):
    """SIGTERM, then SIGKILL if it has not ended within `grace` seconds. Returns its status."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)
    return process.returncode


def wait_ready_file(process, path, timeout):
    """True once `process` has written its ready file `path` (its "--ready-file"); False when it
    ended first or `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
