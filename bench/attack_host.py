"""The host-like client of bench/attack_bench.py: a process of its own beside the attackers.

On one long-lived HTTP/2 connection it sends, every 25 ms, a CheckHealth call and a HandleRequest
of about 1 KiB, as a host routing traffic would; by its configuration it also keeps large
HandleRequest calls in flight (so many at a time, topped up every 25 ms, or one every so often
whatever is in flight), holds calls open (their
message sent only at the end) and sends a SETTINGS frame now and then. It keeps the books of its
send windows (a large message goes out as the server's windows allow), records every call's
latency from its HEADERS to the END_STREAM of its answer and its outcome, and every GOAWAY and
close it sees; when the server closes its connection (or sends GOAWAY) it opens another and goes
on, counting the reconnect. `host_figures` turns its record into the figures of an attack.
"""

import collections
import json
import math
import select
import struct
import subprocess
import sys
import time

from h2_wire import (ACK, CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING,
                     PREFACE, REFUSED_STREAM, RST_STREAM, SETTINGS, WINDOW_UPDATE, connect, frame,
                     grpc_message, request_fields, settings, window_update)

import hpack

SETTINGS_HEADER_TABLE_SIZE = 1
SETTINGS_INITIAL_WINDOW_SIZE = 4
OPEN_WINDOW = (1 << 31) - 1
PADDED, PRIORITY_FLAG = 0x8, 0x20
PERIOD = 0.025
DEADLINE = 5.0  # a call answered later than this (or never) is an error
MAX_FRAME = 16384
RECEIVE_CREDIT = 64 << 20  # connection window handed back after this much DATA arrived


def now():
    return time.monotonic()


class Address:
    def __init__(self, network, address):
        self.network, self.address = network, address


class HostConnection:
    """One connection of the host's, non-blocking. Its answers' windows are wide open (the
    connection's credited back as DATA arrives); its requests' DATA waits for the server's."""

    def __init__(self, target):
        self.sock = connect(target, 5.0)
        self.sock.setblocking(False)
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.out = bytearray(PREFACE + settings((SETTINGS_INITIAL_WINDOW_SIZE, OPEN_WINDOW)) +
                             window_update(0, OPEN_WINDOW - 65535))
        self.inbuf = bytearray()
        self.next_stream = 1
        self.block, self.block_stream, self.block_ends = b"", 0, False
        self.closed = False
        self.goaway = None  # (error code, debug data)
        self.send_window, self.initial_window = 65535, 65535
        self.windows = {}  # open stream -> its send window
        self.pending = {}  # stream -> [message bytes, offset, END_STREAM at the end]
        self.received = 0

    def open(self, fields, message=None, end=True):
        stream = self.next_stream
        self.next_stream += 2
        self.out += frame(HEADERS, END_HEADERS, stream, self.encoder.encode(fields))
        self.windows[stream] = self.initial_window
        if message is not None:
            self.send(stream, message, end)
        return stream

    def send(self, stream, message, end=True):
        self.pending[stream] = [grpc_message(message), 0, end]
        self.feed()

    def feed(self):
        """DATA within the windows, while less than 1 MiB waits for the socket."""
        for stream in list(self.pending):
            data, offset, end = self.pending[stream]
            while len(self.out) < (1 << 20):
                room = min(self.send_window, self.windows.get(stream, 0), MAX_FRAME,
                           len(data) - offset)
                if room <= 0 and offset < len(data):
                    break
                last = offset + room == len(data)
                self.out += frame(DATA, END_STREAM if last and end else 0, stream,
                                  data[offset:offset + room])
                self.send_window -= room
                self.windows[stream] -= room
                offset += room
                if last:
                    break
            if offset >= len(data):
                del self.pending[stream]
            else:
                self.pending[stream][1] = offset

    def flush(self):
        while self.out and not self.closed:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            del self.out[:n]

    def read(self):
        """(stream, outcome) of each call that ended: "ok", "status N" or "reset N"."""
        ended = []
        for _ in range(8):
            try:
                data = self.sock.recv(1 << 20)
            except BlockingIOError:
                break
            except OSError:
                data = b""
            if not data:
                self.closed = True
                break
            self.inbuf += data
            if len(data) < (1 << 20):
                break
        at = 0
        buf = self.inbuf
        while len(buf) - at >= 9:
            length = int.from_bytes(buf[at:at + 3], "big")
            if len(buf) - at < 9 + length:
                break
            kind, flags, stream = struct.unpack_from(">BBI", buf, at + 3)
            stream &= 0x7FFFFFFF
            if kind == DATA:
                self.received += length
                if self.received >= RECEIVE_CREDIT:
                    self.out += window_update(0, self.received)
                    self.received = 0
                if flags & END_STREAM:
                    ended.append((stream, "no trailers"))
            else:
                self._take(kind, flags, stream, bytes(buf[at + 9:at + 9 + length]), ended)
            at += 9 + length
        del buf[:at]
        for stream, _ in ended:
            self.windows.pop(stream, None)
            self.pending.pop(stream, None)
        self.feed()
        return ended

    def _take(self, kind, flags, stream, payload, ended):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload) - 5, 6):
                key, value = struct.unpack_from(">HI", payload, i)
                if key == SETTINGS_INITIAL_WINDOW_SIZE:
                    delta = value - self.initial_window
                    self.initial_window = value
                    for s in self.windows:
                        self.windows[s] += delta
            self.out += settings(flags=ACK)
        elif kind == WINDOW_UPDATE:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.send_window += increment
            elif stream in self.windows:
                self.windows[stream] += increment
        elif kind == PING and not flags & ACK:
            self.out += frame(PING, ACK, 0, payload)
        elif kind == GOAWAY:
            if self.goaway is None:
                self.goaway = (struct.unpack(">I", payload[4:8])[0],
                               payload[8:].decode(errors="replace"))
        elif kind == RST_STREAM:
            ended.append((stream, f"reset {struct.unpack('>I', payload)[0]}"))
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                if flags & PADDED:
                    payload = payload[1:len(payload) - payload[0]]
                if flags & PRIORITY_FLAG:
                    payload = payload[5:]
                self.block, self.block_stream = payload, stream
                self.block_ends = bool(flags & END_STREAM)
            else:
                self.block += payload
            if flags & END_HEADERS:
                fields = dict(self.decoder.decode(self.block, raw=True))
                if self.block_ends:
                    status = fields.get(b"grpc-status", b"?").decode(errors="replace")
                    ended.append((self.block_stream, "ok" if status == "0" else f"status {status}"))
                self.block = b""


def host_child(network, address, config_path):
    """Runs until "stop" on standard input (or 15 minutes), then finishes its held calls and waits
    up to 5 s for the calls in flight; prints "ready" once a CheckHealth and a 1 KiB call were
    answered OK, and at the end one JSON object of its record."""
    with open(config_path) as f:
        config = json.load(f)
    with open(config["small"], "rb") as f:
        small = f.read()
    big = b""
    if config.get("big_at_once") or config.get("big_every"):
        with open(config["big"], "rb") as f:
            big = f.read()
    target = Address(network, address)
    health_fields = request_fields("CheckHealth")
    handle_fields = request_fields("HandleRequest")
    samples = []  # [kind, sent, latency or None, outcome]
    inflight = {}  # (connection serial, stream) -> index in samples
    held = {}  # connection serial -> [(stream, index in samples)]
    big_inflight = 0
    goaways, closes, reconnects, connect_failures, settings_sent = [], [], [], 0, 0
    conns, serial, current = {}, 0, None
    ready = False
    started = now()
    hard_end = started + 900
    stopping = None
    next_tick = started
    next_settings = started + config.get("settings_every", 0) if config.get("settings_every") \
        else None
    next_big = started
    stdin_open = True
    wanted = {"health": False, "small": False}

    def start(kind, conn, fields, message, end=True):
        stream = conn.open(fields, message, end)
        samples.append([kind, now(), None, "pending"])
        inflight[(current, stream)] = len(samples) - 1
        return stream, len(samples) - 1

    def end_call(key, outcome, arrived):
        nonlocal big_inflight, ready
        index = inflight.pop(key, None)
        if index is None:
            return
        sample = samples[index]
        sample[2], sample[3] = arrived - sample[1], outcome
        if sample[0] == "big":
            big_inflight -= 1
        if not ready and outcome == "ok" and sample[0] in wanted:
            wanted[sample[0]] = True
            if all(wanted.values()):
                ready = True
                print("ready", flush=True)

    while now() < hard_end:
        t = now()
        if stopping is None and (current is None or conns[current].closed or
                                 conns[current].goaway is not None):
            if current is not None:
                reconnects.append(t)
            try:
                serial += 1
                conns[serial] = HostConnection(target)
                current = serial
                held[current] = [start("held", conns[current], handle_fields, None)
                                 for _ in range(config.get("held", 0))]
            except OSError:
                connect_failures += 1
                current = None
                time.sleep(0.05)
                continue
        for s, c in list(conns.items()):
            if c.goaway is not None and not getattr(c, "goaway_seen", False):
                c.goaway_seen = True
                goaways.append([now(), c.goaway[0], c.goaway[1]])
            if c.closed:
                closes.append(now())
                for key in [k for k in inflight if k[0] == s]:
                    end_call(key, "lost", now())
                c.sock.close()
                del conns[s]
                if s == current:
                    current = None
        if stopping is None and current is not None and t >= next_tick:
            conn = conns[current]
            start("health", conn, health_fields, b"")
            start("small", conn, handle_fields, small)
            if ready:
                while big_inflight < config.get("big_at_once", 0):
                    start("big", conn, handle_fields, big)
                    big_inflight += 1
                if config.get("big_every") and t >= next_big:
                    start("big", conn, handle_fields, big)
                    big_inflight += 1
                    next_big = max(next_big + config["big_every"], t)
            if next_settings is not None and t >= next_settings:
                conn.out += settings((SETTINGS_HEADER_TABLE_SIZE, 4096))
                settings_sent += 1
                next_settings += config["settings_every"]
            conn.flush()
            next_tick = max(next_tick + PERIOD, t)
        if stopping is not None and (not inflight or t > stopping + DEADLINE):
            break
        poller = select.poll()
        for c in conns.values():
            poller.register(c.sock, select.POLLIN | (select.POLLOUT if c.out else 0))
        if stdin_open:
            poller.register(0, select.POLLIN)
        by_fd = {c.sock.fileno(): (s, c) for s, c in conns.items()}
        wait = max(0.0, next_tick - now()) if stopping is None else 0.05
        if current is None and stopping is None:
            wait = 0.0
        for fd, ev in poller.poll(wait * 1000):
            if fd == 0:
                line = sys.stdin.readline()
                if not line or line.strip() == "stop":
                    stdin_open = False
                    if stopping is None:
                        stopping = now()
                        # The held calls get their message now and must be answered.
                        for s, c in conns.items():
                            for stream, index in held.get(s, []):
                                if (s, stream) in inflight:
                                    samples[index][1] = now()  # timed from its message
                                    c.send(stream, small)
                            c.flush()
                continue
            s, c = by_fd[fd]
            if ev & select.POLLOUT:
                c.flush()
            if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                arrived = now()
                for stream, outcome in c.read():
                    end_call((s, stream), outcome, arrived)
                c.flush()
    for c in conns.values():
        c.sock.close()
    print(json.dumps({"samples": samples, "goaways": goaways, "closes": closes,
                      "reconnects": reconnects, "connect_failures": connect_failures,
                      "settings_sent": settings_sent, "config": config}), flush=True)


class Host:
    """The host-like client's process, seen from the bench."""

    def __init__(self, server, config_path, script):
        self.proc = subprocess.Popen(
            [sys.executable, script, "--host-child", server.network, server.address,
             config_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "ready":
            self.kill()
            raise RuntimeError("the host client got no answers from a fresh plugin within 10 s")

    def finish(self):
        try:
            out, _ = self.proc.communicate("stop\n", timeout=DEADLINE + 20)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        return json.loads(out.strip().splitlines()[-1])

    def kill(self):
        self.proc.kill()
        self.proc.wait()


def percentile(values, p):
    if not values:
        return None
    return values[max(0, math.ceil(p * len(values)) - 1)] * 1000


def host_figures(result, start, end):
    """Per kind of call sent in [start, end] (held calls: all of them): sent, ok, p50 / p99 / max
    (ms) of the OK ones, refused (REFUSED_STREAM, or a grpc-status other than 0) and errors
    (other resets, lost with a connection, unanswered within 5 s); and the GOAWAYs, closes and
    reconnects seen up to 2 s after."""
    kinds = {}
    for kind, sent, latency, outcome in result["samples"]:
        # Held calls are opened with the connection, before any attack: each one counts.
        if kind != "held" and not start <= sent <= end:
            continue
        k = kinds.setdefault(kind, {"sent": 0, "ok": [], "refused": 0, "errors": 0,
                                    "outcomes": collections.Counter()})
        k["sent"] += 1
        if outcome == "ok" and latency is not None and latency <= DEADLINE:
            k["ok"].append(latency)
        elif outcome == f"reset {REFUSED_STREAM}" or outcome.startswith("status "):
            k["refused"] += 1
            k["outcomes"][outcome] += 1
        else:
            k["errors"] += 1
            k["outcomes"]["late" if outcome == "ok" else outcome] += 1
    figures = {}
    for kind, k in kinds.items():
        ok = sorted(k["ok"])
        figures[kind] = {"sent": k["sent"], "ok": len(ok), "p50": percentile(ok, 0.50),
                         "p99": percentile(ok, 0.99), "max": ok[-1] * 1000 if ok else None,
                         "refused": k["refused"], "errors": k["errors"],
                         "outcomes": dict(k["outcomes"])}
    late = end + 2

    def seen(times):
        return sum(1 for t in times if start <= t <= late)

    return {"kinds": figures, "goaways": [g for g in result["goaways"] if start <= g[0] <= late],
            "closes": seen(result["closes"]), "reconnects": seen(result["reconnects"]),
            "connect_failures": result["connect_failures"],
            "settings_sent": result["settings_sent"]}


def quiet_figures(result, start):
    """The host's p50 per kind over the calls sent before `start` (the second before the
    attack)."""
    by_kind = collections.defaultdict(list)
    for kind, sent, latency, outcome in result["samples"]:
        if kind != "held" and sent < start and outcome == "ok" and latency is not None:
            by_kind[kind].append(latency)
    return {k: percentile(sorted(v), 0.5) for k, v in by_kind.items()}


def write_messages(pb, work):
    """The host's request messages, written once for its process: a HandleRequest of about 1 KiB
    (five headers, a 1 KiB JSON body, not a tool call) and one of 1 MiB (the same with a body
    making the message 1048576 bytes)."""
    path = "/api/v1/servers/corvel/tools"
    headers = {"Accept": "application/json, text/event-stream", "Content-Type":
               "application/json", "Mcp-Session-Id": "5f0c9a3e-8d1b-4c2f-9a7e-2b6d4e1f3a90",
               "User-Agent": "mcp-client/1.4.2", "X-Request-Id": "0d6b1f0e-4a8c-4d3e-b7f1"}
    head = b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"'
    tail = b'"}}'
    small = pb.HTTPRequest(method="POST", path=path, url=path + "?page=2", request_uri=path,
                           headers=headers, remote_addr="127.0.0.1:53122",
                           body=head + b"x" * (1024 - len(head) - len(tail)) + tail)
    large = pb.HTTPRequest()
    large.CopyFrom(small)
    large.body = b"y" * (1 << 20)
    large.body = b"y" * ((1 << 20) - (large.ByteSize() - len(large.body)))
    large.body = b"y" * (len(large.body) - (large.ByteSize() - (1 << 20)))
    paths = {}
    for name, message in (("small", small), ("big", large)):
        paths[name] = f"{work}/host-{name}.bin"
        with open(paths[name], "wb") as f:
            f.write(message.SerializeToString())
    return paths, len(small.SerializeToString()), len(large.SerializeToString())
