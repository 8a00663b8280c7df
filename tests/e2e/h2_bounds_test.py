"""Bounds that hold whatever one client sends: the memory one connection can take (request data,
open streams, answers held back, refusals queued), the time a small input can hold the event loop
(SETTINGS, HPACK references), and the time a stop can be held (incomplete calls, unread answers,
answers too long for one header block). Each attack runs against the built program; the bound is
read from outside: RSS from /proc, a probe answered on another connection, the process gone."""

import os
import selectors
import signal
import struct
import threading
import time
import unittest
import urllib.parse

import grpc
import hpack

import h2_abuse_test as abuse
import plugin_pb2 as pb
import process_probe as probe
import support
from h2_wire import (ACK, CONTINUATION, DATA, END_HEADERS, END_STREAM, ENHANCE_YOUR_CALM, GOAWAY,
                     HEADERS, PING, PREFACE, REFUSED_STREAM, RST_STREAM, SETTINGS, WINDOW_UPDATE, Wire,
                     call, frame, grpc_message, hpack_string, literal, ping, request_block,
                     request_fields, settings, window_update)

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
    kind = probe.sanitizer(plugin.proc.pid)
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


def status_fields(frames, stream, decoder):
    """The fields of `stream`'s last header block among `frames`; `decoder` holds the HPACK state
    of the connection, so every header block it carries must pass through it, in order."""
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


def hpack_decoder():
    decoder = hpack.Decoder()
    decoder.max_header_list_size = 1 << 20
    return decoder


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
        self.answering = set()  # streams whose answer has begun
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
            elif f.kind == HEADERS:
                self.answering.add(f.stream)
                if f.flags & END_STREAM:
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

    def ping_acked(self, deadline):
        """Sends a PING and reads until its ACK: the server has read everything sent before."""
        opaque = struct.pack(">Q", time.monotonic_ns())
        self.send(ping(opaque))
        end = time.monotonic() + deadline
        while not self.closed and time.monotonic() < end:
            if any(f.kind == PING and f.flags & ACK and f.payload == opaque
                   for f in self.pump(0.1)):
                return True
        return False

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


def send_messages(peer, messages, plugin, bound_kib, deadline, idle=2.0, start_rss=None):
    """Sends `messages` (stream id -> Message) as the windows allow, round robin, until all are
    out, no window came for `idle` seconds, RSS grew past `bound_kib` over `start_rss` (now, by
    default), or `deadline` seconds passed. Returns (bytes sent, peak RSS growth in KiB)."""
    pid = plugin.proc.pid
    if start_rss is None:
        start_rss = probe.rss_kib(pid)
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
        peak = max(peak, probe.rss_kib(pid))
        if peak - start_rss > bound_kib:
            break
    peak = max(peak, probe.rss_kib(pid))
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

    # Connections each within its own bounds add up; they share one budget for the process. 20
    # connections open 2000 streams each whose message prefix announces 4 MiB (a prefix makes
    # room for what it announces, counted as held); then 8 of them send what their windows allow
    # (one alone may buffer 96 MiB). A probe on another connection is answered throughout, and
    # once the attackers left, the memory goes back to the system.
    def test_connections_share_one_budget(self):
        memory, timing = scales(self.plugin)
        connections, per_connection = 20, 2000
        bound = (256 + 5 * connections + 64) * MIB * memory
        start_rss = probe.rss_kib(self.plugin.pid)
        head = struct.pack(">BI", 0, MESSAGE_LIMIT)
        block = request_block("HandleRequest")
        peers = [Peer(self.plugin) for _ in range(connections)]
        try:
            for peer in peers:
                peer.handshake()
                peer.send(b"".join(peer.open(2 * i + 1, block) + peer.data(2 * i + 1, head)
                                   for i in range(per_connection)))
                peer.pump(0)
            for peer in peers:
                self.assertTrue(peer.ping_acked(30 * timing), "PING not acknowledged")
            prefixes = probe.rss_kib(self.plugin.pid) - start_rss
            latency = Probe(self.plugin, 5 * timing).result()
            peak, sent = start_rss + prefixes, 0
            for peer in peers[:8]:
                messages = {2 * i + 1: Message(length=MESSAGE_LIMIT - 1, end_stream=False)
                            for i in range(per_connection)}
                more, growth = send_messages(peer, messages, self.plugin, bound, 10 * timing,
                                             idle=0.5, start_rss=start_rss)
                sent += more
                peak = max(peak, start_rss + growth)
            latency = max(latency, Probe(self.plugin, 5 * timing).result())
            refused = sum(1 for peer in peers for code in peer.resets.values()
                          if code == REFUSED_STREAM)
            closed = sum(1 for peer in peers if peer.closed or peer.goaways)
        finally:
            for peer in peers:
                peer.close()
        growth = peak - start_rss
        time.sleep(2.0)  # the memory goes back half a second after the last large holding
        left = probe.rss_kib(self.plugin.pid) - start_rss
        report(f"{connections} x {per_connection} prefixes of 4 MiB: RSS +{prefixes // MIB} MiB; "
               f"then {sent >> 20} MiB of data: peak +{growth // MIB} MiB, {refused} streams "
               f"refused, probe {latency:.3f} s; after they left +{left // MIB} MiB")
        self.assertEqual(closed, 0, "a connection was closed instead of held to the budget")
        self.assertLess(growth, bound, f"RSS grew {growth // MIB} MiB")
        self.assertGreater(sent, 64 << 20, "the server took less than the budget allows")
        # Sanitizers keep what is freed. The user-mode emulator keeps resident every page of a heap
        # that shrinks (the C library lowers the break when the heap's top is free), so there the
        # figure depends on where the last freed blocks lay, not on what the plugin gave back.
        if probe.sanitizer(self.plugin.proc.pid) is None and not probe.emulated(self.plugin.proc.pid):
            self.assertLess(left, max(growth // 4, 32 * MIB), "memory was not given back")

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


class Bursts(abuse.PluginCase):
    """Calls pipelined in one write, more of them than the frames the server queues before it
    pauses reading: every one is answered, and the connection still listens afterwards."""

    def burst(self, count, method):
        _, timing = scales(self.plugin)
        with Peer(self.plugin) as peer:
            peer.handshake()
            peer.send(window_update(0, 1 << 30))  # room for every answer
            # Written from another thread while this one reads, so that the server's writes
            # never wait for room: only its own reading can bring the rest of the burst in.
            # A real client's encoder indexes the fields: about 30 bytes a call, as small as
            # they come.
            encoder = hpack.Encoder()
            fields = request_fields(method)
            burst = b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, encoder.encode(fields)) +
                             frame(DATA, END_STREAM, 2 * i + 1, grpc_message())
                             for i in range(count))
            writer = threading.Thread(target=peer.sock.sendall, args=(burst,), daemon=True)
            writer.start()
            done = lambda: len(peer.ended) >= count
            peer.until(done, 30 * timing)
            writer.join(10 * timing)
            report(f"{count} calls of {method} in one write ({len(burst)} bytes): "
                   f"{len(peer.ended)} answered")
            self.assertEqual(len(peer.ended), count, "calls never answered")
            self.assertTrue(peer.ping_acked(10 * timing), "the connection went deaf")
            self.assertFalse(peer.closed or peer.goaways)

    def test_pipelined_calls(self):
        for count in (5000, 10000):
            with self.subTest(count=count):
                self.burst(count, "CheckHealth")

    def test_pipelined_refusals(self):
        self.burst(6000, "NoSuchMethod")


class LargeCalls(abuse.PluginCase):
    # The budget must not starve a client that behaves: 64 calls of 4 MiB at once, interleaved on
    # one connection, half of them tool calls (which wait for their audit line), all answered.
    def test_concurrent_large_calls_on_one_connection_complete(self):
        _, timing = scales(self.plugin)
        calls, limit = 64, 60 * timing
        # Closed after tearDown has stopped the plugin: a client stuck writing to a server that
        # no longer reads would not give up on its own.
        channel = grpc.insecure_channel(self.plugin.target)
        self.addCleanup(channel.close)
        handle = channel.unary_unary(support.SERVICE + "HandleRequest",
                                     response_deserializer=pb.HTTPResponse.FromString)
        started = time.monotonic()
        futures = []
        for i in range(calls):
            tool = f"corvel_large_{i}" if i % 2 else None
            path = support.TOOL_PATH + tool if tool else f"/other/{i}"
            request = pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                                     body=bytes([i]) * 4000000).SerializeToString()
            self.assertLessEqual(len(request), MESSAGE_LIMIT)
            futures.append(handle.future(request, timeout=limit))
        answers = {}
        for i, future in enumerate(futures):
            try:
                answers[i] = future.result(timeout=max(started + limit + 5 - time.monotonic(), 0))
            except grpc.FutureTimeoutError:
                break
            except grpc.RpcError as e:
                if e.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
                    self.fail(f"call {i}: {e.code()} {e.details()}")
                break
        took = time.monotonic() - started
        done = sum(1 for f in futures if f.done() and f.code() == grpc.StatusCode.OK)
        self.assertEqual(len(answers), calls,
                         f"{done} of {calls} calls answered OK within {took:.0f} s: the "
                         f"connection stalled")
        for i, answer in answers.items():
            self.assertTrue(getattr(answer, "continue"))
            self.assertEqual(answer.body, bytes([i]) * 4000000, f"call {i}: another body")
        lines = self.plugin.stderr().count(b"corvel.tool.request")
        report(f"{calls} concurrent calls of 4 MB: all OK in {took:.1f} s, {lines} audit lines")
        self.assertEqual(lines, calls // 2)


class StalledStandardError(unittest.TestCase):
    """Standard error is a full pipe nobody reads: tool calls wait for their audit line."""

    def setUp(self):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        for size in (65536, 1):
            try:
                while True:
                    os.write(write_end, b"." * size)
            except BlockingIOError:
                pass
        os.set_blocking(write_end, True)
        self.plugin = support.Plugin(stderr=write_end)
        os.close(write_end)
        self.read_end = read_end

    def tearDown(self):
        drained = bytearray()

        def drain():
            while chunk := os.read(self.read_end, 1 << 16):
                drained.extend(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            self.plugin.proc.send_signal(signal.SIGTERM)
            status = self.plugin.wait(60)
            reader.join(10)
            for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                           b"WARNING: ThreadSanitizer"):
                self.assertNotIn(marker, drained, bytes(drained[-4000:]).decode(errors="replace"))
            self.assertEqual(status, 0)
        finally:
            self.plugin.close()
            os.close(self.read_end)

    # 200 tool calls of 4 MiB, one after the other, from a client that grants no window for
    # their answers: the request and answer bytes held for them count against the connection,
    # which soon gets no more window.
    def test_tool_calls_waiting_for_their_audit_lines_hold_bounded_memory(self):
        memory, timing = scales(self.plugin)
        bound = 200 * MIB * memory
        pid = self.plugin.proc.pid
        start_rss = probe.rss_kib(pid)
        sent = growth = calls = 0
        end = time.monotonic() + 40 * timing
        with Peer(self.plugin, initial_window=0) as peer:
            peer.handshake()
            block = request_block("HandleRequest")
            for i in range(200):
                stream = 2 * i + 1
                peer.send(peer.open(stream, block))
                message = Message(grpc_message(tool_request(f"corvel_held_{i}", b"z" * 4000000)))
                more, growth = send_messages(peer, {stream: message}, self.plugin, bound,
                                             max(end - time.monotonic(), 0), start_rss=start_rss)
                sent += more
                if message.left() or growth > bound or time.monotonic() > end:
                    break
                calls += 1
            latency = Probe(self.plugin, 5 * timing).result()
        report(f"tool calls held by standard error: {calls} whole calls, {sent >> 20} MiB sent, "
               f"RSS +{growth // MIB} MiB, probe {latency:.3f} s")
        self.assertLess(growth, bound, f"RSS grew {growth // MIB} MiB over {calls} calls")
        self.assertGreaterEqual(calls, 1)


def hpack_bomb_blocks(first_stream):
    """Header blocks of CheckHealth calls, each of which references one 4037-byte dynamic-table
    entry 4120 times: 4.3 KB on the wire, 16.6 MB of header list (just within the limit)."""
    entry = b"\x40" + hpack_string(b"x-big") + hpack_string(b"b" * 4000)
    head = request_block("CheckHealth")
    stream = first_stream
    yield frame(HEADERS, END_HEADERS | END_STREAM, stream, head + entry + b"\xbe" * 4119)
    while True:
        stream += 2
        yield frame(HEADERS, END_HEADERS | END_STREAM, stream, head + b"\xbe" * 4120)


class Loop(abuse.PluginCase):
    """Small inputs that cost the server work: the loop serves others between slices of it."""

    # A burst of SETTINGS and then a steady pace are served; a flood gets its GOAWAY. The client
    # reads every ACK, so only the SETTINGS rate can end it.
    def test_settings_rate(self):
        _, timing = scales(self.plugin)
        same = settings((1, 4096))  # the table size it already has
        with Peer(self.plugin) as peer:
            peer.handshake()
            peer.send(same * 90)
            paced = time.monotonic()
            for i in range(1, 21):  # 5 a second
                while time.monotonic() < paced + 0.2 * i:
                    peer.pump(0.02)
                peer.send(same)
            peer.send(call(1, "CheckHealth"))
            self.assertTrue(peer.until(lambda: 1 in peer.ended, 10 * timing),
                            "not served after a burst and a pace within the limits")
            self.assertEqual(peer.goaways, [])
            sent = 0
            while sent < 5000 and not peer.goaways and not peer.closed:
                peer.send(same * 50)
                sent += 50
                peer.pump(0.01)
            peer.until(lambda: peer.closed, 10 * timing)
            report(f"SETTINGS flood: {sent} frames sent, GOAWAY "
                   f"{[(g.error_code(), g.payload[8:]) for g in peer.goaways]}")
            self.assertTrue(peer.goaways, f"no GOAWAY after {sent} SETTINGS frames")
            goaway = peer.goaways[0]
            self.assertEqual(goaway.error_code(), ENHANCE_YOUR_CALM)
            self.assertEqual(goaway.payload[8:], b"too_many_settings")
            self.assertTrue(peer.closed)

    # Clients that open while the plugin is busy (stopped for 20 ms), each with the whole burst in
    # the write that connects it (the preface's SETTINGS and 99 more), then go on at 9 a second:
    # the plugin gets to the openings late, the later ones behind the earlier ones, which brings
    # their next SETTINGS closer to the burst than they were sent. None of them is closed; one
    # that goes on at 20 a second is. A sanitizer's build is late enough by itself, and unevenly
    # so after a stop: it is not stopped, and fewer clients open, after one that pays for the
    # first connection's costs.
    def test_settings_below_the_rate_after_a_burst_the_plugin_got_to_late(self):
        _, timing = scales(self.plugin)
        same = settings((1, 4096))
        opening = PREFACE + settings() + same * 99
        with Wire(self.plugin, handshake=False) as first:
            first.send(opening + ping())
            first.frames(lambda f: f.kind == PING and f.flags & ACK, 10 * timing)
        wires, due = [], []  # due: (when, index of the wire)
        stopped = timing == 1
        if stopped:
            self.plugin.proc.send_signal(signal.SIGSTOP)
        try:
            for index, per_second in enumerate([20] + [9] * (20 // timing)):
                wires.append(Wire(self.plugin, handshake=False))
                wires[-1].send(opening)
                opened = time.monotonic()
                due += [(opened + k / per_second, index) for k in range(1, 2 * per_second + 1)]
            if stopped:
                time.sleep(0.02)
        finally:
            if stopped:
                self.plugin.proc.send_signal(signal.SIGCONT)
        fast, slow = wires[0], wires[1:]
        # Read as it comes, and nothing sent after its GOAWAY: input the plugin closes on unread
        # would take the GOAWAY with it.
        fast_seen = []
        for when, index in sorted(due):
            time.sleep(max(0.0, when - time.monotonic()))
            fast_seen += fast.poll(0)
            if index != 0 or not any(f.kind == GOAWAY for f in fast_seen):
                wires[index].send(same)
        fast_seen += fast.frames(deadline=10 * timing)
        goaways = [f for f in fast_seen if f.kind == GOAWAY]
        self.assertTrue(goaways, "no GOAWAY at 20 SETTINGS a second after the burst")
        self.assertEqual(goaways[0].error_code(), ENHANCE_YOUR_CALM)
        self.assertEqual(goaways[0].payload[8:], b"too_many_settings")
        self.assertTrue(fast.closed)
        ended = []
        for i, wire in enumerate(slow):
            opaque = struct.pack(">Q", i)
            wire.send(ping(opaque))
            seen = wire.frames(lambda f, o=opaque: f.kind == PING and f.flags & ACK and
                               f.payload == o, 10 * timing)
            if wire.closed or any(f.kind == GOAWAY for f in seen):
                ended.append(i)
        for wire in wires:
            wire.close()
        self.assertEqual(ended, [], f"{len(ended)} of {len(slow)} connections at 9 a second ended")

    # Each SETTINGS that changes INITIAL_WINDOW_SIZE adjusts every open stream's window: with
    # as many streams open as the server lets one connection have, 1000 of them must not keep a
    # probe on another connection waiting.
    def test_window_settings_with_many_open_streams(self):
        _, timing = scales(self.plugin)
        streams = 100000
        with Peer(self.plugin) as peer:
            peer.handshake()
            block = request_block("CheckHealth")
            for first in range(0, streams, 1000):
                peer.send(b"".join(peer.open(2 * i + 1, block)
                                   for i in range(first, first + 1000)))
                peer.pump(0)
            # Everything before the PING has been read once its ACK is back.
            self.assertTrue(peer.ping_acked(30 * timing), "PING not acknowledged")
            open_streams = streams - len(peer.resets)
            self.assertGreaterEqual(open_streams, STREAM_CAP)
            changes = b"".join(settings((SETTINGS_INITIAL_WINDOW_SIZE, 65535 + i % 2))
                               for i in range(1000))
            peer.send(changes)
            latency = Probe(self.plugin, 5 * timing).result()
            report(f"1000 window SETTINGS over {open_streams} open streams: probe "
                   f"{latency:.3f} s")

    # References to one large HPACK table entry, from eight connections at once: each connection
    # decodes a bounded slice per turn, so probes on another connection are answered.
    def test_hpack_references_do_not_hold_the_loop(self):
        _, timing = scales(self.plugin)
        deadline = 5 * timing
        bombs = [Wire(self.plugin) for _ in range(8)]
        watch = selectors.DefaultSelector()
        feeds = {}
        for bomb in bombs:
            bomb.sock.setblocking(False)
            feeds[bomb] = [hpack_bomb_blocks(1), b"", 0]  # blocks, unsent, bytes sent
            watch.register(bomb.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, bomb)
        latencies, errors = [], []

        def probes():
            try:
                for _ in range(3):
                    latencies.append(probe.health(self.plugin, deadline))
            except BaseException as e:  # reported by the test's thread
                errors.append(e)

        prober = None
        end = time.monotonic() + 20 * timing + 3 * deadline
        try:
            while time.monotonic() < end and feeds and (prober is None or prober.is_alive()):
                for key, events in watch.select(0.05):
                    bomb = key.data
                    feed = feeds[bomb]
                    if events & selectors.EVENT_READ:
                        try:  # the answers are read and dropped
                            data = bomb.sock.recv(1 << 16)
                        except BlockingIOError:
                            data = None
                        except ConnectionError:
                            data = b""
                        if data == b"":
                            watch.unregister(bomb.sock)
                            del feeds[bomb]
                            continue
                    if events & selectors.EVENT_WRITE:
                        if not feed[1]:
                            feed[1] = b"".join(next(feed[0]) for _ in range(16))
                        try:
                            n = bomb.sock.send(feed[1])
                        except BlockingIOError:
                            n = 0
                        except ConnectionError:
                            watch.unregister(bomb.sock)
                            del feeds[bomb]
                            continue
                        feed[1], feed[2] = feed[1][n:], feed[2] + n
                if prober is None and all(f[2] > 256 * 1024 for f in feeds.values()):
                    prober = threading.Thread(target=probes, daemon=True)
                    prober.start()
        finally:
            watch.close()
            for bomb in bombs:
                bomb.close()
        self.assertIsNotNone(prober, "the server did not take the header blocks")
        prober.join(3 * deadline + 30)
        sent = sum(f[2] for f in feeds.values()) >> 10
        report(f"HPACK references: {sent} KiB from {len(feeds)} connections, probes "
               f"{[round(t, 3) for t in latencies]} s")
        if errors:
            raise AssertionError(f"probe on another connection: {errors[0]}")
        self.assertEqual(len(latencies), 3)




def raw_request_block(path):
    """A request header block whose :path is any bytes."""
    return b"".join(literal(name, path if name == b":path" else value)
                    for name, value in request_fields("CheckHealth"))


def header_block_ends(stream):
    """For Wire.frames: true at the end of `stream`'s header block that ends it, or its reset."""
    state = {"ending": False}

    def until(f):
        if f.stream != stream:
            return False
        if f.kind == RST_STREAM:
            return True
        if f.kind == HEADERS:
            state["ending"] = bool(f.flags & END_STREAM)
        return state["ending"] and f.kind in (HEADERS, CONTINUATION) and f.flags & END_HEADERS
    return until


def refusal_of(wire, decoder, stream, path):
    """(grpc-status, decoded grpc-message, the stream's frames) of a call to `path`."""
    wire.send(header_frames(stream, raw_request_block(path)) +
              frame(DATA, END_STREAM, stream, grpc_message()))
    frames = wire.frames(header_block_ends(stream), 10)
    fields = status_fields(frames, stream, decoder)
    message = urllib.parse.unquote_to_bytes(fields.get(b"grpc-message", b""))
    return fields.get(b"grpc-status"), message, [f for f in frames if f.stream == stream]


class EveryCallEnds(unittest.TestCase, probe.ServingChecks):
    # A refusal that quotes a 17000-byte path of 0xFF bytes (four characters each once quoted)
    # is longer than nghttp2 sends in one header block: its message is cut, its status stays.
    def test_refusal_too_long_for_one_header_block_is_answered(self):
        with probe.Plugin() as plugin, Wire(plugin) as wire:
            decoder = hpack_decoder()
            short_status, short, _ = refusal_of(wire, decoder, 1, b"\xff" * 10)
            self.assertIsNotNone(short_status)
            status, message, frames = refusal_of(wire, decoder, 3, b"\xff" * 17000)
            whole = short.replace(b"\\xff" * 10, b"\\xff" * 17000)
            report(f"refusal quoting 17000 bytes of 0xFF: status {status}, grpc-message "
                   f"{len(message)} of {len(whole)} bytes")
            self.assertNotIn(RST_STREAM, [f.kind for f in frames], "reset instead of answered")
            self.assertEqual(status, short_status)
            self.assertTrue(whole.startswith(message) and len(message) > len(short) // 2,
                            message[:200])
            wire.send(call(5, "CheckHealth"))
            self.assertTrue(abuse.ended(wire.answer(5, 10), 5))
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)


# How a client holds a call open at the stop: the frames it sends on stream 1, from a connection
# that grants no window for answers.
HOLDS = {
    "HEADERS only": lambda: frame(HEADERS, END_HEADERS, 1, request_block("HandleRequest")),
    "incomplete message": lambda: (frame(HEADERS, END_HEADERS, 1, request_block("HandleRequest")) +
                                   frame(DATA, 0, 1, struct.pack(">BI", 0, 1000) + b"x" * 10)),
    "answer not read": lambda: call(1, "HandleRequest",
                                    tool_request("corvel_unread", b"u" * 1000)),
    "refusal too long for one header block": lambda: (
        header_frames(1, raw_request_block(b"\xff" * 17000)) +
        frame(DATA, END_STREAM, 1, grpc_message())),
}
# Those that keep the call in flight until the grace ends it; the refusal is answered at once.
HELD_TO_THE_GRACE = {"HEADERS only", "incomplete message", "answer not read"}


class Stop(unittest.TestCase):
    """After Stop or SIGTERM, calls not complete and answers not read get a grace, then their
    connections close: the process exits within the grace plus a second whatever the client
    does, no sooner than the grace less a second where the client holds a call, and every tool
    call it answered has its audit line."""

    def stop_while_held(self, hold, how):
        """Runs one case; returns (seconds from the stop to the exit or None, status, stderr)."""
        plugin = probe.Plugin()
        try:
            _, timing = scales(plugin)
            with grpc.insecure_channel(plugin.target) as channel:
                handle = channel.unary_unary(support.SERVICE + "HandleRequest")
                handle(tool_request("corvel_before_stop", b"b"), timeout=30)
            # The client grants no window: an answer, once started, cannot finish.
            peer = Peer(plugin, initial_window=0)
            peer.handshake()
            peer.send(HOLDS[hold]())
            if hold == "answer not read":
                peer.until(lambda: 1 in peer.answering, 10 * timing)
            if not peer.ping_acked(10 * timing):
                raise AssertionError("the holding client's frames were not read")
            stopped = time.monotonic()
            if how == "Stop":
                with grpc.insecure_channel(plugin.target) as channel:
                    channel.unary_unary(support.SERVICE + "Stop")(b"", timeout=10 * timing)
            else:
                plugin.proc.send_signal(signal.SIGTERM)
                if how == "SIGTERM twice":
                    time.sleep(1)
                    plugin.proc.send_signal(signal.SIGTERM)
            try:
                status = plugin.wait(STOP_GRACE + 10 * timing)
                took = time.monotonic() - stopped
            except Exception:  # subprocess.TimeoutExpired: the stop was held
                status, took = None, None
            peer.close()
            return took, status, plugin.stderr(), os.path.exists(plugin.address)
        finally:
            plugin.close()

    def test_stop_ends_whatever_clients_hold(self):
        cases = [("HEADERS only", "Stop"), ("HEADERS only", "SIGTERM twice"),
                 ("incomplete message", "SIGTERM"), ("incomplete message", "Stop"),
                 ("answer not read", "SIGTERM"), ("answer not read", "SIGTERM twice"),
                 ("refusal too long for one header block", "Stop")]
        results = {}

        def run(case):
            try:
                results[case] = self.stop_while_held(*case)
            except BaseException as e:  # reported below, per case
                results[case] = e

        # Concurrently, each with its own plugin: the grace is waited once.
        workers = [threading.Thread(target=run, args=(case,)) for case in cases]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(STOP_GRACE + 120)
        for case in cases:
            with self.subTest(hold=case[0], stop=case[1]):
                result = results.get(case)
                if isinstance(result, BaseException) or result is None:
                    raise AssertionError(f"{case}: {result!r}")
                took, status, err, socket_left = result
                report(f"{case[0]}, {case[1]}: exit "
                       + ("held past the limit" if took is None else f"after {took:.1f} s"))
                self.assertIsNotNone(took, "the process did not exit after the stop")
                for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                               b"runtime error:", b"WARNING: ThreadSanitizer"):
                    self.assertNotIn(marker, err, err[-4000:].decode(errors="replace"))
                allowed = {0, -signal.SIGTERM} if case[1] == "SIGTERM twice" else {0}
                self.assertIn(status, allowed, err[-2000:])
                if status == 0:
                    self.assertFalse(socket_left, "the socket file was left behind")
                    # A lower bound on the time the stop took, which the grace sets.
                    if case[0] in HELD_TO_THE_GRACE:
                        self.assertGreaterEqual(took, STOP_GRACE - 1, "the grace was cut short")
                self.assertIn(support.AUDIT_LINE % b"corvel_before_stop", err)
                if case[0] == "answer not read":
                    self.assertIn(support.AUDIT_LINE % b"corvel_unread", err)


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
