#!/usr/bin/env python3
"""Reads tolvane-patchd's events file (argument 1) with Python's JSON parser and prints one event
per line: its name, then key=value for each field in the order written, leaving out "t" and the
keys given as further arguments. Prints "bad line N: ..." for a line that is not an object with
a name and a time."""

import json
import sys

with open(sys.argv[1], encoding="utf-8") as events:
    for number, line in enumerate(events, 1):
        try:
            event = json.loads(line)
            if not (isinstance(event, dict) and isinstance(event.pop("event"), str)
                    and isinstance(event.pop("t"), float)):
                raise ValueError("not an event")
            name = json.loads(line)["event"]
        except (ValueError, KeyError) as error:
            print(f"bad line {number}: {error}: {line!r}")
            continue
        fields = " ".join(f"{key}={value}" for key, value in event.items()
                          if key not in sys.argv[2:])
        print(f"{name} {fields}".rstrip())
