"""The programs under test, named by the environment that CMake gives each test (or a script
sets): made absolute, since the connector runs in its game directory."""

import os
import subprocess

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def _program(name):
    path = os.environ.get(name, "")
    return os.path.abspath(path) if path else ""


BIN = _program("TOLVANE_BIN")          # the Linux connector
EXE = _program("TOLVANE_EXE")          # tolvane.exe, run under Wine
PATCHD = _program("TOLVANE_PATCHD")    # the patch server (with faults for most tests)
REG = _program("TOLVANE_REG")          # the Linux registry tool
STUB = _program("TOLVANE_STUB_GAME")   # the stub game of the build under test
CIPHER = _program("TOLVANE_CIPHER")    # tolvane-cipher
PROBE = _program("TOLVANE_PROBE")      # the Wine tests' probe of the connector's window
DEFAULT_HOST = os.environ.get("TOLVANE_DEFAULT_HOST", "patch.tolvane.net")


def linux_program(target, *path):
    """A program of the linux-debug build, built first when missing: the Wine tests' patch server
    and cipher tool are Linux programs."""
    program = os.path.join(SOURCE_ROOT, "build", "linux-debug", *path)
    if not os.access(program, os.X_OK):
        for command in (["cmake", "--preset", "linux-debug"],
                        ["cmake", "--build", "--preset", "linux-debug", "--target", target]):
            subprocess.run(command, cwd=SOURCE_ROOT, check=True, capture_output=True, timeout=600)
    return program


def patch_server():
    """TOLVANE_PATCHD, else the linux-debug build's server with faults."""
    return PATCHD or linux_program("tolvane-patchd-faults", "server", "tolvane-patchd-faults")


def cipher_tool():
    """TOLVANE_CIPHER, else the linux-debug build's."""
    return CIPHER or linux_program("tolvane-cipher", "tools", "tolvane-cipher", "tolvane-cipher")


def missing_programs(*names):
    """What is wrong with the variables `names`: each that names no program."""
    return [f"{name} does not name a program: {os.environ.get(name, '')!r}" for name in names
            if not _program(name) or not os.access(_program(name), os.X_OK)]
