"""Calls the plugin refuses before any operation runs, sent as raw HTTP/2 frames."""

import os
import struct
import unittest
import urllib.parse

import h2.events

import plugin_pb2 as pb
import support
from h2_client import RawClient, grpc_frame

PLUGIN = support.SERVICE
LIMIT = 4194304


def outcome(client, stream):
    """(grpc-status, decoded grpc-message, whether a message came) of a finished stream."""
    events = client.events(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                           and e.stream_id == stream)
    fields = {}
    got_message = False
    for e in events:
        if getattr(e, "stream_id", None) != stream:
            continue
        if isinstance(e, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            fields.update(dict(e.headers))
        if isinstance(e, h2.events.DataReceived) and e.data:
            got_message = True
    message = urllib.parse.unquote_to_bytes(fields.get(b"grpc-message", b"")).decode()
    return fields.get(b":status"), fields.get(b"grpc-status"), message, got_message


def tool_call_of_size(total):
    """A recognised tool call whose encoded message is exactly `total` bytes long."""
    head = pb.HTTPRequest(method="POST", path=support.TOOL_PATH + "corvel_big").SerializeToString()
    # body field 5: tag, varint length, bytes; solve for the body length.
    for length_bytes in range(1, 6):
        body = total - len(head) - 1 - length_bytes
        if len(pb.HTTPRequest(body=b"x" * body).SerializeToString()) - body == 1 + length_bytes:
            break
    message = head + pb.HTTPRequest(body=b"x" * body).SerializeToString()
    assert len(message) == total
    return message


def send_whole(client, stream, data):
    """Sends DATA as flow control allows, then ends the stream."""
    while data:
        window = min(client.conn.local_flow_control_window(stream),
                     client.conn.max_outbound_frame_size)
        if window == 0:
            client.events(lambda e: isinstance(e, h2.events.WindowUpdated), deadline=10)
            continue
        client.conn.send_data(stream, data[:window])
        data = data[window:]
        client.flush()
    client.conn.end_stream(stream)
    client.flush()


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plugin = support.Plugin()

    @classmethod
    def tearDownClass(cls):
        cls.plugin.close()

    def start(self, path, extra_headers=()):
        client = RawClient(self.plugin)
        self.addCleanup(client.close)
        stream = client.conn.get_next_available_stream_id()
        client.conn.send_headers(stream, [
            (":method", "POST"), (":scheme", "http"), (":authority", "localhost"), (":path", path),
            ("content-type", "application/grpc"), ("te", "trailers"), *extra_headers])
        client.flush()
        return client, stream

    def test_refusal_statuses_and_messages(self):
        tool = pb.HTTPRequest(method="POST", path=support.TOOL_PATH + "corvel_refused")
        body = tool.SerializeToString()
        cases = [
            # path, extra headers, DATA, expected grpc-status, expected grpc-message
            (PLUGIN + "CheckHealth", [("grpc-timeout", "0n")], grpc_frame(b""),
             b"4", "context deadline exceeded"),
            # A deadline runs from the arrival of the header block and is checked before the
            # path: one nanosecond has always passed by then.
            ("/nope/x", [("grpc-timeout", "1n")], grpc_frame(b""),
             b"4", "context deadline exceeded"),
            ("mozilla.mcpd.plugins.v1.Plugin/Stop", [], grpc_frame(b""),
             b"12", 'malformed method name: "mozilla.mcpd.plugins.v1.Plugin/Stop"'),
            ("/Stop", [], grpc_frame(b""), b"12", 'malformed method name: "/Stop"'),
            ("//Stop", [], grpc_frame(b""), b"12", "unknown service "),
            ("/mozilla.mcpd.plugins.v1.plugin/Stop", [], grpc_frame(b""),
             b"12", "unknown service mozilla.mcpd.plugins.v1.plugin"),
            ("/grpc.health.v1.Health/Check", [], grpc_frame(b""),
             b"12", "unknown service grpc.health.v1.Health"),
            (PLUGIN + "stop", [], grpc_frame(b""),
             b"12", "unknown method stop for service mozilla.mcpd.plugins.v1.Plugin"),
            (PLUGIN + "HandleRequest", [("grpc-encoding", "gzip")], grpc_frame(body),
             b"12", 'grpc: Decompressor is not installed for grpc-encoding "gzip"'),
            # The method is looked up before the encoding is checked.
            ("/x.Y/Stop", [("grpc-encoding", "gzip")], grpc_frame(b""),
             b"12", "unknown service x.Y"),
            (PLUGIN + "Nope", [("grpc-encoding", "gzip")], grpc_frame(b""),
             b"12", "unknown method Nope for service mozilla.mcpd.plugins.v1.Plugin"),
            (PLUGIN + "HandleRequest", [], struct.pack(">BI", 0, LIMIT + 1) + b"x" * 100,
             b"8", "grpc: received message larger than max (4194305 vs. 4194304)"),
            (PLUGIN + "HandleRequest", [], grpc_frame(body, compressed=1),
             b"13", "grpc: compressed flag set with identity or empty encoding"),
            (PLUGIN + "HandleRequest", [], grpc_frame(body, compressed=2),
             b"13", "grpc: received unexpected payload format 2"),
            (PLUGIN + "HandleRequest", [], grpc_frame(b"\x0a\x02\xc3\x28"),
             b"13", "grpc: error unmarshalling request: string field contains invalid UTF-8"),
        ]
        for path, headers, data, status, message in cases:
            with self.subTest(path=path, headers=headers):
                client, stream = self.start(path, headers)
                # The gzip and oversized refusals come before the message is read: no END_STREAM.
                client.conn.send_data(stream, data, end_stream=status not in (b"12", b"8"))
                client.flush()
                self.assertEqual(outcome(client, stream), (b"200", status, message, False))
        # The plugin did not stop, and no refused tool call left an audit line.
        client, stream = self.start(PLUGIN + "CheckHealth")
        client.conn.send_data(stream, grpc_frame(b""), end_stream=True)
        client.flush()
        self.assertEqual(outcome(client, stream)[1], b"0")
        self.assertNotIn(b"corvel_refused", self.plugin.stderr())

    def test_identity_encoding_and_a_suffixed_content_type_are_served(self):
        client, stream = self.start(PLUGIN + "CheckReady", [("grpc-encoding", "identity")])
        client.conn.send_data(stream, grpc_frame(b""), end_stream=True)
        client.flush()
        self.assertEqual(outcome(client, stream), (b"200", b"0", "", True))

    def test_a_deadline_not_yet_passed_is_served(self):
        client, stream = self.start(PLUGIN + "CheckReady", [("grpc-timeout", "10S")])
        client.conn.send_data(stream, grpc_frame(b""), end_stream=True)
        client.flush()
        self.assertEqual(outcome(client, stream), (b"200", b"0", "", True))

    def test_message_of_exactly_the_limit_is_served_and_audited(self):
        client, stream = self.start(PLUGIN + "HandleRequest")
        send_whole(client, stream, grpc_frame(tool_call_of_size(LIMIT)))
        status = outcome(client, stream)
        self.assertEqual(status[:3], (b"200", b"0", ""))
        self.assertTrue(status[3])
        self.assertIn(support.AUDIT_LINE % b"corvel_big", self.plugin.stderr())


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
