#!/usr/bin/env python3
"""Checks the release packages that cpack makes from a configured build.

  package_test.py windows --build DIR --source DIR --version V --patch-host H --probe EXE
      the player's ZIP: its files, the README, and tolvane.exe inside it (imports only Windows'
      own DLLs, carries version information and its icon, starts under Wine and shows the usage
      box where there is no game). Run inside scripts/wine-session.
  package_test.py linux --build DIR --source DIR --version V
      the patch server's Debian package: its files, control data and systemd unit, what lintian
      says of it, its copyright, changelog and manual pages, its maintainer scripts, that the
      packaged server answers a client on loopback and that tolvane-sign answers.
"""

import argparse
import gzip
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

from kit.patchd import PatchServer

ARGS = None

# Windows' own DLLs; anything else (libstdc++, libgcc, libwinpthread...) would have to ship
# beside the exe, and players get the exe alone.
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ws2_32.dll",
                "comctl32.dll", "msvcrt.dll", "msimg32.dll", "shell32.dll", "ole32.dll",
                "comdlg32.dll", "shlwapi.dll", "winmm.dll", "uxtheme.dll", "version.dll",
                "bcrypt.dll"}
IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2


def run_cpack(workdir):
    """The package files cpack makes from the build, by name."""
    out = os.path.join(workdir, "out")
    result = subprocess.run(["cpack", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                             "-B", out], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
    return {name: os.path.join(out, name) for name in os.listdir(out)
            if os.path.isfile(os.path.join(out, name))}


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pefile  # Debian's python3-pefile
        cls.pefile = pefile
        cls.work = tempfile.mkdtemp(prefix="tolvane-package-")
        packages = run_cpack(cls.work)
        cls.zip_name = f"tolvane-{ARGS.version}-windows.zip"
        if set(packages) != {cls.zip_name}:
            raise AssertionError(f"cpack made {sorted(packages)}, not {cls.zip_name}")
        with zipfile.ZipFile(packages[cls.zip_name]) as archive:
            cls.names = sorted(archive.namelist())
            cls.readme = archive.read("README.txt") if "README.txt" in cls.names else b""
            cls.exe_bytes = archive.read("tolvane.exe") if "tolvane.exe" in cls.names else b""
            archive.extractall(os.path.join(cls.work, "unpacked"))
        cls.exe = os.path.join(cls.work, "unpacked", "tolvane.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_zip_holds_the_exe_and_the_players_readme_only(self):
        self.assertEqual(self.names, ["README.txt", "tolvane.exe"])
        text = self.readme.decode("ascii")
        # Notepad on older Windows needs CRLF.
        self.assertNotIn("\n", text.replace("\r\n", ""))
        self.assertNotIn("@", text, "a placeholder was left unfilled")
        for needed in (ARGS.version, ARGS.patch_host, "6110",
                       "HKEY_CURRENT_USER", r"Software\Battle.net\Configuration",
                       r"Software\Wow6432Node\Battle.net\Configuration",
                       '"Diablo II Battle.net Gateways"', '"PatchInfo"', '"PatchStatus"',
                       "_Downloading.mpq", "Patch_D2.mpq.bak", "game.exe", "regedit"):
            self.assertIn(needed, text)

    def test_exe_imports_only_windows_dlls(self):
        pe = self.pefile.PE(data=self.exe_bytes)
        self.assertEqual(pe.FILE_HEADER.Machine, IMAGE_FILE_MACHINE_I386)
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)
        imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual({"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
                              "ws2_32.dll"}, imported)
        self.assertEqual(imported - WINDOWS_DLLS, set())
        self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "delay-loaded DLLs")

    def test_exe_carries_its_version_and_icon(self):
        pe = self.pefile.PE(data=self.exe_bytes)
        strings = {}
        for info in getattr(pe, "FileInfo", []):
            for entry in info:
                for table in getattr(entry, "StringTable", []):
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings.get("FileVersion"), ARGS.version)
        self.assertEqual(strings.get("ProductVersion"), ARGS.version)
        self.assertEqual(strings.get("OriginalFilename"), "tolvane.exe")
        self.assertTrue(strings.get("ProductName") and strings.get("FileDescription"), strings)
        fixed = pe.VS_FIXEDFILEINFO[0]
        major, minor, patch = (int(part) for part in ARGS.version.split("."))
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS),
                         (major << 16 | minor, patch << 16))

        # The icon group Explorer shows: every image it names is there with its size, and the
        # small and large sizes are among them.
        resources = {self.pefile.RESOURCE_TYPE.get(entry.id): entry
                     for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
        self.assertIn("RT_GROUP_ICON", resources)
        self.assertIn("RT_ICON", resources)

        def data_of(entry):
            language = entry.directory.entries[0]
            return pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)

        icons = {entry.id: len(data_of(entry)) for entry in resources["RT_ICON"].directory.entries}
        group = data_of(resources["RT_GROUP_ICON"].directory.entries[0])
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind), (0, 1))
        self.assertGreater(count, 0)
        widths = set()
        for i in range(count):
            width, _, _, _, _, _, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            widths.add(width or 256)
            self.assertEqual(icons.get(icon_id), size, f"icon image {icon_id}")
        self.assertLessEqual({16, 32}, widths)

    def test_exe_from_the_zip_starts_under_wine_and_shows_the_usage_box(self):
        wine_run = os.path.join(ARGS.source, "scripts", "wine-run")
        empty = os.path.join(self.work, "no-game")
        os.mkdir(empty)
        shutil.copy(self.exe, empty)
        env = dict(os.environ, TOLVANE_PATCH_HOST="127.0.0.1")
        with tempfile.TemporaryFile() as log:
            # Output through files: a Wine service started on the way may hold a pipe open.
            process = subprocess.Popen([wine_run, os.path.join(empty, "tolvane.exe")], cwd=empty,
                                       env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT)
            try:
                with tempfile.TemporaryFile() as out:
                    subprocess.run([wine_run, ARGS.probe, "box", "Tolvane", "30000", "ok"],
                                   cwd=self.work, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.DEVNULL, timeout=90)
                    out.seek(0)
                    facts = out.read().decode("utf-8", "replace")
                self.assertIn("Copy this file to the Diablo II installation directory", facts)
                process.wait(timeout=30)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        self.assertEqual(os.listdir(empty), ["tolvane.exe"])


class LinuxDeb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvane-package-")
        packages = run_cpack(cls.work)
        debs = [name for name in packages if name.endswith(".deb")]
        if len(debs) != 1 or not debs[0].startswith(f"tolvane-patchd_{ARGS.version}_"):
            raise AssertionError(f"cpack made {sorted(packages)}")
        cls.deb = packages[debs[0]]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)
        cls.control = os.path.join(cls.work, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True, timeout=60).stdout.strip()

    def test_package_files_and_control_data(self):
        files = set()
        for top, _, names in os.walk(self.root):
            files.update(os.path.relpath(os.path.join(top, n), self.root) for n in names)
        self.assertEqual(files, {"usr/bin/tolvane-patchd",
                                 "usr/bin/tolvane-sign",
                                 "lib/systemd/system/tolvane-patchd.service",
                                 "etc/default/tolvane-patchd",
                                 "usr/share/doc/tolvane-patchd/OPERATORS.md",
                                 "usr/share/doc/tolvane-patchd/copyright",
                                 "usr/share/doc/tolvane-patchd/changelog.gz",
                                 "usr/share/man/man8/tolvane-patchd.8.gz",
                                 "usr/share/man/man1/tolvane-sign.1.gz"})
        for tool in ("tolvane-patchd", "tolvane-sign"):
            self.assertTrue(os.access(os.path.join(self.root, "usr/bin", tool), os.X_OK), tool)
        self.assertEqual(self.field("Package"), "tolvane-patchd")
        self.assertEqual(self.field("Version"), ARGS.version)
        self.assertIn("libc6", self.field("Depends"))
        # The operator's settings survive upgrades.
        with open(os.path.join(self.control, "conffiles")) as conffiles:
            self.assertEqual(conffiles.read().split(), ["/etc/default/tolvane-patchd"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            subprocess.run(["sh", "-n", path], check=True, timeout=10)

    def test_lintian_reports_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.fail("lintian is missing (scripts/setup installs it)")
        result = subprocess.run(["lintian", "--no-cfg", self.deb], capture_output=True, text=True,
                                timeout=240)
        tags = [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))]
        if tags:
            print("\n".join(tags), file=sys.stderr)
        self.assertEqual(tags, [])
        # Anything else than tags (or nothing) means lintian did not get to check the package.
        self.assertIn(result.returncode, (0, 2), result.stdout + result.stderr)
        self.assertNotIn("internal error", result.stderr.lower())

    def assert_reproducible_gzip(self, path):
        """Debian's form: maximum compression, no file name and no time stamp in the header."""
        with open(path, "rb") as f:
            header = f.read(10)
        magic, method, flags, mtime, extra = struct.unpack_from("<HBBIB", header)
        self.assertEqual((magic, method), (0x8B1F, 8), path)
        self.assertEqual(flags, 0, f"{path}: gzip header holds a name or comment")
        self.assertEqual(mtime, 0, f"{path}: gzip header holds a time stamp")
        self.assertEqual(extra, 2, f"{path}: not compressed with -9")

    def test_copyright_is_machine_readable_and_carries_the_license(self):
        with open(os.path.join(self.root, "usr/share/doc/tolvane-patchd/copyright")) as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        header = paragraphs[0].splitlines()
        self.assertEqual(header[0], "Format: "
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = {}
        for line in paragraphs[1].splitlines():
            key, value = line.split(":", 1)
            files[key] = value.strip()
        self.assertEqual(files, {"Files": "*", "Copyright": "2026 The Tolvane developers",
                                 "License": "MIT"})
        # The stand-alone license paragraph: continuation lines, "." for an empty one.
        license_lines = paragraphs[2].splitlines()
        self.assertEqual(license_lines[0], "License: MIT")
        body = "\n".join("" if line == " ." else line[1:] for line in license_lines[1:])
        with open(os.path.join(ARGS.source, "LICENSE")) as f:
            project_license = f.read()
        self.assertIn("Copyright (c) 2026 The Tolvane developers", project_license)
        # The same terms as the project's LICENSE, past its title and copyright line.
        self.assertEqual(" ".join(body.split()),
                         " ".join(project_license.split("\n\n", 2)[2].split()))

    def test_changelog_names_this_version(self):
        path = os.path.join(self.root, "usr/share/doc/tolvane-patchd/changelog.gz")
        self.assert_reproducible_gzip(path)
        plain = os.path.join(self.work, "changelog")
        with gzip.open(path) as packed, open(plain, "wb") as f:
            f.write(packed.read())

        def latest(field):
            return subprocess.run(["dpkg-parsechangelog", "-l", plain, "-S", field],
                                  capture_output=True, text=True, check=True,
                                  timeout=30).stdout.strip()

        self.assertEqual(latest("Source"), "tolvane-patchd")
        self.assertEqual(latest("Version"), ARGS.version,
                         "a new version needs its entry in packaging/deb/changelog")

    def test_manual_pages_render_and_cover_every_option(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="")
        for tool, page in (("tolvane-patchd", "usr/share/man/man8/tolvane-patchd.8.gz"),
                           ("tolvane-sign", "usr/share/man/man1/tolvane-sign.1.gz")):
            with self.subTest(tool):
                path = os.path.join(self.root, page)
                self.assert_reproducible_gzip(path)
                # As lintian checks them: groff's warnings and errors come on stderr.
                check = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                        path], capture_output=True, text=True, env=env,
                                       timeout=30)
                self.assertEqual((check.returncode, check.stderr), (0, ""))
                shown = subprocess.run(["man", "-l", path], capture_output=True, text=True,
                                       env=env, timeout=30)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                usage = subprocess.run([os.path.join(self.root, "usr/bin", tool), "--help"],
                                       capture_output=True, text=True, timeout=10).stdout
                options = set(re.findall(r"^ +(--[a-z][a-z-]*)", usage, re.MULTILINE))
                self.assertIn("--help", options)
                words = set(re.findall(r"--[a-z][a-z-]*", shown.stdout))
                self.assertEqual(options - words, set(), f"options of {tool} missing from its page")

    def test_tolvane_sign_answers(self):
        tool = os.path.join(self.root, "usr/bin/tolvane-sign")
        usage = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        self.assertTrue(usage.stdout.startswith("Usage: tolvane-sign "), usage.stdout)
        for needed in ("--key", "--version", "--verify"):
            self.assertIn(needed, usage.stdout)
        refused = subprocess.run([tool, "--no-such-option"], capture_output=True, text=True,
                                 timeout=10)
        self.assertEqual(refused.returncode, 2)

    def test_maintainer_scripts_drive_the_unit_as_debhelper_does(self):
        """Each script run as dpkg runs it, with the systemd helpers replaced by recorders."""
        bin_dir = os.path.join(self.work, "helpers")
        os.makedirs(bin_dir, exist_ok=True)
        log = os.path.join(self.work, "helpers.log")
        for helper in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            with open(os.path.join(bin_dir, helper), "w") as f:
                # was-enabled answers as the operator left the unit.
                f.write(f'#!/bin/sh\necho "{helper} $*" >> "{log}"\n'
                        'case "$*" in *was-enabled*) exit "$WAS_DISABLED";; esac\nexit 0\n')
            os.chmod(os.path.join(bin_dir, helper), 0o755)
        systemd_up = os.path.join(self.work, "run-systemd-system")
        os.makedirs(systemd_up, exist_ok=True)
        unit = "tolvane-patchd.service"
        enable = [f"deb-systemd-helper unmask {unit}",
                  f"deb-systemd-helper --quiet was-enabled {unit}",
                  f"deb-systemd-helper enable {unit}"]
        reload = ["systemctl --system daemon-reload"]
        cases = [
            # script, arguments, systemd running, the operator disabled the unit, calls
            ("postinst", ["configure"], True, False,
             enable + reload + [f"deb-systemd-invoke start {unit}"]),
            ("postinst", ["configure", "0.0.9"], True, False,
             enable + reload + [f"deb-systemd-invoke restart {unit}"]),
            ("postinst", ["configure", "0.0.9"], True, True,
             enable[:2] + [f"deb-systemd-helper update-state {unit}"] + reload
             + [f"deb-systemd-invoke restart {unit}"]),
            ("postinst", ["configure"], False, False, enable),
            ("prerm", ["remove"], True, False, [f"deb-systemd-invoke stop {unit}"]),
            ("prerm", ["upgrade", "0.2.0"], True, False, []),
            ("prerm", ["remove"], False, False, []),
            ("postrm", ["remove"], True, False, reload),
            ("postrm", ["purge"], True, False, [f"deb-systemd-helper purge {unit}"]),
            ("postrm", ["upgrade", "0.2.0"], True, False, []),
        ]
        for script, args, running, disabled, calls in cases:
            with self.subTest(script=script, args=args, running=running, disabled=disabled):
                with open(os.path.join(self.control, script)) as f:
                    text = f.read()
                # Only the probe for a running systemd is pointed elsewhere.
                probe = systemd_up if running else os.path.join(self.work, "no-such-dir")
                text = text.replace("/run/systemd/system", probe)
                if os.path.exists(log):
                    os.remove(log)
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                           WAS_DISABLED="1" if disabled else "0")
                env.pop("DPKG_ROOT", None)
                result = subprocess.run(["sh", "-c", text, script] + args, capture_output=True,
                                        text=True, env=env, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                recorded = []
                if os.path.exists(log):
                    with open(log) as f:
                        recorded = f.read().splitlines()
                self.assertEqual(recorded, calls)

    def test_unit_is_valid_and_hardened(self):
        unit = os.path.join(self.root, "lib/systemd/system/tolvane-patchd.service")
        with open(unit) as f:
            text = f.read()
        for line in ("EnvironmentFile=/etc/default/tolvane-patchd",
                     ("ExecStart=/usr/bin/tolvane-patchd --file ${PATCH_FILE} $PATCHD_OPTIONS"
                      " $PATCHD_METRICS"),
                     # Enabled and started on install, before there is a patch to serve.
                     "ExecCondition=/usr/bin/test -e ${PATCH_FILE}",
                     "Restart=on-failure", "DynamicUser=yes", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", "CapabilityBoundingSet="):
            self.assertIn(line + "\n", text)
        with open(os.path.join(self.root, "etc/default/tolvane-patchd")) as f:
            settings = dict(line.split("=", 1) for line in f.read().splitlines()
                            if line and not line.startswith("#"))
        self.assertEqual(set(settings), {"PATCH_FILE", "PATCHD_OPTIONS", "PATCHD_METRICS"})
        self.assertEqual(settings["PATCHD_METRICS"], "", "metrics are off by default")

    def test_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.fail("systemd-analyze is missing (scripts/setup installs systemd)")
        with open(os.path.join(self.root, "lib/systemd/system/tolvane-patchd.service")) as f:
            text = f.read()
        # systemd's own check, with the packaged paths moved into the unpacked tree; man finds
        # the page the unit names as its documentation there too.
        local = os.path.join(self.work, "tolvane-patchd.service")
        with open(local, "w") as f:
            f.write(text.replace("/usr/bin/tolvane-patchd",
                                 os.path.join(self.root, "usr/bin/tolvane-patchd"))
                    .replace("/etc/default/", os.path.join(self.root, "etc/default/")))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        result = subprocess.run(["systemd-analyze", "verify", local], capture_output=True,
                                text=True, env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "")

    def test_packaged_server_has_no_faults(self):
        server = os.path.join(self.root, "usr/bin/tolvane-patchd")
        usage = subprocess.run([server, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(usage.returncode, 0)
        for fault in ("--cut-after", "--stall-after", "--cut-connections", "--split-writes",
                      "--merge-writes"):
            self.assertNotIn(fault, usage.stdout)
            refused = subprocess.run([server, "--file", "p", fault, "1"], capture_output=True,
                                     text=True, timeout=10)
            self.assertEqual(refused.returncode, 2, fault)
            self.assertIn("unknown option " + fault, refused.stderr)
            with open(server, "rb") as binary:
                self.assertNotIn(fault.encode(), binary.read())

    def announcement(self, length, patch, *options):
        """The first LENGTH bytes the packaged server, started on PATCH with OPTIONS, sends."""
        server = PatchServer(self.work, patch, "--plain", *options, port=0,
                             program=os.path.join(self.root, "usr/bin/tolvane-patchd"))
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
                announcement = b""
                while len(announcement) < length:
                    piece = client.recv(4096)
                    if not piece:
                        break
                    announcement += piece
                return announcement
        finally:
            server.stop()

    def test_packaged_server_answers_on_loopback(self):
        patch = os.path.join(self.work, "patch.bin")
        content = os.urandom(70000)
        with open(patch, "wb") as f:
            f.write(content)
        expected = b"HASH-" + hashlib.sha256(content).hexdigest().encode()
        self.assertEqual(self.announcement(len(expected), patch), expected)

    def test_packaged_tools_sign_a_patch_the_server_announces(self):
        keys = os.path.join(self.work, "keys")
        os.makedirs(keys, exist_ok=True)
        for name in ("key", "other"):
            subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-out", os.path.join(keys, name + ".pem")],
                           check=True, capture_output=True, timeout=30)
            subprocess.run(["openssl", "pkey", "-in", os.path.join(keys, name + ".pem"), "-pubout",
                            "-out", os.path.join(keys, name + "-pub.pem")],
                           check=True, capture_output=True, timeout=30)
        patch = os.path.join(self.work, "Patch_D2.mpq")
        with open(patch, "wb") as f:
            f.write(os.urandom(50000))
        sign = os.path.join(self.root, "usr/bin/tolvane-sign")
        signed = subprocess.run([sign, "--key", os.path.join(keys, "key.pem"), "--version",
                                 "202612131500", patch], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        with open(patch + ".sig") as f:
            line = f.read().strip()
        self.assertEqual(signed.stdout.strip(), line)
        self.assertTrue(line.startswith("s1.202612131500.50000."), line)
        for key, status in (("key-pub.pem", 0), ("other-pub.pem", 1)):
            checked = subprocess.run([sign, "--verify", "--key", os.path.join(keys, key), patch],
                                     capture_output=True, text=True, timeout=30)
            self.assertEqual(checked.returncode, status, key + checked.stdout + checked.stderr)
        expected = b"HASH-" + line.encode()
        self.assertEqual(self.announcement(len(expected), patch, "--require-signature"), expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["windows", "linux"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source")
    parser.add_argument("--patch-host")
    parser.add_argument("--probe")
    ARGS, rest = parser.parse_known_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        WindowsZip if ARGS.kind == "windows" else LinuxDeb)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
