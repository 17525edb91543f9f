"""lookup.exe's records, as it prints them with --format jsonl."""

import json

LOOKUP_FORMAT = ["--format", "jsonl"]


class Lookup:
    def __init__(self, record):
        self.record = record
        self.start_s = float(record["start_s"])
        self.thread = int(record["thread"])
        self.sequence = int(record["lookup"])
        self.name = record["name"].lower()
        self.outcome = record["outcome"]
        self.error = record["code"] if self.outcome == "failed" else None
        self.address = record["address"]
        self.us = int(record["duration_us"])
        self.ms = int(record["duration_ms"])

    @property
    def end_s(self):
        return self.start_s + self.us / 1e6

    @property
    def refused(self):
        return self.outcome == "refused"

    @property
    def answered(self):
        return self.outcome == "answered"

    def __repr__(self):
        shown = {"answered": self.address or "answered", "refused": "refused"}.get(self.outcome, "error %s" % self.error)
        return "<+%.3fs thread %d %s %s %d ms>" % (self.start_s, self.thread, self.name, shown, self.ms)


def _ms(us):
    return (us + 500) // 1000


def parse_lookup_output(text):
    """The lookups in start order, and the summary (empty when lookup.exe printed none) with the
    latencies in microseconds and in milliseconds. Lines that are not records (Wine's remarks,
    the human lines on standard error) are passed over."""
    lookups = []
    summary = {}
    for line in text.splitlines():
        if not line.startswith('{"kind":'):
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("kind") == "lookup":
            lookups.append(Lookup(record))
        elif record.get("kind") == "summary":
            summary = dict(record)
            for key in ("median", "p99", "max", "blocked"):
                summary[key + "_ms"] = _ms(summary[key + "_us"])
    lookups.sort(key=lambda lookup: (lookup.start_s, lookup.thread))
    return lookups, summary
