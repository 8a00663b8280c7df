"""A raw HTTP/2 client on python3-h2, for what a well-behaved gRPC client never sends. Shared by
the end-to-end suites and the rpc layer's socket tests; h2_wire.py is its byte-level companion."""

import select
import socket
import struct
import time

import h2.config
import h2.connection
import h2.events


def grpc_frame(message, compressed=0):
    return struct.pack(">BI", compressed, len(message)) + message


class RawClient:
    def __init__(self, plugin, timeout=10.0):
        if plugin.network == "unix":
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(plugin.address)
        else:
            host, port = plugin.address.rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)))
        self.sock.settimeout(timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                         header_encoding=None))
        self.conn.initiate_connection()
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                # The server may close right after its last frame (a GOAWAY): what we still had
                # to say (ACKs) no longer matters.
                self.closed = True

    def call(self, method, message=b"", extra_headers=(), end_stream=True):
        stream = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":authority", "localhost"),
                   (":path", method), ("content-type", "application/grpc"), ("te", "trailers"),
                   *extra_headers]
        self.conn.send_headers(stream, headers)
        self.conn.send_data(stream, grpc_frame(message), end_stream=end_stream)
        self.flush()
        return stream

    def _receive(self, end):
        """Bytes that arrive before the monotonic time `end`: b"" once the server has closed,
        None when nothing came in time."""
        poller = select.poll()  # select() stops at descriptor 1023
        poller.register(self.sock, select.POLLIN)
        if not poller.poll(max(end - time.monotonic(), 0) * 1000):
            return None
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
        return data

    def events(self, until, deadline=10.0):
        """Reads events until `until(event)` is true for one of them, the server closes or
        `deadline` seconds pass; returns all read."""
        seen = []
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            data = self._receive(end)
            if not data:
                break
            for event in self.conn.receive_data(data):
                seen.append(event)
                if isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
                if until(event):
                    self.flush()
                    return seen
            self.flush()
        return seen

    def closed_within(self, deadline):
        """Whether the server closes the connection within `deadline` seconds; what arrives
        meanwhile is read and dropped, unparsed (h2 takes no frames after a GOAWAY)."""
        end = time.monotonic() + deadline
        while not self.closed and time.monotonic() < end:
            if self._receive(end) is None:
                break
        return self.closed

    def close(self):
        self.sock.close()
