"""A raw HTTP/2 client on python3-h2, for what a well-behaved gRPC client never sends."""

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

    def events(self, until, deadline=10.0):
        """Reads events until `until(event)` is true for one of them; returns all read."""
        seen = []
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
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

    def close(self):
        self.sock.close()
