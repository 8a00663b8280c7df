"""Socket-level tests of the gRPC server against real clients (grpcio, h2), on loopback and
Unix-domain sockets. Usage: socket_test.py SERVER_BINARY [unittest names...]; the raw HTTP/2
clients come from tests/e2e (h2_client.py, h2_wire.py), which must be on PYTHONPATH."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import grpc
import hpack
import h2.errors
import h2.events

from h2_client import RawClient
from h2_wire import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING, PREFACE, SETTINGS, Wire,
                     call, connect, frame, grpc_message, request_block)

SERVER = None
PLUGIN_STOP = "/mozilla.mcpd.plugins.v1.Plugin/Stop"


class Server:
    """The test server as a child process, ended by PID only."""

    def __init__(self, *args, network="tcp", address=None):
        self.dir = tempfile.mkdtemp(prefix="rpc-test-")
        if network == "unix":
            address = address or os.path.join(self.dir, "s.sock")
        else:
            address = address or "127.0.0.1:0"
        self.network = network
        self.proc = subprocess.Popen(
            [SERVER, "--network", network, "--address", address, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            self.stop()
            raise RuntimeError("server did not start")
        self.address = address if network == "unix" else "127.0.0.1:" + line[1]
        self.port = None if network == "unix" else int(line[1])

    def target(self):
        return "unix:" + self.address if self.network == "unix" else self.address

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def unary(channel, path):
    return channel.unary_unary(path, request_serializer=None, response_deserializer=None)


def channel_for(server, separate=False):
    options = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1),
               ("grpc.enable_retries", 0)]
    if separate:
        options.append(("grpc.use_local_subchannel_pool", 1))
    return grpc.insecure_channel(server.target(), options=options)


class GrpcClient(unittest.TestCase):
    def check_server(self, server):
        with channel_for(server) as channel:
            echo = unary(channel, "/test.Echo/Echo")
            self.assertEqual(echo(b"hello", timeout=10), b"hello")
            self.assertEqual(echo(b"", timeout=10), b"")
            self.assertEqual(unary(channel, "/test.Echo/Deferred")(b"50", timeout=10), b"50")
            big = b"x" * 4194304
            self.assertEqual(echo(big, timeout=20), big)
            with self.assertRaises(grpc.RpcError) as refused:
                echo(big + b"x", timeout=20)
            self.assertEqual(refused.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
            self.assertEqual(refused.exception.details(),
                             "grpc: received message larger than max (4194305 vs. 4194304)")
            with self.assertRaises(grpc.RpcError) as unknown:
                unary(channel, "/mozilla.mcpd.plugins.v1.Plugin/stop")(b"", timeout=10)
            self.assertEqual(unknown.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
            self.assertEqual(unknown.exception.details(),
                             "unknown method stop for service mozilla.mcpd.plugins.v1.Plugin")
            with self.assertRaises(grpc.RpcError) as health:
                unary(channel, "/grpc.health.v1.Health/Check")(b"", timeout=10)
            self.assertEqual(health.exception.details(), "unknown service grpc.health.v1.Health")
            # The connection carries on after the refusals.
            self.assertEqual(echo(b"again", timeout=10), b"again")

    def test_tcp(self):
        server = Server()
        try:
            self.check_server(server)
        finally:
            server.stop()

    def test_unix(self):
        server = Server(network="unix")
        try:
            self.check_server(server)
        finally:
            server.stop()

    def test_a_hundred_concurrent_calls_on_one_connection_and_on_several(self):
        server = Server()
        try:
            with channel_for(server) as channel:
                deferred = unary(channel, "/test.Echo/Deferred")
                calls = [deferred.future(str(100 + i % 7).encode(), timeout=20) for i in range(100)]
                self.assertEqual([c.result() for c in calls],
                                 [str(100 + i % 7).encode() for i in range(100)])
            channels = [channel_for(server, separate=True) for _ in range(5)]
            try:
                calls = []
                for i in range(100):
                    path = "/test.Echo/Deferred" if i % 2 else "/test.Echo/Echo"
                    calls.append(unary(channels[i % 5], path).future(b"%d" % (i + 10), timeout=20))
                self.assertEqual([c.result() for c in calls], [b"%d" % (i + 10) for i in range(100)])
            finally:
                for channel in channels:
                    channel.close()
        finally:
            server.stop()


class RawFrames(unittest.TestCase):
    def test_silent_client_is_closed_after_the_handshake_timeout(self):
        server = Server("--handshake-ms", "300")
        try:
            with Wire(server, handshake=False) as silent:
                start = time.monotonic()
                self.assertTrue(silent.ending(5)[1])
                self.assertGreaterEqual(time.monotonic() - start, 0.25)
            # The preface without the client's SETTINGS is not enough either.
            with Wire(server, handshake=False) as preface_only:
                preface_only.send(PREFACE)
                self.assertTrue(preface_only.ending(5)[1])
            # A client that completes the handshake stays.
            with Wire(server) as client:
                client.frames(deadline=0.8)
                self.assertFalse(client.closed)
        finally:
            server.stop()

    def test_keepalive_ping_and_close_when_unanswered(self):
        server = Server("--keepalive-ms", "300", "--keepalive-timeout-ms", "300")
        try:
            # A client that acknowledges the server's PINGs keeps its connection.
            client = RawClient(server)
            events = client.events(lambda e: isinstance(e, h2.events.PingReceived), deadline=5)
            self.assertIsInstance(events[-1], h2.events.PingReceived)  # h2 acknowledges it
            client.events(lambda e: False, deadline=1.5)
            self.assertFalse(client.closed)
            stream = client.call("/test.Echo/Echo", b"alive")
            events = client.events(lambda e: isinstance(e, h2.events.StreamEnded), deadline=5)
            self.assertTrue(any(isinstance(e, h2.events.DataReceived) and e.stream_id == stream
                                for e in events))
            client.close()
            # One that reads but never answers sees a PING and then the close.
            with Wire(server) as silent:
                start = time.monotonic()
                frames = silent.frames(deadline=10)
                elapsed = time.monotonic() - start
                self.assertTrue(silent.closed)
            self.assertIn((PING, 0, 0), [(f.kind, f.flags, f.stream) for f in frames])
            self.assertGreaterEqual(elapsed, 0.5)
            self.assertLess(elapsed, 5)
        finally:
            server.stop()

    def test_four_pings_back_to_back_end_the_connection(self):
        server = Server()
        try:
            client = RawClient(server)
            for i in range(4):
                client.conn.ping(b"%08d" % i)
            client.flush()
            events = client.events(lambda e: isinstance(e, h2.events.ConnectionTerminated))
            acks = [e for e in events if isinstance(e, h2.events.PingAckReceived)]
            self.assertEqual(len(acks), 4)
            ended = events[-1]
            self.assertIsInstance(ended, h2.events.ConnectionTerminated)
            self.assertEqual(ended.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
            self.assertEqual(ended.additional_data, b"too_many_pings")
            self.assertTrue(client.closed_within(5))
            client.close()
        finally:
            server.stop()


class GracefulStop(unittest.TestCase):
    def test_stop_with_a_call_in_flight(self):
        server = Server(network="unix")
        try:
            self.assertTrue(os.path.exists(server.address))
            wire = Wire(server)
            self.addCleanup(wire.close)
            wire.frames(lambda f: f.kind == SETTINGS, deadline=2)
            stream = 1
            wire.send(call(stream, "/test.Echo/Deferred", b"700"))
            time.sleep(0.1)
            with channel_for(server) as channel:
                self.assertEqual(unary(channel, PLUGIN_STOP)(b"", timeout=10), b"")
            # The listener goes at once, its socket file with it.
            end = time.monotonic() + 2
            while os.path.exists(server.address) and time.monotonic() < end:
                time.sleep(0.01)
            self.assertFalse(os.path.exists(server.address))
            frames = wire.frames(deadline=10)
            goaways = [f for f in frames if f.kind == GOAWAY]
            self.assertEqual(len(goaways), 1)
            self.assertEqual(goaways[0].payload[4:8], b"\0\0\0\0", "NO_ERROR")
            # The call in flight is answered after the GOAWAY: headers, message, trailers.
            after = frames[frames.index(goaways[0]) + 1:]
            self.assertEqual(b"".join(f.payload for f in after
                                      if f.kind == DATA and f.stream == stream),
                             b"\0\0\0\0\x03700")
            decoder = hpack.Decoder()
            blocks = [decoder.decode(f.payload) for f in after
                      if f.kind == HEADERS and f.stream == stream]
            self.assertEqual(blocks[-1], [("grpc-status", "0")])
            # ...and then the server closed the connection.
            self.assertTrue(wire.closed)
            self.assertEqual(server.wait(), 0)
        finally:
            server.stop()

    def test_stop_before_serving_is_an_error(self):
        server = Server("--stop-before-serve", "1")
        try:
            self.assertEqual(server.wait(), 1)
        finally:
            server.stop()


class HandlerFailure(unittest.TestCase):
    """An exception that escapes a handler ends serving with an error, also while a graceful
    stop waits for calls in flight: nothing waits for a stop that can no longer complete."""

    def assert_serving_failed(self, server):
        status = server.proc.wait(timeout=20)  # a hang ends here, the server killed by stop()
        self.assertEqual((status, server.proc.stderr.read()), (1, "serve: error\n"))

    def test_while_serving(self):
        server = Server()
        try:
            with channel_for(server) as channel:
                with self.assertRaises(grpc.RpcError) as failed:
                    unary(channel, "/test.Echo/Throw")(b"", timeout=10)
                self.assertEqual(failed.exception.code(), grpc.StatusCode.UNAVAILABLE)
            self.assert_serving_failed(server)
        finally:
            server.stop()

    def test_while_a_graceful_stop_waits_for_the_call(self):
        server = Server(network="unix")
        try:
            wire = Wire(server)
            self.addCleanup(wire.close)
            wire.frames(lambda f: f.kind == SETTINGS, deadline=2)
            # The call's message is still to come when the stop begins.
            wire.send(frame(HEADERS, END_HEADERS, 1, request_block("/test.Echo/Throw")))
            with channel_for(server) as channel:
                self.assertEqual(unary(channel, PLUGIN_STOP)(b"", timeout=10), b"")
            self.assertTrue(any(f.kind == GOAWAY for f in wire.frames(
                lambda f: f.kind == GOAWAY, deadline=5)))
            wire.send(frame(DATA, END_STREAM, 1, grpc_message()))
            self.assertTrue(wire.ending(10)[1])
            self.assert_serving_failed(server)
        finally:
            server.stop()


class OutOfMemory(unittest.TestCase):
    """Memory that runs out in a handler ends that call alone: the connection and the server go
    on, and serving ends cleanly."""

    def test_in_a_handler(self):
        server = Server()
        try:
            with channel_for(server) as channel:
                for _ in range(3):
                    with self.assertRaises(grpc.RpcError) as failed:
                        unary(channel, "/test.Echo/NoMemory")(b"", timeout=10)
                    self.assertEqual(failed.exception.code(), grpc.StatusCode.UNKNOWN)
                    self.assertEqual(unary(channel, "/test.Echo/Echo")(b"go on", timeout=10),
                                     b"go on")
            with channel_for(server) as channel:
                self.assertEqual(unary(channel, PLUGIN_STOP)(b"", timeout=10), b"")
            self.assertEqual(server.proc.wait(timeout=20), 0)
            self.assertEqual(server.proc.stderr.read(), "serve: ok\n")
        finally:
            server.stop()


class AcceptRetry(unittest.TestCase):
    # A cap above the descriptor limit lets accepting run out of descriptors.
    def test_out_of_descriptors_is_temporary(self):
        server = Server("--nofile", "24", "--max-connections", "1000")
        try:
            socks = []
            for _ in range(40):
                socks.append(connect(server))
            time.sleep(0.5)
            for s in socks:
                s.close()
            with channel_for(server) as channel:
                self.assertEqual(unary(channel, "/test.Echo/Echo")(b"back", timeout=15), b"back")
            self.assertIsNone(server.proc.poll())
        finally:
            server.stop()

    # And while they stay open: with the descriptor table full, a failed accept closes the
    # connection silent longest, so that the next one gets its descriptor.
    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "UBSan's vptr check needs descriptors of its own and misfires without them")
    def test_out_of_descriptors_idle_connections_make_room_while_they_stay_open(self):
        server = Server("--nofile", "24", "--max-connections", "1000")
        socks = []
        try:
            for _ in range(40):
                socks.append(connect(server))
            with channel_for(server) as channel:
                self.assertEqual(unary(channel, "/test.Echo/Echo")(b"room", timeout=15), b"room")
            self.assertIsNone(server.proc.poll())
        finally:
            for s in socks:
                s.close()
            server.stop()


if __name__ == "__main__":
    SERVER = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
