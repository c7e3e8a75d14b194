#!/usr/bin/env python3
"""Two patch servers behind nginx's stream proxy, as operators run them on several machines.

The connector talks to 127.0.0.1:6110, where nginx balances over tolvane-patchd on 127.0.0.2:6110
and 127.0.0.3:6110, each serving its own copy of the patch. Everything runs in a private network
namespace; every wait is bounded.

Run one case:  proxy_test.py Proxy.test_cut_download_resumes_on_the_other_instance
Besides the end-to-end tests' variables it needs NGINX, the nginx program.
"""

import hashlib
import os
import re
import shutil
import subprocess
import unittest

from kit import netns
from kit.case import MIB, RUN_TIMEOUT, ConnectorCase
from kit.connector import CONFIG_KEY
from kit.patchd import PatchServer
from kit.waits import stop_process, wait_until

NGINX = os.environ.get("NGINX", "nginx")
INSTANCES = ("127.0.0.2", "127.0.0.3")


def stream_module_line():
    """The load_module line nginx needs for the stream proxy, or "" when it is built in."""
    info = subprocess.run([NGINX, "-V"], capture_output=True, text=True, timeout=10).stderr
    if "--with-stream " in info + " " and "--with-stream=dynamic" not in info:
        return ""
    match = re.search(r"--modules-path=(\S+)", info)
    module = os.path.join(match.group(1) if match else "/usr/lib/nginx/modules",
                          "ngx_stream_module.so")
    if not os.path.exists(module):
        raise AssertionError(f"nginx has no stream module ({module}); scripts/setup installs it")
    return f"load_module {module};"


class Instance(PatchServer):
    """tolvane-patchd on one loopback address, with its own copy of the patch and its own log."""

    def __init__(self, workdir, address, patch, *options):
        self.address = address
        super().__init__(workdir, patch, *options, bind=address)


class Nginx:
    """nginx in the foreground, balancing 127.0.0.1:6110 over the instances."""

    def __init__(self, workdir, upstreams):
        self.prefix = os.path.join(workdir, "nginx")
        os.makedirs(self.prefix)
        config = os.path.join(self.prefix, "nginx.conf")
        servers = "\n".join(f"    server {address}:6110;" for address in upstreams)
        with open(config, "w") as out:
            out.write(f"""{stream_module_line()}
daemon off;
master_process off;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log info;
events {{ worker_connections 64; }}
stream {{
  upstream patchd {{
{servers}
  }}
  server {{
    listen 127.0.0.1:6110;
    proxy_pass patchd;
    proxy_connect_timeout 2s;
  }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", self.prefix, "-c", config, "-e",
                                         os.path.join(self.prefix, "error.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(self.listening, 10, "nginx")

    def listening(self):
        if self.process.poll() is not None:
            raise AssertionError("nginx did not start: " + self.process.stderr.read().decode())
        ss = subprocess.run(["ss", "-Htln", "src", "127.0.0.1:6110"], capture_output=True,
                            text=True, timeout=10)
        return "6110" in ss.stdout

    def stop(self):
        stop_process(self.process)


def publish(patch, content):
    """The operator's way: write the new file beside the old one, then rename it over."""
    new = patch + ".new"
    with open(new, "wb") as out:
        out.write(content)
    os.replace(new, patch)


class Proxy(ConnectorCase):
    def serve_behind_proxy(self, patch, options_by_address):
        """An instance per address, each with its own copy of `patch`, and nginx before them."""
        instances = []
        for address in INSTANCES:
            copy = os.path.join(self.root, f"patch-{address}.bin")
            shutil.copyfile(patch, copy)
            instance = Instance(self.root, address, copy, *options_by_address.get(address, ()))
            self.servers.append(instance)
            instances.append(instance)
        proxy = Nginx(self.root, INSTANCES)
        self.servers.append(proxy)
        return instances

    def assert_resumed_once(self, before, after, size, log):
        """Nothing the connector had was sent again: `after` resumed once, from no more than
        `before` had sent, and sent exactly the rest. What `before` sent may not all have
        arrived: nginx resets the client's side when it closes it with requests still unread,
        and a reset discards what was on its way, so the resume may begin earlier."""
        resumes = after.resumes()
        self.assertEqual(len(resumes), 1, log)
        self.assertLessEqual(resumes[0], sum(before.sent_by_connection().values()), log)
        self.assertEqual(sum(after.sent_by_connection().values()), size - resumes[0], log)

    def test_cut_download_resumes_on_the_other_instance(self):
        patch = self.make_patch(8 * MIB)
        # Every connection that reaches the first instance is cut after 2 MiB, so the download
        # can only finish on the second; same --id everywhere, as the operators' guide asks.
        first, second = self.serve_behind_proxy(patch, {
            INSTANCES[0]: ("--id", "patch-7", "--cut-after", str(2 * MIB),
                           "--cut-connections", "1000"),
            INSTANCES[1]: ("--id", "patch-7"),
        })
        result = self.run_connector()
        self.assert_installed(patch, result, served_id="patch-7")
        log = first.log() + second.log()
        self.assertGreaterEqual(first.connections(), 1, log)
        self.assertGreaterEqual(second.connections(), 1, log)
        cut = first.sent_by_connection()
        self.assertTrue(cut and all(sent == 2 * MIB for sent in cut.values()), log)
        self.assertTrue(all(k > 0 for k in second.resumes()), log)
        self.assert_resumed_once(first, second, 8 * MIB, log)
        self.assertGreaterEqual(result.stdout.count("CONNECTING TO SERVER ..."), 2)

    def test_patch_published_during_a_download_replaces_it_on_every_instance(self):
        old = self.make_patch(4 * MIB, "old.bin")
        # The first instance stops sending after 1 MiB and keeps the connection open: the
        # download is in flight while the operator publishes the new patch.
        first, second = self.serve_behind_proxy(old, {
            INSTANCES[0]: ("--stall-after", str(MIB), "--cut-connections", "1000"),
        })
        process = self.start()
        partial = os.path.join(self.game, "_Downloading.mpq")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) == MIB, 30,
                   "the first MiB of the old patch")
        new_content = os.urandom(3 * MIB + 17)
        for instance in (first, second):
            publish(os.path.join(self.root, f"patch-{instance.address}.bin"), new_content)

        # The watchdog gives up on the stalled connection; the next one announces the new id, so
        # the connector drops the old partial file and fetches the new patch whole.
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        result = subprocess.CompletedProcess(process.args, process.returncode, out.decode(),
                                             err.decode())
        new = os.path.join(self.root, "new.bin")
        with open(new, "wb") as file:
            file.write(new_content)
        self.assert_installed(new, result, served_id=hashlib.sha256(new_content).hexdigest())
        self.assertEqual(self.reg_get(CONFIG_KEY, "PatchStatus"), ("REG_SZ", "2"))
        self.assertEqual(second.resumes(), [], second.log())
        # The stalled connection was announced the old patch's id.
        self.assertIn(hashlib.sha256(open(old, "rb").read()).hexdigest(), first.announced())

    def test_drained_instance_hands_the_download_to_the_other(self):
        patch = self.make_patch(8 * MIB)
        # Blocks of 32 KiB in two halves 20 ms apart: the download takes seconds, so the
        # instance serving it is told to stop in the middle, and its drain time runs out first.
        slow = ("--id", "patch-9", "--block-size", "32768", "--split-writes",
                "--drain-seconds", "1")
        instances = self.serve_behind_proxy(patch, {address: slow for address in INSTANCES})
        process = self.start()
        partial = os.path.join(self.game, "_Downloading.mpq")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= MIB, 30,
                   "the first MiB")
        serving = next(i for i in instances if i.connections())
        other = next(i for i in instances if i is not serving)
        serving.process.terminate()
        self.assertEqual(serving.process.wait(timeout=30), 0, serving.log())

        out, err = process.communicate(timeout=RUN_TIMEOUT)
        result = subprocess.CompletedProcess(process.args, process.returncode, out.decode(),
                                             err.decode())
        self.assert_installed(patch, result, served_id="patch-9")
        log = serving.log() + other.log()
        self.assertIn("drained", [e["reason"] for e in serving.events("closed")], log)
        self.assertTrue(all(k >= MIB for k in other.resumes()), log)
        self.assert_resumed_once(serving, other, 8 * MIB, log)


if __name__ == "__main__":
    netns.enter_private_network()
    unittest.main(verbosity=2)
