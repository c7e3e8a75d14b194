"""tolvane-patchd as the tests run it: started, waited for through its ready file, stopped; what
it did comes as events, one dict per thing that happened, through PatchServer.events().

An event has "event" (its name) and, for a connection, "conn" (numbered from 1 in order of
acceptance):
    connected   conn, peer             announced  conn, id, size
    blocks      conn, size             resume     conn, offset
    complete    conn, sent             closed     conn, reason, detail, sent
    stalled     conn, reason (tolvane-patchd-faults: it answers nothing more, stays open)
    cut         conn, sent, reason (tolvane-patchd-faults: closed on purpose; "closed" follows)
"sent" is the content bytes the connection had been sent.
"""

import os
import re
import subprocess

from kit import env
from kit.waits import stop_process, wait_until

# The server's log lines, until it writes its events to a file of their own.
_CONNECTION_LINE = re.compile(r"^tolvane-patchd: #(\d+) (\S+): (.*)$")
_REASONS = {"idle": "idle", "drained": "drained"}


def _events_from_log(text):
    events = []
    ending = {}  # conn: the reason a lingering close will be counted under
    for line in text.splitlines():
        match = _CONNECTION_LINE.match(line)
        if not match:
            continue
        conn, peer, what = int(match.group(1)), match.group(2), match.group(3)
        found = re.match(r"connected, (\d+) bytes, id (.*)$", what)
        if found:
            events.append({"event": "connected", "conn": conn, "peer": peer})
            events.append({"event": "announced", "conn": conn, "id": found.group(2),
                           "size": int(found.group(1))})
            continue
        found = re.match(r"resume from (\d+)$", what)
        if found:
            events.append({"event": "resume", "conn": conn, "offset": int(found.group(1))})
            continue
        found = re.match(r"blocks of (\d+) bytes \(round trip (\d+) us\)", what)
        if found:
            events.append({"event": "blocks", "conn": conn, "size": int(found.group(1)),
                           "round_trip_us": int(found.group(2))})
            continue
        found = re.match(r"complete, (\d+) content bytes sent$", what)
        if found:
            events.append({"event": "complete", "conn": conn, "sent": int(found.group(1))})
            continue
        found = re.match(r"closed \((.*)\), (\d+) content bytes sent$", what)
        if found:
            detail = found.group(1)
            events.append({"event": "closed", "conn": conn,
                           "reason": ending.pop(conn, _REASONS.get(detail)), "detail": detail,
                           "sent": int(found.group(2))})
            continue
        found = re.match(r"(cut by .*|drained) after (\d+) content bytes$", what)
        if found:
            reason = "cut" if found.group(1).startswith("cut") else "drained"
            ending[conn] = reason
            if reason == "cut":
                events.append({"event": "cut", "conn": conn, "sent": int(found.group(2)),
                               "reason": found.group(1)})
            continue
        if what.startswith("stalled by "):
            events.append({"event": "stalled", "conn": conn, "reason": what})
    return events


class PatchServer:
    """tolvane-patchd (by default TOLVANE_PATCHD) on bind:port, in the network namespace
    `namespace` (a netns.FarNamespace) when given. Its log and ready file go to `workdir`."""

    def __init__(self, workdir, patch, *options, port=6110, bind="127.0.0.1", namespace=None,
                 program=None):
        program = program or env.patch_server()
        tag = f"{bind}-{port}"
        self.log_path = os.path.join(workdir, f"patchd-{tag}.log")
        ready = os.path.join(workdir, f"patchd-{tag}.ready")
        if os.path.exists(ready):  # an earlier server's
            os.remove(ready)
        command = [program, "--file", patch, "--bind", bind, "--port", str(port), "--verbose",
                   "--ready-file", ready, *options]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(namespace.command(command) if namespace else command,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=log)
        wait_until(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0
                   or self.process.poll() is not None, 10, "the patch server")
        if self.process.poll() is not None:
            raise AssertionError(f"the patch server did not start:\n{self.log()}")
        with open(ready, encoding="ascii") as file:
            self.port = int(file.read().split()[0])

    def log(self):
        """What it said, for people: a failing test shows it; tests read events()."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def events(self, name=None):
        """Everything it has done so far, in order; only the events called `name` when given."""
        found = _events_from_log(self.log())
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
