#!/usr/bin/env python3
"""A name service that fails slowly, for the end-to-end tests and the demo.

It answers DNS queries over UDP after a delay, with an outcome chosen by the first label of the
queried name:

    nx-6000.host.test        NXDOMAIN after 6000 ms
    servfail-5500.host.test  SERVFAIL after 5500 ms
    nodata-5500.host.test    an empty NOERROR answer (no record of that type) after 5500 ms
    addr-200.host.test       an A record (192.0.2.1) after 200 ms
    silent.host.test         no answer at all

The delay is optional (nx.host.test answers at once). A name whose first label is none of these
gets the --default outcome.

Reverse lookups (PTR queries of in-addr.arpa and ip6.arpa names) go by the address instead:

    192.0.2.0/24, 2001:db8:0:1::/64       a PTR record (host-192-0-2-7.reverse.test) at once
    198.51.100.0/24, 2001:db8:0:2::/64    the --ptr-fail outcome (default NXDOMAIN after 6000 ms)
    any other address                     the --default outcome From --recover-after seconds on, every query gets the
--recover-outcome instead, whatever its name: the service "comes back".

Every query is counted and, with --log, written as one JSON line when it arrives and another when
it is answered; the last line of the log is a summary with the counts per name. The service stops
by itself after --run-seconds, or on SIGTERM/SIGINT. Standard library only.
"""

import argparse
import heapq
import ipaddress
import json
import re
import select
import signal
import socket
import struct
import sys
import time

OUTCOMES = ("nx", "servfail", "nodata", "addr", "silent")
RCODE = {"nx": 3, "servfail": 2, "nodata": 0, "addr": 0}
ANSWER_ADDRESS = bytes([192, 0, 2, 1])
QTYPE_A = 1
QTYPE_PTR = 12
QCLASS_IN = 1
PTR_ANSWERED = (ipaddress.ip_network("192.0.2.0/24"), ipaddress.ip_network("2001:db8:0:1::/64"))
PTR_FAILING = (ipaddress.ip_network("198.51.100.0/24"), ipaddress.ip_network("2001:db8:0:2::/64"))
OUTCOME_LABEL = re.compile(r"^(%s)(?:-(\d{1,6}))?$" % "|".join(OUTCOMES))


def parse_outcome(text):
    """'nx-6000' -> ('nx', 6000); None when the text is no outcome."""
    match = OUTCOME_LABEL.match(text.lower())
    if not match:
        return None
    return match.group(1), int(match.group(2) or 0)


def outcome_arg(text):
    parsed = parse_outcome(text)
    if parsed is None:
        raise argparse.ArgumentTypeError(
            "%r is not an outcome: one of %s, optionally with -<delay ms>" % (text, ", ".join(OUTCOMES)))
    return parsed


def reverse_address(name):
    """The address a PTR query's name stands for ('7.2.0.192.in-addr.arpa' -> 192.0.2.7), or None."""
    labels = name.lower().rstrip(".").split(".")
    try:
        if labels[-2:] == ["in-addr", "arpa"] and len(labels) == 6:
            return ipaddress.IPv4Address(".".join(reversed(labels[:4])))
        if labels[-2:] == ["ip6", "arpa"] and len(labels) == 34:
            nibbles = "".join(reversed(labels[:32]))
            return ipaddress.IPv6Address(":".join(nibbles[i:i + 4] for i in range(0, 32, 4)))
    except ValueError:
        return None
    return None


def ptr_name(address):
    """The name the service gives an answered address."""
    return "host-%s.reverse.test" % str(address).replace(".", "-").replace(":", "-")


def encode_name(name):
    return b"".join(bytes([len(label)]) + label.encode("ascii") for label in name.split(".")) + b"\0"


def parse_query(packet):
    """Returns (id, flags, name, qtype, question bytes) or None for a packet that is no query."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels = []
    pos = 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(packet):
            return None
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    question = packet[12:pos + 4]
    return ident, flags, ".".join(labels), qtype, qclass, question


def build_reply(ident, query_flags, question, qtype, qclass, outcome, ptr_address=None):
    rcode = RCODE[outcome]
    # QR, the query's opcode and RD, authoritative, recursion available.
    flags = 0x8000 | (query_flags & 0x7900) | 0x0400 | 0x0080 | rcode
    answers = b""
    if outcome == "addr" and qtype == QTYPE_A and qclass == QCLASS_IN:
        # A pointer to the question's name, TTL 0 so that nothing caches the answer.
        answers = struct.pack("!HHHIH", 0xC00C, QTYPE_A, QCLASS_IN, 0, 4) + ANSWER_ADDRESS
    elif outcome == "addr" and qtype == QTYPE_PTR and qclass == QCLASS_IN and ptr_address is not None:
        target = encode_name(ptr_name(ptr_address))
        answers = struct.pack("!HHHIH", 0xC00C, QTYPE_PTR, QCLASS_IN, 0, len(target)) + target
    ancount = 1 if answers else 0
    return struct.pack("!HHHHHH", ident, flags, 1, ancount, 0, 0) + question + answers


class slow_name_service:
    def __init__(self, args):
        self.args = args
        self.start = time.monotonic()
        self.stop_at = self.start + args.run_seconds
        self.pending = []  # (due, sequence, reply, peer, record)
        self.sequence = 0
        self.by_name = {}
        self.queries = 0
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.stopping = False

    def now(self):
        return time.monotonic() - self.start

    def emit(self, record):
        if self.log:
            self.log.write(json.dumps(record, sort_keys=True) + "\n")

    def say(self, text):
        if not self.args.quiet:
            print("slow_dns %8.3fs  %s" % (self.now(), text), flush=True)

    def choose(self, name, at, address=None):
        if self.args.recover_after is not None and at >= self.args.recover_after:
            return self.args.recover_outcome
        if address is not None:
            if any(address in network for network in PTR_ANSWERED):
                return "addr", 0
            if any(address in network for network in PTR_FAILING):
                return self.args.ptr_fail
            return self.args.default
        first = name.split(".", 1)[0]
        return parse_outcome(first) or self.args.default

    def receive(self, sock):
        packet, peer = sock.recvfrom(4096)
        query = parse_query(packet)
        if query is None:
            return
        ident, flags, name, qtype, qclass, question = query
        at = self.now()
        address = reverse_address(name) if qtype == QTYPE_PTR else None
        outcome, delay_ms = self.choose(name, at, address)
        self.queries += 1
        key = name.lower()
        self.by_name[key] = self.by_name.get(key, 0) + 1
        record = {"event": "query", "t": round(at, 4), "name": key, "qtype": qtype,
                  "outcome": outcome, "delay_ms": delay_ms, "number": self.queries}
        self.emit(record)
        self.say("query #%d %s type %d -> %s after %d ms" % (self.queries, key, qtype, outcome, delay_ms))
        if outcome == "silent":
            return
        reply = build_reply(ident, flags, question, qtype, qclass, outcome, address)
        self.sequence += 1
        heapq.heappush(self.pending, (time.monotonic() + delay_ms / 1000.0, self.sequence, reply, peer, record))

    def send_due(self, sock):
        while self.pending and self.pending[0][0] <= time.monotonic():
            _, _, reply, peer, record = heapq.heappop(self.pending)
            try:
                sock.sendto(reply, peer)
            except OSError:
                pass
            self.emit({"event": "answer", "t": round(self.now(), 4), "name": record["name"],
                       "outcome": record["outcome"], "number": record["number"]})

    def serve(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.args.address, self.args.port))
        self.emit({"event": "ready", "t": round(self.now(), 4), "address": self.args.address,
                   "port": sock.getsockname()[1]})
        if self.args.ready_file:
            with open(self.args.ready_file, "w") as ready:
                ready.write("%d\n" % sock.getsockname()[1])
        self.say("answering on %s:%d for at most %d s" % (self.args.address, sock.getsockname()[1],
                                                           self.args.run_seconds))
        while not self.stopping:
            now = time.monotonic()
            if now >= self.stop_at:
                break
            wake = self.stop_at
            if self.pending:
                wake = min(wake, self.pending[0][0])
            readable, _, _ = select.select([sock], [], [], max(0.0, min(wake - now, 0.5)))
            if readable:
                self.receive(sock)
            self.send_due(sock)
        sock.close()
        self.emit({"event": "summary", "t": round(self.now(), 4), "queries": self.queries,
                   "by_name": self.by_name})
        self.say("stopped after %d queries" % self.queries)
        if self.log:
            self.log.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--default", type=outcome_arg, default=("nx", 6000),
                        help="outcome of names whose first label names none (default nx-6000)")
    parser.add_argument("--ptr-fail", type=outcome_arg, default=("nx", 6000),
                        help="outcome of PTR queries for 198.51.100.0/24 and 2001:db8:0:2::/64 "
                             "(default nx-6000)")
    parser.add_argument("--recover-after", type=float, default=None, metavar="SECONDS",
                        help="from this many seconds after the start, answer every query with --recover-outcome")
    parser.add_argument("--recover-outcome", type=outcome_arg, default=("addr", 0))
    parser.add_argument("--run-seconds", type=float, default=300.0,
                        help="stop by itself after this long (default 300)")
    parser.add_argument("--log", help="append one JSON line per query, answer and the final summary")
    parser.add_argument("--ready-file", help="written with the port once the socket is bound")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)

    service = slow_name_service(args)

    def stop(signum, frame):
        service.stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        service.serve()
    except OSError as error:
        print("slow_dns: cannot serve on %s:%d: %s" % (args.address, args.port, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
