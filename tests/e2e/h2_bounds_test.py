"""Bounds that hold whatever one client sends: the memory one connection can take (request data,
open streams, answers held back, refusals queued), the time a small input can hold the event loop
(SETTINGS, HPACK references), and the time a stop can be held (incomplete calls, unread answers,
answers too long for one header block). Each attack runs against the built program; the bound is
read from outside: RSS from /proc, a probe answered on another connection, the process gone."""

import os
import selectors
import signal
import socket
import struct
import threading
import time
import unittest
import urllib.parse

import grpc

import h2_abuse_test as abuse
import plugin_pb2 as pb
import process_probe as probe
import support
from h2_wire import (ACK, CONTINUATION, DATA, END_HEADERS, END_STREAM, ENHANCE_YOUR_CALM, GOAWAY,
                     HEADERS, PREFACE, REFUSED_STREAM, RST_STREAM, SETTINGS, WINDOW_UPDATE, Wire,
                     call, frame, grpc_message, hpack_string, request_block, request_fields,
                     literal, settings)

MIB = probe.MIB  # KiB per MiB, as /proc counts
MAX_FRAME = 16384
SETTINGS_MAX_CONCURRENT_STREAMS = 3
SETTINGS_INITIAL_WINDOW_SIZE = 4
MESSAGE_LIMIT = 4194304
STREAM_CAP = 10000
STOP_GRACE = 10.0
# What a sanitizer multiplies: memory (process_probe's table) and time (generous liveness limits).
TIME_SCALE = {None: 1, "asan": 3, "tsan": 5}


def scales(plugin):
    kind = probe.sanitizer(plugin.pid)
    return probe.MEMORY_SCALE[kind], TIME_SCALE[kind]


def header_frames(stream, block, end_stream=False):
    """One header block, in CONTINUATION frames when it is longer than a frame."""
    parts = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    flags = (END_HEADERS if len(parts) == 1 else 0) | (END_STREAM if end_stream else 0)
    out = frame(HEADERS, flags, stream, parts[0])
    for i, part in enumerate(parts[1:], 1):
        out += frame(CONTINUATION, END_HEADERS if i == len(parts) - 1 else 0, stream, part)
    return out


def tool_request(tool, body):
    path = support.TOOL_PATH + tool
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=body).SerializeToString()


def status_fields(frames, stream):
    """The fields of `stream`'s last header block, decoded from the literal and indexed forms
    nghttp2 sends (hpack is used for that only)."""
    import hpack
    decoder = hpack.Decoder()
    decoder.max_allowed_table_size = 65536
    decoder.max_header_list_size = 1 << 20
    fields, block = {}, b""
    for f in frames:
        if f.kind in (HEADERS, CONTINUATION):
            payload = f.payload
            if f.kind == HEADERS and f.flags & 0x8:  # PADDED
                payload = payload[1:len(payload) - payload[0]]
            if f.kind == HEADERS and f.flags & 0x20:  # PRIORITY
                payload = payload[5:]
            block += payload
            if f.flags & END_HEADERS:
                decoded = decoder.decode(block, raw=True)
                if f.stream == stream:
                    fields = dict(decoded)
                block = b""
    return fields


class Peer(Wire):
    """A raw connection that keeps the flow-control books: it learns its send windows from the
    server's SETTINGS and WINDOW_UPDATEs, acknowledges the server's SETTINGS, records resets,
    ended streams and GOAWAYs, and grants no window of its own unless told to."""

    def __init__(self, plugin, initial_window=None, timeout=10.0):
        super().__init__(plugin, handshake=False, timeout=timeout)
        ours = [(SETTINGS_INITIAL_WINDOW_SIZE, initial_window)] if initial_window is not None else []
        self.connection_window = 65535
        self.initial_window = 65535
        self.windows = {}
        self.resets = {}
        self.ended = set()
        self.goaways = []
        self.server_settings = None
        self.send(PREFACE + settings(*ours))

    def take(self, frames):
        for f in frames:
            if f.kind == SETTINGS and not f.flags & ACK:
                pairs = dict(struct.unpack(">HI", f.payload[i:i + 6])
                             for i in range(0, len(f.payload), 6))
                if self.server_settings is None:
                    self.server_settings = pairs
                if SETTINGS_INITIAL_WINDOW_SIZE in pairs:
                    delta = pairs[SETTINGS_INITIAL_WINDOW_SIZE] - self.initial_window
                    self.initial_window += delta
                    for stream in self.windows:
                        self.windows[stream] += delta
                self.send(settings(flags=ACK))
            elif f.kind == WINDOW_UPDATE:
                increment = struct.unpack(">I", f.payload)[0] & 0x7FFFFFFF
                if f.stream == 0:
                    self.connection_window += increment
                elif f.stream in self.windows:
                    self.windows[f.stream] += increment
            elif f.kind == RST_STREAM:
                self.resets[f.stream] = f.error_code()
                self.windows.pop(f.stream, None)
            elif f.kind == HEADERS and f.flags & END_STREAM:
                self.ended.add(f.stream)
                self.windows.pop(f.stream, None)
            elif f.kind == GOAWAY:
                self.goaways.append(f)
        return frames

    def pump(self, timeout=0.0):
        return self.take(self.poll(timeout))

    def until(self, done, deadline):
        end = time.monotonic() + deadline
        while not done() and not self.closed and time.monotonic() < end:
            self.pump(min(0.1, max(end - time.monotonic(), 0)))
        return done()

    def handshake(self, deadline=10.0):
        if not self.until(lambda: self.server_settings is not None, deadline):
            raise AssertionError("no SETTINGS from the server")

    def open(self, stream, block, end_stream=False):
        """The frames that open `stream` (to be sent by the caller, alone or batched)."""
        self.windows[stream] = self.initial_window
        return header_frames(stream, block, end_stream)

    def room(self, stream):
        return max(0, min(self.connection_window, self.windows.get(stream, 0), MAX_FRAME))

    def data(self, stream, payload, end_stream=False):
        """A DATA frame within the windows (the caller checked room()); its bytes are counted."""
        self.connection_window -= len(payload)
        self.windows[stream] -= len(payload)
        return frame(DATA, END_STREAM if end_stream else 0, stream, payload)


class Message:
    """The bytes one stream sends: `data` as given, or `prefix` followed by zeros up to `length`
    (so that 1000 messages of 4 MiB cost no memory here)."""

    def __init__(self, data=b"", length=None, end_stream=True):
        self.data, self.length = data, len(data) if length is None else length
        self.end_stream, self.offset = end_stream, 0

    def left(self):
        return self.length - self.offset

    def take(self, n):
        start, self.offset = self.offset, min(self.offset + n, self.length)
        piece = bytes(self.data[start:self.offset])
        return piece + bytes(self.offset - start - len(piece))


def send_messages(peer, messages, plugin, bound_kib, deadline, idle=2.0):
    """Sends `messages` (stream id -> Message) as the windows allow, round robin, until all are
    out, no window came for `idle` seconds, RSS grew past `bound_kib`, or `deadline` seconds
    passed. Returns (bytes sent, peak RSS growth in KiB)."""
    start_rss = probe.rss_kib(plugin.pid)
    peak, sent = start_rss, 0
    end = time.monotonic() + deadline
    last_progress = time.monotonic()
    pending = dict(messages)
    while pending and time.monotonic() < end and not peer.closed:
        out = []
        for stream in list(pending):
            message = pending[stream]
            if stream in peer.resets or stream in peer.ended:
                del pending[stream]
                continue
            room = min(peer.room(stream), message.left())
            if room == 0 and message.left():
                continue
            last = message.end_stream and room == message.left()
            out.append(peer.data(stream, message.take(room), last))
            if not message.left():
                del pending[stream]
            if len(out) >= 64:
                break
        if out:
            sent += sum(len(f) - 9 for f in out)
            if not peer.send(b"".join(out)):
                break
            last_progress = time.monotonic()
            peer.pump(0)
        elif time.monotonic() - last_progress > idle:
            break
        else:
            before = peer.connection_window
            peer.pump(0.05)
            if peer.connection_window != before:
                last_progress = time.monotonic()
        peak = max(peak, probe.rss_kib(plugin.pid))
        if peak - start_rss > bound_kib:
            break
    peak = max(peak, probe.rss_kib(plugin.pid))
    return sent, peak - start_rss


class Probe(threading.Thread):
    """CheckHealth on a fresh connection, in the background: result() is its latency, or fails
    when it was not answered within `deadline` seconds."""

    def __init__(self, plugin, deadline):
        super().__init__(daemon=True)
        self.plugin, self.deadline = plugin, deadline
        self.latency, self.error = None, None
        self.start()

    def run(self):
        try:
            self.latency = probe.health(self.plugin, self.deadline)
        except BaseException as e:  # reported by the test's thread
            self.error = e

    def result(self):
        self.join(self.deadline + 30)
        if self.is_alive() or self.error is not None:
            raise AssertionError(f"probe on another connection: {self.error or 'no answer'}")
        return self.latency


def report(text):
    print(f"\n  {text}", end="", flush=True)


class Memory(abuse.PluginCase):
    """What one connection can make the server hold: buffered request data, open streams,
    queued refusals. Each attack ends by itself (its count, the server's back-pressure, its
    deadline, or RSS past the bound) and a probe on another connection is answered."""

    # 1000 streams each announce a message of the largest size and send what the windows allow,
    # all but its last byte. A server that credits every byte back at once holds 4 GiB.
    def test_incomplete_large_messages_on_many_streams(self):
        memory, timing = scales(self.plugin)
        bound = 200 * MIB * memory
        streams = [2 * i + 1 for i in range(1000)]
        with Peer(self.plugin) as peer:
            peer.handshake()
            block = request_block("HandleRequest")
            peer.send(b"".join(peer.open(s, block) for s in streams))
            head = struct.pack(">BI", 0, MESSAGE_LIMIT)
            messages = {s: Message(head, length=len(head) + MESSAGE_LIMIT - 1, end_stream=False)
                        for s in streams}
            sent, growth = send_messages(peer, messages, self.plugin, bound, 40 * timing)
            latency = Probe(self.plugin, 5 * timing).result()
            peer.pump(0)
            refused = sum(1 for code in peer.resets.values() if code == REFUSED_STREAM)
            report(f"1000 incomplete 4 MiB messages: {sent >> 20} MiB sent, RSS "
                   f"+{growth // MIB} MiB, {refused} streams refused, probe {latency:.3f} s")
            self.assertFalse(peer.closed or peer.goaways,
                             "the connection was closed instead of held to its budget")
        self.assertLess(growth, bound, f"RSS grew {growth // MIB} MiB, {sent >> 20} MiB sent")
        self.assertGreater(sent, 16 << 20, "the server took less than its first windows")

    # Streams opened with HEADERS alone, past the cap: each one beyond it is refused at once,
    # and a stream that ends makes room for the next. The cap is never announced.
    def test_open_streams_beyond_the_cap_are_refused(self):
        memory, timing = scales(self.plugin)
        extra = 200
        ids = [2 * i + 1 for i in range(STREAM_CAP + extra)]
        start_rss = probe.rss_kib(self.plugin.pid)
        with Peer(self.plugin) as peer:
            peer.handshake()
            self.assertNotIn(SETTINGS_MAX_CONCURRENT_STREAMS, peer.server_settings)
            block = request_block("CheckHealth")
            for first in range(0, len(ids), 500):
                peer.send(b"".join(peer.open(s, block) for s in ids[first:first + 500]))
                peer.pump(0)
            peer.until(lambda: len(peer.resets) >= extra, 10 * timing)
            growth = probe.rss_kib(self.plugin.pid) - start_rss
            report(f"{len(ids)} streams opened: {len(peer.resets)} reset, RSS "
                   f"+{growth // MIB} MiB")
            self.assertFalse(peer.closed, "the connection was closed")
            self.assertEqual(len(peer.resets), extra, f"{len(ids)} streams opened")
            self.assertEqual(sorted(peer.resets), ids[STREAM_CAP:], "not the ones past the cap")
            self.assertEqual(set(peer.resets.values()), {REFUSED_STREAM})
            peer.send(frame(DATA, END_STREAM, 1, grpc_message()))
            self.assertTrue(peer.until(lambda: 1 in peer.ended, 10 * timing),
                            "stream 1 was not answered")
            following = ids[-1] + 2
            peer.send(call(following, "CheckHealth"))
            peer.until(lambda: following in peer.ended or following in peer.resets, 10 * timing)
            self.assertIn(following, peer.ended, "a stream below the cap was not served")
        self.assertLess(growth, 64 * MIB * memory, f"RSS grew {growth // MIB} MiB")

    # Refusals quoting a 16000-byte path, sent without end by a client that never reads: what
    # the server queues for it is counted in bytes, and its reading pauses.
    def test_refusals_flooded_to_a_client_that_never_reads(self):
        memory, timing = scales(self.plugin)
        bound = 96 * MIB * memory
        block = request_block("x" * (16000 - len(support.SERVICE)))
        start_rss = probe.rss_kib(self.plugin.pid)
        peak, sent = start_rss, 0
        with Wire(self.plugin, timeout=2.0) as wire:
            end = time.monotonic() + 30 * timing
            for i in range(20000):
                if not wire.send(frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, block)):
                    break  # the server stopped reading (or closed)
                sent += 1
                if i % 16 == 0:
                    peak = max(peak, probe.rss_kib(self.plugin.pid))
                    if peak - start_rss > bound or time.monotonic() > end:
                        break
            time.sleep(0.5)
            peak = max(peak, probe.rss_kib(self.plugin.pid))
            latency = Probe(self.plugin, 5 * timing).result()
        growth = peak - start_rss
        report(f"refusal flood: {sent} refusals of 16000 bytes sent, RSS +{growth // MIB} MiB, "
               f"probe {latency:.3f} s")
        self.assertLess(growth, bound, f"RSS grew {growth // MIB} MiB over {sent} refusals")


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
