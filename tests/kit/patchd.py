"""tolvane-patchd as the tests run it: started, waited for through its ready file, stopped; what
it did comes from its events file (--events: one JSON object a line), never from its log, which is
for people. server/events.cpp lists the events and their fields; the tests mostly read
    connected, announced (id, size), blocks (size), resume (offset), complete, closed (reason,
    detail), and from tolvane-patchd-faults stalled and cut
each with "conn" (numbered from 1 in order of acceptance) and "sent" (content bytes so far).
"""

import json
import os
import subprocess

from kit import env
from kit.waits import stop_process, wait_ready_file, wait_until


class PatchServer:
    """tolvane-patchd (by default TOLVANE_PATCHD) on bind:port, in the network namespace
    `namespace` (a netns.FarNamespace) when given. Its log and ready file go to `workdir`."""

    def __init__(self, workdir, patch, *options, port=6110, bind="127.0.0.1", namespace=None,
                 program=None):
        program = program or env.patch_server()
        tag = f"{bind}-{port}"
        self.log_path = os.path.join(workdir, f"patchd-{tag}.log")
        self.events_path = os.path.join(workdir, f"patchd-{tag}.events")
        ready = os.path.join(workdir, f"patchd-{tag}.ready")
        for earlier in (ready, self.events_path):  # an earlier server's
            if os.path.exists(earlier):
                os.remove(earlier)
        command = [program, "--file", patch, "--bind", bind, "--port", str(port), "--verbose",
                   "--ready-file", ready, "--events", self.events_path, *options]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(namespace.command(command) if namespace else command,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=log)
        if not wait_ready_file(self.process, ready, 10):
            raise AssertionError(f"the patch server did not start:\n{self.log()}")
        with open(ready, encoding="ascii") as file:
            self.port = int(file.read().split()[0])

    def log(self):
        """What it said, for people: a failing test shows it; tests read events()."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def events(self, name=None):
        """Everything it has done so far, in order; only the events called `name` when given."""
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path, encoding="utf-8") as lines:
            # Each line is written whole; a line still without its end is left for later.
            found = [json.loads(line) for line in lines if line.endswith("\n")]
        return [e for e in found if e["event"] == name] if name else found

    def wait_for(self, name, timeout=30, where=lambda event: True):
        """The first event called `name` for which `where` holds, once it has happened."""
        return wait_until(lambda: next((e for e in self.events(name) if where(e)), None),
                          timeout, f"the patch server's {name!r} event")

    def connections(self):
        return len(self.events("connected"))

    def resumes(self):
        """The offsets the connections asked to resume from, in order."""
        return [e["offset"] for e in self.events("resume")]

    def announced(self):
        """The identifiers it announced, one per connection."""
        return [e["id"] for e in self.events("announced")]

    def sent_by_connection(self, settle=5):
        """{conn: content bytes sent}, once every connection has closed. The connector leaves once
        it has the last byte, so the server may close a moment later: this waits for that up to
        `settle` seconds, and then counts what it has."""
        def all_closed():
            closed = {e["conn"] for e in self.events("closed")}
            return {e["conn"] for e in self.events("connected")} <= closed
        try:
            wait_until(all_closed, settle, "every connection's close")
        except AssertionError:
            pass  # a connection still open counts what it has sent so far
        sent = {e["conn"]: 0 for e in self.events("connected")}
        for event in self.events():
            if "sent" in event:
                sent[event["conn"]] = event["sent"]
        return sent

    def stop(self):
        return stop_process(self.process)
