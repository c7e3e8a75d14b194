#!/usr/bin/env python3
"""Reads the Prometheus text format on stdin with the Prometheus client library's parser and
prints one sample per line: name{label="value",...} value (labels sorted). Fails on anything
the parser refuses."""

import sys

from prometheus_client.parser import text_string_to_metric_families

for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        labels = ",".join(f'{key}="{value}"' for key, value in sorted(sample.labels.items()))
        print(f"{sample.name}{{{labels}}} {sample.value!r}")
