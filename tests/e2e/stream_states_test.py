"""HTTP/2 stream states against the built plugin, frame by frame (RFC 9113 §5.1, §5.1.1, §6.1,
§8.1.1): frames on streams the client closed, on streams the plugin reset, on stream identifiers
the client skipped, padding that does not fit, and a content-length that does not match."""

import unittest

import hpack

import process_probe as probe
import support
from h2_wire import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, NO_ERROR, PROTOCOL_ERROR,
                     RST_STREAM, STREAM_CLOSED, Wire, call, frame, grpc_message, literal,
                     request_block, rst_stream)

PADDED = 0x8
TRAILERS = frame(HEADERS, END_HEADERS | END_STREAM, 1, literal(b"x-trailer", b"t"))
MESSAGE = grpc_message()  # an empty message: 5 bytes


def open_call(stream, method="CheckHealth", extra=()):
    """A request head that leaves the stream open."""
    return frame(HEADERS, END_HEADERS, stream, request_block(method, extra))


def with_length(stream, method, length, body, end_stream=True):
    return (open_call(stream, method, [(b"content-length", length)]) +
            frame(DATA, END_STREAM if end_stream else 0, stream, body))


# (name, writes, outcome): each write is sent and answered before the next. The outcome is of the
# last: ("goaway", code) for a connection error, or ("serving", resets, statuses) with the
# RST_STREAMs (stream, code) and the grpc-status of the answers that came, after which a new call
# is served.
CASES = [
    # DATA on a stream the client closed: stream error STREAM_CLOSED.
    ("DATA after END_STREAM, in the same write", [call(1, "CheckHealth") + frame(DATA, 0, 1, b"x")],
     ("serving", [(1, STREAM_CLOSED)], [])),
    ("DATA after the client's RST_STREAM", [open_call(1) + rst_stream(1), frame(DATA, 0, 1, b"x")],
     ("serving", [(1, STREAM_CLOSED)], [])),
    ("DATA once both sides closed", [call(1, "CheckHealth"), frame(DATA, 0, 1, b"x")],
     ("serving", [(1, STREAM_CLOSED)], [])),
    # HEADERS on a stream the client closed: connection error STREAM_CLOSED.
    ("HEADERS after END_STREAM, in the same write", [call(1, "CheckHealth") + TRAILERS],
     ("goaway", STREAM_CLOSED)),
    ("HEADERS after the client's RST_STREAM", [open_call(1) + rst_stream(1), TRAILERS],
     ("goaway", STREAM_CLOSED)),
    ("HEADERS once both sides closed", [call(1, "CheckHealth"), call(1, "CheckHealth")],
     ("goaway", STREAM_CLOSED)),
    # Frames on a stream the plugin reset are ignored.
    ("DATA and trailers after a refusal's RST_STREAM(NO_ERROR)",
     [open_call(1, "Nope"), frame(DATA, 0, 1, MESSAGE) + TRAILERS], ("serving", [], [])),
    # A new stream's identifier must be greater than all the client used.
    ("HEADERS on a skipped lower stream", [call(5, "CheckHealth"), call(3, "CheckHealth")],
     ("goaway", PROTOCOL_ERROR)),
    # Padding that does not fit its frame, whatever the stream's state.
    ("bad padding on a closed stream", [call(1, "CheckHealth"), frame(DATA, PADDED, 1, b"\x03pp")],
     ("goaway", PROTOCOL_ERROR)),
    ("bad padding on a stream the plugin reset",
     [open_call(1, "Nope"), frame(DATA, PADDED, 1, b"\x03pp")], ("goaway", PROTOCOL_ERROR)),
    ("bad padding on an unknown stream", [frame(DATA, PADDED, 7, b"\x03pp")],
     ("goaway", PROTOCOL_ERROR)),
    ("good padding on a closed stream", [call(1, "CheckHealth"),
                                         frame(DATA, PADDED, 1, b"\x02pp\0\0")],
     ("serving", [(1, STREAM_CLOSED)], [])),
    # content-length against the DATA payload.
    ("content-length that holds", [with_length(1, "CheckHealth", b"5", MESSAGE)],
     ("serving", [], [(1, b"0")])),
    ("content-length longer than the data", [with_length(1, "CheckHealth", b"6", MESSAGE)],
     ("serving", [(1, PROTOCOL_ERROR)], [])),
    ("content-length shorter than the data", [with_length(1, "CheckHealth", b"4", MESSAGE)],
     ("serving", [(1, PROTOCOL_ERROR)], [])),
    # The refusal table holds: the refusal goes out, then the stream error.
    ("a refused call that sends past its content-length",
     [with_length(1, "Nope", b"4", MESSAGE, end_stream=False)],
     ("serving", [(1, PROTOCOL_ERROR)], [(1, b"12")])),
]


class Exchange:
    """A raw connection whose answers' header blocks are decoded."""

    def __init__(self, plugin):
        self.wire = Wire(plugin)
        self.decoder = hpack.Decoder()
        self.blocks = {}  # HEADERS frame: its decoded fields

    def settle(self, frames):
        for f in frames:
            if f.kind == HEADERS:
                self.blocks[f] = dict(self.decoder.decode(f.payload, raw=True))
        return frames

    def status(self, f):
        return self.blocks.get(f, {}).get(b"grpc-status")

    def until_answered(self, stream):
        return self.settle(self.wire.answer(stream, 10))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.wire.close()


class StreamStates(unittest.TestCase, probe.ServingChecks):
    def setUp(self):
        self.plugin = probe.Plugin("unix")

    def tearDown(self):
        try:
            self.assert_clean_stop(self.plugin)
        finally:
            self.plugin.close()

    def test_rules(self):
        for name, writes, outcome in CASES:
            with self.subTest(name), Exchange(self.plugin) as ex:
                for i, data in enumerate(writes):
                    self.assertTrue(ex.wire.send(data))
                    if i < len(writes) - 1:
                        # Everything the server has to say: a probe on a stream of its own.
                        ex.wire.send(call(201 + 2 * i, "CheckHealth"))
                        ex.until_answered(201 + 2 * i)
                if outcome[0] == "goaway":
                    goaway, closed = ex.wire.ending(10)
                    self.assertIsNotNone(goaway)
                    self.assertEqual(goaway.error_code(), outcome[1])
                    self.assertTrue(closed)
                    continue
                ex.wire.send(call(301, "CheckHealth"))
                frames = ex.until_answered(301)
                self.assertEqual([f.kind for f in frames if f.kind == GOAWAY], [])
                self.assertEqual([(f.stream, f.error_code()) for f in frames
                                  if f.kind == RST_STREAM], outcome[1])
                statuses = [(f.stream, ex.status(f)) for f in frames
                            if f.stream != 301 and ex.status(f) is not None]
                self.assertEqual(statuses, outcome[2])
                self.assertIn(b"0", [ex.status(f) for f in frames if f.stream == 301])

    # What a stream leaves behind once the plugin reset it, or the client closed it, is bounded:
    # thousands of each on one connection, twice over, and memory comes back.
    def test_reset_and_closed_streams_leave_nothing_behind(self):
        next_stream = [1]

        def abuse():
            with Exchange(self.plugin) as ex:
                for _ in range(10):
                    first = next_stream[0]
                    ids = [first + 2 * i for i in range(400)]
                    next_stream[0] = ids[-1] + 2
                    # Refused while still sending: reset by the plugin; then its data, ignored.
                    ex.wire.send(b"".join(open_call(i, "Nope") for i in ids))
                    ex.until_answered(ids[-1])
                    ex.wire.send(b"".join(frame(DATA, 0, i, MESSAGE) for i in ids))
                    # Finished calls, then data on each: reset with STREAM_CLOSED.
                    done = [next_stream[0] + 2 * i for i in range(400)]
                    next_stream[0] = done[-1] + 2
                    ex.wire.send(b"".join(call(i, "CheckHealth") for i in done))
                    ex.until_answered(done[-1])
                    ex.wire.send(b"".join(frame(DATA, 0, i, b"x") for i in done))
                    seen = ex.settle(ex.wire.frames(
                        lambda f: f.kind == RST_STREAM and f.stream == done[-1], 10))
                    self.assertEqual([(f.stream, f.error_code()) for f in seen
                                      if f.kind == RST_STREAM and f.error_code() != NO_ERROR],
                                     [(i, STREAM_CLOSED) for i in done])
                next_stream[0] = 1  # a fresh connection next round

        self.assert_memory_settles(self.plugin, abuse, round_mib=8, total_mib=32)

if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
