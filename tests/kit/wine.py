"""Windows programs under a wine-session (its prefix, display and persistent wineserver): run
through scripts/wine-run, the registry through reg.exe, the window through the probe.

The scripts of the Wine tests are plain programs (not unittest): a case raises Failure through
check(), and WineSession gives each a work directory, the connector and the probe.
"""

import os
import re
import shutil
import subprocess
import tempfile

from kit import env

WINE_RUN = os.path.join(env.SOURCE_ROOT, "scripts", "wine-run")
# Wine's reg.exe as a 64-bit and as a 32-bit program.
REG64 = r"C:\windows\system32\reg.exe"
REG32 = r"C:\windows\syswow64\reg.exe"
# Whatever a test leaves under these is gone before the next one.
OWN_KEYS = (r"HKCU\Software\Battle.net", r"HKCU\Software\Wow6432Node",
            r"HKCU\Software\Blizzard Entertainment\Diablo II")
# Switches of the Linux runs, which no Wine run inherits.
LINUX_ONLY = ("TOLVANE_PATCH_HOST", "TOLVANE_STUB_RECORD")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def environment():
    """This process's environment less what only the Linux runs take."""
    return {name: value for name, value in os.environ.items() if name not in LINUX_ONLY}


class Wine:
    """Runs Windows programs in the session's prefix. Their output goes through files in
    `workdir`, not pipes: a Wine service started on the way may inherit the handle and keep a
    pipe open long after the program has ended."""

    def __init__(self, workdir, probe=None):
        self.workdir = workdir
        self.probe_program = probe

    def run(self, *args, cwd=None, timeout=60):
        with tempfile.TemporaryFile(dir=self.workdir) as out:
            result = subprocess.run([WINE_RUN, *args], cwd=cwd or self.workdir, env=environment(),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            result.stdout = out.read()
        return result

    def reg_values(self, key, reg=REG64):
        """{name: (type, text)} of a key's values as `reg query` shows them ({} without the key)."""
        result = self.run(reg, "query", key)
        values = {}
        for line in result.stdout.decode("utf-8", "replace").splitlines() \
                if result.returncode == 0 else []:
            parts = re.split(r" {4}", line.strip(), maxsplit=2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return values

    def reg_value(self, key, name, reg=REG64):
        """(type, text) of one value, or None."""
        return self.reg_values(key, reg).get(name)

    def has_key(self, key):
        return self.run(REG64, "query", key).returncode == 0

    def reg_add(self, key, name=None, kind="REG_SZ", data="", reg=REG64):
        value = ["/v", name, "/t", kind, "/d", data] if name is not None else []
        return self.run(reg, "add", key, *value, "/f").returncode == 0

    def reg_delete(self, key, name=None):
        return self.run(REG64, "delete", key, *(["/v", name] if name else []), "/f")

    def clear_registry(self):
        # The whole Wow6432Node key: while it exists under HKCU\Software, Wine redirects that
        # key's lookups there, and its own settings (window frames, font links) vanish for the
        # programs started next.
        for key in OWN_KEYS:
            self.reg_delete(key)

    def probe(self, *args, timeout=60):
        """What the probe says ({fact: text}; "child NAME" for a child window)."""
        result = self.run(self.probe_program, *args, timeout=timeout)
        facts = {}
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            key, _, rest = line.partition(" ")
            if key == "child":
                name, _, rest = rest.partition(" ")
                key = "child " + name
            facts[key] = rest
        return facts

    def window(self, timeout_ms=20000):
        """The connector's main window, once it is shown."""
        facts = self.probe("window", str(timeout_ms))
        check("client" in facts, "the main window did not appear")
        return facts

    def click(self, button):
        return self.probe("click", button)


class WineSession:
    """A Wine test's work directory (under BUILD/wine-tests), the connector (`exe`) with its stub
    game, and the probe. cleanup() ends what it started and clears the registry."""

    def __init__(self, name, exe, stub, probe, build):
        from kit.connector import WineConnector  # which runs its programs through this module
        work = os.path.join(build, "wine-tests")
        os.makedirs(work, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=name + "-", dir=work)
        self.stub = stub
        self.wine = Wine(self.work, probe)
        self.connector = WineConnector(self.wine, exe)
        self.processes = []

    def cleanup(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.wine.clear_registry()
        shutil.rmtree(self.work, ignore_errors=True)

    def game_dir(self, with_game=True):
        path = tempfile.mkdtemp(prefix="game-", dir=self.work)
        if with_game:
            shutil.copy(self.stub, os.path.join(path, "game.exe"))
        return path

    def start(self, game_dir, *arguments, host=None, extra_env=None):
        """The connector in `game_dir`, output discarded (a Wine service might hold a pipe)."""
        process = self.connector.start(game_dir, arguments, host=host, extra_env=extra_env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def track(self, process):
        self.processes.append(process)
        return process

    def wait_exit(self, process, timeout=30):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("tolvane.exe did not end") from None


def run_case(name, case, session):
    """Runs one case of a Wine test script: its exit status, with "passed NAME" or the failure."""
    try:
        case(session)
    except Failure as failure:
        print(f"FAILED {name}: {failure}")
        return 1
    finally:
        session.cleanup()
    print(f"passed {name}")
    return 0
