"""Hostile HTTP/2 clients against the built plugin: floods, endless and oversized header blocks,
HPACK tricks, frames that break flow control or stream state, slow and greedy peers, and many
connections at once. After each abuse a fresh connection is answered at once, memory comes back,
and the plugin still stops cleanly."""

import select
import socket
import struct
import time
import unittest

import h2.config
import h2.connection
import h2.events

import plugin_pb2 as pb
import process_probe as probe
import support
from h2_client import grpc_frame
from h2_wire import (CANCEL, COMPRESSION_ERROR, CONTINUATION, DATA, END_HEADERS, END_STREAM,
                     ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, GOAWAY, HEADERS, INTERNAL_ERROR,
                     PREFACE, PROTOCOL_ERROR, RST_STREAM, STREAM_CLOSED, Wire, call, frame,
                     grpc_message, hpack_int, hpack_string, literal, ping, request_block,
                     rst_stream, settings, window_update, connect, answered)

MAX_FRAME = 16384  # the server announces no other SETTINGS_MAX_FRAME_SIZE


def header_block(stream, block, end_stream=False):
    """One header block in as many frames as the frame size needs."""
    parts = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    last = len(parts) - 1
    out = frame(HEADERS, (END_HEADERS if last == 0 else 0) | (END_STREAM if end_stream else 0),
                stream, parts[0])
    for i, part in enumerate(parts[1:], 1):
        out += frame(CONTINUATION, END_HEADERS if i == last else 0, stream, part)
    return out


def ended(frames, stream):
    return any(f.stream == stream and f.kind == HEADERS and f.flags & END_STREAM for f in frames)


def resets(frames, stream):
    return [f.error_code() for f in frames if f.kind == RST_STREAM and f.stream == stream]


def goaway_codes(frames):
    return [f.error_code() for f in frames if f.kind == GOAWAY]


def flood(wire, chunks, read=True):
    """Sends `chunks` until the server closes (or sends GOAWAY, when `read`: reading only, never
    answering), then reads to the end. Returns (chunks sent, frames seen)."""
    seen, sent = [], 0
    for chunk in chunks:
        if not wire.send(chunk):
            break
        sent += 1
        if read:
            seen += wire.poll(0)
            if wire.closed or goaway_codes(seen):
                break
    seen += wire.frames(deadline=10)
    return sent, seen


class PluginCase(unittest.TestCase, probe.ServingChecks):
    """A fresh plugin per test, stopped by SIGTERM at the end: status 0 and no sanitizer report."""
    network = "unix"
    nofile = None

    def setUp(self):
        self.plugin = probe.Plugin(self.network, nofile=self.nofile)

    def tearDown(self):
        try:
            self.assert_clean_stop(self.plugin)
        finally:
            self.plugin.close()


class Abuse(PluginCase):
    # Streams opened and reset at once: nghttp2's reset rate limit (1000 at once, then 33 a
    # second) ends the connection; every other connection keeps being served.
    def test_rapid_reset_ends_that_connection_only(self):
        bystander = Wire(self.plugin)
        streams = 20000
        per_chunk = 64

        def pairs():
            block = request_block("HandleRequest")
            for first in range(0, streams, per_chunk):
                yield b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, block) +
                               frame(DATA, END_STREAM, 2 * i + 1, grpc_message()) +
                               rst_stream(2 * i + 1, CANCEL) for i in range(first, first + per_chunk))

        def abuse():
            with Wire(self.plugin) as wire:
                sent, seen = flood(wire, pairs())
                self.assertTrue(wire.closed)
                self.assertLess(sent * per_chunk, streams // 2)
                self.assertTrue(set(goaway_codes(seen)) <= {INTERNAL_ERROR, ENHANCE_YOUR_CALM},
                                goaway_codes(seen))

        self.assert_memory_settles(self.plugin, abuse)
        bystander.send(call(1, "CheckHealth"))
        self.assertTrue(ended(bystander.answer(1, 5), 1))
        bystander.close()

    def test_continuation_floods(self):
        start = request_block("CheckHealth")
        small = literal(b"x-pad", b"a" * 1000)
        large = literal(b"x-pad", b"a" * (MAX_FRAME - 20))
        over_limit = 16777216 // len(large) + 16  # header list just past 16 MiB

        def never_ending():
            yield frame(HEADERS, 0, 1, start)
            for _ in range(5000):
                yield frame(CONTINUATION, 0, 1, small)

        def oversized():
            yield frame(HEADERS, 0, 1, start)
            for i in range(over_limit):
                yield frame(CONTINUATION, END_HEADERS if i == over_limit - 1 else 0, 1, large)
            yield call(3, "CheckHealth")

        def endless_block():
            with Wire(self.plugin) as wire:
                sent, _ = flood(wire, never_ending())
                self.assertTrue(wire.closed, "a header block without end kept its connection")
                self.assertLess(sent, 5000)

        def oversized_block():
            with Wire(self.plugin) as wire:
                for chunk in oversized():
                    if not wire.send(chunk):
                        break
                seen = wire.answer(3, 20)
                self.assertFalse(ended(seen, 1), "a 16 MiB+ header list reached its call")
                # The stream is reset, or the whole connection closed.
                if not wire.closed:
                    self.assertTrue(resets(seen, 1), seen)
                    self.assertTrue(ended(seen, 3), "the connection stopped serving")

        for name, abuse in [("never ends", endless_block), ("past 16 MiB", oversized_block)]:
            with self.subTest(name):
                self.assert_memory_settles(self.plugin, abuse)

    # A header list far below the 16 MiB limit whose one field is larger than 64 KiB.
    # Defect: nghttp2's HPACK decoder caps one field at 64 KiB and closes the whole connection.
    @unittest.expectedFailure
    def test_one_large_header_field_within_the_list_limit_is_served(self):
        with Wire(self.plugin) as wire:
            block = request_block("CheckHealth", [(b"x-large", b"v" * 70000)])
            wire.send(header_block(1, block) + frame(DATA, END_STREAM, 1, grpc_message()))
            seen = wire.answer(1, 10)
            self.assertFalse(wire.closed, f"connection closed, GOAWAY {goaway_codes(seen)}")
            self.assertTrue(ended(seen, 1))

    def test_hpack_abuse(self):
        # One 4000-byte field enters the dynamic table, then one-byte references to it repeat:
        # 64 KiB on the wire decode to about 240 MB of header list.
        entry = b"\x40" + hpack_string(b"x-big") + hpack_string(b"b" * 4000)
        bomb = request_block("CheckHealth") + entry + b"\xbe" * 60000
        # Huffman-coded value of all ones: the EOS symbol, which a decoder must refuse.
        bad_huffman = (request_block("CheckHealth") + b"\x00" + hpack_string(b"x-h") +
                       b"\x84\xff\xff\xff\xff")
        # A dynamic-table size update above the 4096 bytes of SETTINGS_HEADER_TABLE_SIZE.
        table_update = hpack_int(65536, 5, 0x20) + request_block("CheckHealth")

        def decodes_large():
            with Wire(self.plugin) as wire:
                out = b""
                for i in range(8):
                    stream = 2 * i + 1
                    out += header_block(stream, bomb) + frame(DATA, END_STREAM, stream,
                                                              grpc_message())
                wire.send(out + call(99, "CheckHealth"))
                seen = wire.answer(99, 20)
                if not wire.closed:
                    for i in range(8):
                        self.assertTrue(resets(seen, 2 * i + 1), f"stream {2 * i + 1}: {seen}")
                    self.assertTrue(ended(seen, 99), "the connection stopped serving")

        def refused(block):
            def abuse():
                with Wire(self.plugin) as wire:
                    wire.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
                    goaway, closed = wire.ending(10)
                    self.assertTrue(closed)
                    self.assertEqual(goaway.error_code(), COMPRESSION_ERROR)
            return abuse

        for name, abuse in [("indexed repeats of a large entry", decodes_large),
                            ("invalid Huffman code", refused(bad_huffman)),
                            ("table size update beyond the limit", refused(table_update))]:
            with self.subTest(name):
                self.assert_memory_settles(self.plugin, abuse)

    # The server's outbound ACK limit (1000) closes a connection whose peer does not read its
    # ACKs; a PING flood without calls meets the ping policy first.
    def test_control_frame_floods(self):
        def pings():
            for first in range(0, 20000, 1000):
                yield b"".join(ping(struct.pack(">Q", i)) for i in range(first, first + 1000))

        def pings_between_calls():
            # Each answer resets the ping policy's strikes: only the ACK limit is left.
            for first in range(0, 10000, 500):
                yield b"".join(call(2 * i + 1, "CheckHealth") + ping(struct.pack(">Q", i))
                               for i in range(first, first + 500))

        def settings_frames():
            for _ in range(20):
                yield settings((4, 65535)) * 1000

        def many_entries():
            yield settings(*[(4, 65535)] * 40)

        for name, chunks, total in [("PING", pings, 20), ("PING between calls",
                                                         pings_between_calls, 20),
                                    ("SETTINGS", settings_frames, 20),
                                    ("SETTINGS with 40 entries", many_entries, 2)]:
            def abuse():
                with Wire(self.plugin) as wire:
                    sent, seen = flood(wire, chunks(), read=False)
                    self.assertTrue(wire.closed, f"{name}: the connection survived the flood")
                    self.assertLess(sent, total)
                    self.assertTrue(set(goaway_codes(seen)) <= {ENHANCE_YOUR_CALM},
                                    goaway_codes(seen))
            with self.subTest(name):
                self.assert_memory_settles(self.plugin, abuse)

    def test_frames_that_break_flow_control_or_stream_state(self):
        open_stream = frame(HEADERS, END_HEADERS, 1, request_block("CheckHealth"))
        # (case, frames, scope, error code): "connection" wants GOAWAY with that code and a close;
        # "stream" wants RST_STREAM on stream 1 with that code and the connection still serving;
        # "connection or ignored" also accepts a connection that goes on serving (RFC 9113 lets
        # an endpoint ignore frames on a stream that it closed a while ago).
        cases = [
            ("connection window past 2^31-1", window_update(0, 0x7FFFFFFF), "connection",
             FLOW_CONTROL_ERROR),
            ("stream window past 2^31-1", open_stream + window_update(1, 0x7FFFFFFF), "stream",
             FLOW_CONTROL_ERROR),
            ("WINDOW_UPDATE of 0 on the connection", window_update(0, 0), "connection",
             PROTOCOL_ERROR),
            ("HEADERS on stream 0", frame(HEADERS, END_HEADERS | END_STREAM, 0,
                                          request_block("CheckHealth")), "connection",
             PROTOCOL_ERROR),
            ("DATA on stream 0", frame(DATA, 0, 0, b"xx"), "connection", PROTOCOL_ERROR),
            ("DATA on a closed stream", None, "connection or ignored", STREAM_CLOSED),
        ]
        for name, frames, scope, code in cases:
            def abuse():
                with Wire(self.plugin) as wire:
                    if frames is None:  # a finished call first, then more DATA on its stream
                        wire.send(call(1, "CheckHealth"))
                        self.assertTrue(ended(wire.answer(1, 5), 1))
                        wire.send(frame(DATA, 0, 1, b"x" * 100))
                    else:
                        wire.send(frames)
                    if scope == "connection or ignored":
                        seen = wire.frames(lambda f: f.kind == GOAWAY, deadline=1)
                        if goaway_codes(seen):
                            self.assertEqual(goaway_codes(seen), [code])
                            self.assertTrue(wire.ending(10)[1])
                        else:
                            wire.send(call(3, "CheckHealth"))
                            self.assertTrue(ended(wire.answer(3, 10), 3))
                    elif scope == "connection":
                        goaway, closed = wire.ending(10)
                        self.assertTrue(closed)
                        self.assertEqual(goaway.error_code(), code)
                    else:
                        wire.send(call(3, "CheckHealth"))
                        seen = wire.answer(3, 10)
                        self.assertEqual(resets(seen, 1), [code])
                        self.assertTrue(ended(seen, 3))
            with self.subTest(name):
                self.assert_memory_settles(self.plugin, abuse, round_mib=8, total_mib=32)

    # A preface trickling in one byte at a time is served once complete, and holds up nobody.
    def test_preface_sent_byte_by_byte_is_served(self):
        opening = PREFACE + settings()
        with Wire(self.plugin, handshake=False) as slow:
            started = time.monotonic()
            for i, byte in enumerate(opening):
                slow.sock.sendall(bytes([byte]))
                time.sleep(0.06)
                if i == len(PREFACE) // 2:
                    self.assertLess(probe.health(self.plugin), 2.0)
            self.assertLess(time.monotonic() - started, 60)
            slow.send(call(1, "CheckHealth"))
            self.assertTrue(ended(slow.answer(1, 5), 1), "the slow connection was not served")

    # The host keeps one connection for its whole life: what a finished call leaves behind must
    # not add up. The stream windows of these answers are tiny; the connection's is kept open.
    def test_calls_on_one_long_lived_connection_leave_nothing_behind(self):
        with Wire(self.plugin) as wire:
            next_stream = [1]

            def calls(count, batch=500):
                for _ in range(count // batch):
                    first = next_stream[0]
                    wire.send(window_update(0, 1 << 20) + b"".join(
                        call(first + 2 * i, "CheckHealth") for i in range(batch)))
                    last = first + 2 * (batch - 1)
                    self.assertTrue(ended(wire.answer(last, 10), last))
                    next_stream[0] = last + 2

            calls(5000)  # warm-up: buffers and tables at their working size
            before = probe.rss_kib(self.plugin.pid)
            calls(50000)
            growth = probe.rss_kib(self.plugin.pid) - before
        bound = 4 * probe.MIB * probe.MEMORY_SCALE[probe.sanitizer(self.plugin.pid)]
        self.assertLess(growth, bound,
                        f"RSS grew {growth} KiB over 50000 finished calls on one connection")

    # A client that keeps its receive window shut while it sends calls: every answer waits in
    # the server for a window that never opens. Past its bound the server refuses its new
    # streams, and closes it once it has taken no answer for a while.
    def test_client_that_never_reads_its_answers_cannot_grow_memory(self):
        # What is held back here is answer and request bytes: ASan hardly inflates them, TSan's
        # shadow of every touched page does. Without a limit this grows by hundreds of MiB.
        bound_mib = 96 * (2 if probe.sanitizer(self.plugin.pid) == "tsan" else 1)
        sock = connect(self.plugin)
        sock.setblocking(False)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                    header_encoding=None))
        conn.initiate_connection()
        message = grpc_frame(pb.HTTPRequest(method="POST", path=support.TOOL_PATH + "corvel_x",
                                            body=b"z" * 262144).SerializeToString())
        headers = [(":method", "POST"), (":scheme", "http"), (":authority", "localhost"),
                   (":path", support.SERVICE + "HandleRequest"),
                   ("content-type", "application/grpc"), ("te", "trailers")]
        start_rss = probe.rss_kib(self.plugin.pid)
        peak, calls, out, current = start_rss, 0, conn.data_to_send(), None
        goaway = None
        started = time.monotonic()
        try:
            while time.monotonic() - started < 10 and peak - start_rss < bound_mib * probe.MIB:
                # Read the server's frames (so that its WINDOW_UPDATEs arrive), grant nothing.
                try:
                    data = sock.recv(1 << 20)
                except BlockingIOError:
                    data = None
                except ConnectionResetError:
                    data = b""  # closed while what it sent was still unread
                for event in conn.receive_data(data or b""):
                    if isinstance(event, h2.events.ConnectionTerminated):
                        goaway = (event.error_code, event.additional_data)
                if data == b"" or goaway:
                    # Its GOAWAY may be lost to the reset of a socket it kept writing to.
                    self.assertIn(goaway, (None, (ENHANCE_YOUR_CALM, b"answers_not_taken")))
                    break
                if not out:
                    if current is None:
                        current = [conn.get_next_available_stream_id(), 0]
                        conn.send_headers(current[0], headers)
                    stream, offset = current
                    if conn.streams.get(stream) is None or conn.streams[stream].closed:
                        current = None  # refused: past the bound
                        continue
                    room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
                    if room > 0:
                        chunk = message[offset:offset + room]
                        current[1] += len(chunk)
                        conn.send_data(stream, chunk, end_stream=current[1] == len(message))
                        if current[1] == len(message):
                            current, calls = None, calls + 1
                    out = conn.data_to_send()
                if out:
                    try:
                        out = out[sock.send(out):]
                    except BlockingIOError:
                        select.select([sock], [sock], [], 0.05)
                    except (BrokenPipeError, ConnectionResetError):
                        break  # closed: what it read of the server's frames says why
                if calls % 8 == 0:
                    peak = max(peak, probe.rss_kib(self.plugin.pid))
        finally:
            sock.close()
        self.assert_serving(self.plugin)
        self.assertLess(peak - start_rss, bound_mib * probe.MIB,
                        f"RSS grew {(peak - start_rss) // probe.MIB} MiB over {calls} unread "
                        f"answers of 256 KiB")


class ManyConnections(PluginCase):
    """1000 connections at once, each with one call, then all dropped together."""
    network = "tcp"
    nofile = 4096
    connections = 1000

    def setUp(self):
        probe.raise_own_nofile(self.nofile)
        super().setUp()

    def test_thousand_connections_one_call_each_then_dropped(self):
        start_fds = probe.quiet_fd_count(self.plugin.pid)

        def abuse():
            wires = [Wire(self.plugin, handshake=False) for _ in range(self.connections)]
            opening = PREFACE + settings() + call(1, "CheckHealth")
            for wire in wires:
                wire.send(opening)
            done = answered(wires, 1, 60)
            self.assertEqual(len(done), len(wires))
            for wire in wires:
                wire.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                wire.close()
            support.wait_until(lambda: probe.fd_count(self.plugin.pid) <= start_fds, timeout=20,
                               what="the dropped connections' descriptors to close")

        self.assert_memory_settles(self.plugin, abuse)


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
