"""HTTP/2 written by hand, frame by frame: for clients that break the protocol on purpose. Shared
by the end-to-end suites and the rpc layer's socket tests, like h2_client.py.

Header blocks are built from literal representations without indexing, so the same bytes can be
sent any number of times on one connection without tracking the peer's HPACK state.
"""

import errno
import select
import selectors
import socket
import struct
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, CONNECT_ERROR, \
    ENHANCE_YOUR_CALM = range(12)

SERVICE = "/mozilla.mcpd.plugins.v1.Plugin/"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def settings(*pairs, flags=0):
    return frame(SETTINGS, flags, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def ping(opaque=b"\0" * 8):
    return frame(PING, 0, 0, opaque)


def hpack_int(value, prefix_bits, first=0):
    """RFC 7541 5.1: `first` holds the bits above the prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(data, huffman=False):
    return hpack_int(len(data), 7, 0x80 if huffman else 0) + data


def literal(name, value):
    """A literal field without indexing, new name, no Huffman coding."""
    return b"\x00" + hpack_string(name) + hpack_string(value)


def request_fields(method, extra=()):
    """A call of the plugin service's `method`, or of `method` itself when it is a whole path."""
    path = method if method.startswith("/") else SERVICE + method
    return [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"localhost"),
            (b":path", path.encode()), (b"content-type", b"application/grpc"),
            (b"te", b"trailers"), *extra]


def request_block(method, extra=()):
    return b"".join(literal(n, v) for n, v in request_fields(method, extra))


def grpc_message(message=b""):
    return struct.pack(">BI", 0, len(message)) + message


def call(stream, method, message=b"", end_stream=True):
    """The frames of one unary call: its header block and its one message."""
    return (frame(HEADERS, END_HEADERS, stream, request_block(method)) +
            frame(DATA, END_STREAM if end_stream else 0, stream, grpc_message(message)))


def held_call(stream, method="CheckHealth"):
    """A call whose message has 1000 bytes to come after its first three."""
    return (frame(HEADERS, END_HEADERS, stream, request_block(method)) +
            frame(DATA, 0, stream, struct.pack(">BI", 0, 1000) + b"abc"))


def connect(plugin, timeout=10.0):
    if plugin.network == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(plugin.address)
    else:
        host, port = plugin.address.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=timeout)
    return sock


class Frame:
    __slots__ = ("kind", "flags", "stream", "payload")

    def __init__(self, kind, flags, stream, payload):
        self.kind, self.flags, self.stream, self.payload = kind, flags, stream, payload

    def error_code(self):
        """The error code of a GOAWAY or RST_STREAM."""
        offset = 4 if self.kind == GOAWAY else 0
        return struct.unpack(">I", self.payload[offset:offset + 4])[0]

    def __repr__(self):
        return f"Frame({self.kind}, {self.flags:#x}, {self.stream}, {len(self.payload)} bytes)"


class Wire:
    """One client connection that writes raw bytes and reads frames back without interpreting
    them (no ACKs, no WINDOW_UPDATEs are sent on its behalf)."""

    def __init__(self, plugin, handshake=True, timeout=10.0):
        self.sock = connect(plugin, timeout)
        self.pending = b""
        self.closed = False  # the server closed (EOF or reset)
        if handshake:
            self.send(PREFACE + settings())

    def send(self, data):
        """Writes everything, or returns False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except socket.timeout:
            return False  # the server stopped reading
        except (BrokenPipeError, ConnectionResetError):
            self.closed = True
            return False
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.ECONNRESET):
                self.closed = True
                return False
            raise

    def _read_some(self, timeout):
        poller = select.poll()  # select() stops at descriptor 1023
        poller.register(self.sock, select.POLLIN)
        if not poller.poll(max(timeout, 0) * 1000):
            return False
        try:
            data = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.pending += data
        return True

    def poll(self, timeout=0.0):
        """The frames that arrive within `timeout` (one read at most)."""
        self._read_some(timeout)
        return self._parse()

    def _parse(self):
        frames, at, data = [], 0, self.pending
        while len(data) - at >= 9:
            length = int.from_bytes(data[at:at + 3], "big")
            if len(data) - at < 9 + length:
                break
            kind, flags, stream = struct.unpack(">BBI", data[at + 3:at + 9])
            frames.append(Frame(kind, flags, stream & 0x7FFFFFFF, data[at + 9:at + 9 + length]))
            at += 9 + length
        self.pending = data[at:]
        return frames

    def frames(self, until=lambda f: False, deadline=10.0):
        """Frames read until `until(frame)` holds for one, the server closes, or the deadline."""
        seen = []
        end = time.monotonic() + deadline
        while not self.closed:
            left = end - time.monotonic()
            if left <= 0 or not self._read_some(left):
                if self.closed or time.monotonic() >= end:
                    break
                continue
            for f in self._parse():
                seen.append(f)
                if until(f):
                    return seen
        seen.extend(self._parse())
        return seen

    def answer(self, stream, deadline=10.0):
        """Frames up to the end of `stream`'s answer; the last is its END_STREAM HEADERS or RST."""
        return self.frames(lambda f: f.stream == stream and (
            f.kind == RST_STREAM or (f.kind == HEADERS and f.flags & END_STREAM)), deadline)

    def ending(self, deadline=10.0):
        """Reads until the server closes the connection; returns (GOAWAY frame or None, closed)."""
        goaways = [f for f in self.frames(deadline=deadline) if f.kind == GOAWAY]
        return (goaways[0] if goaways else None), self.closed

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def answered(wires, stream, deadline):
    """The wires whose `stream` was answered (END_STREAM HEADERS) within `deadline` seconds, all
    watched at once; closed ones count as not answered."""
    done, watch = set(), selectors.DefaultSelector()
    for wire in wires:
        watch.register(wire.sock, selectors.EVENT_READ, wire)
    end = time.monotonic() + deadline
    while watch.get_map() and time.monotonic() < end:
        for key, _ in watch.select(max(end - time.monotonic(), 0)):
            wire = key.data
            frames = wire.poll(0)
            if any(f.stream == stream and f.kind == HEADERS and f.flags & END_STREAM
                   for f in frames):
                done.add(wire)
            if wire in done or wire.closed:
                watch.unregister(wire.sock)
    watch.close()
    return done


class Caller(threading.Thread):
    """A host's long-lived connection: carries `calls` ((method, message) pairs, in turn) one
    after another on `wire` from a thread of its own, a pause of `every` seconds after each
    answer, until stop(), and gives back the connection's window that the answers took. `missed` lists the streams not answered within `deadline` (the first
    one ends the thread); `ended` tells whether the server sent GOAWAY or closed."""

    def __init__(self, wire, calls=(("CheckHealth", b""),), every=0.025, deadline=10.0):
        super().__init__(daemon=True)
        self.wire, self.calls, self.every, self.deadline = wire, calls, every, deadline
        self.stream = 1  # the next stream's id
        self.answered, self.missed, self.ended = 0, [], False
        self._done = threading.Event()

    def run(self):
        while not self._done.is_set():
            method, message = self.calls[(self.stream // 2) % len(self.calls)]
            stream = self.stream
            self.stream += 2
            self.wire.send(call(stream, method, message))
            frames = self.wire.answer(stream, self.deadline)
            self.ended = self.ended or self.wire.closed or any(f.kind == GOAWAY for f in frames)
            last = frames[-1] if frames else None
            if not (last and last.stream == stream and last.kind == HEADERS
                    and last.flags & END_STREAM):
                self.missed.append(stream)
                return
            self.answered += 1
            # The connection's window back, as a client that reads its answers gives it.
            taken = sum(len(f.payload) for f in frames if f.kind == DATA)
            if taken:
                self.wire.send(window_update(0, taken))
            self._done.wait(self.every)

    def stop(self):
        """Ends the thread after the call in flight; the wire's next stream is `stream`."""
        self._done.set()
        self.join(self.deadline + 5)


class Trickle(threading.Thread):
    """One more byte of `stream`'s message on each of `wires` every 200 ms, until stop(). The
    list may change meanwhile under `lock`; a wire is closed only once out of it."""

    def __init__(self, wires, stream, lock=None):
        super().__init__(daemon=True)
        self.wires, self.stream, self.lock = wires, stream, lock or threading.Lock()
        self._done = threading.Event()
        self.start()

    def run(self):
        while not self._done.wait(0.2):
            with self.lock:
                for wire in self.wires:
                    if not wire.closed:
                        wire.send(frame(DATA, 0, self.stream, b"x"))

    def stop(self):
        self._done.set()
        self.join()
