"""A TCP port across a restart of the plugin, and against a second plugin that wants it."""

import unittest

import grpc
import h2.events
from google.protobuf import empty_pb2

import support
from h2_client import RawClient

E = empty_pb2.Empty


def call(address, method):
    with grpc.insecure_channel(address) as channel:
        return channel.unary_unary(support.SERVICE + method,
                                   request_serializer=E.SerializeToString,
                                   response_deserializer=E.FromString)(E(), timeout=10)


def time_wait_on_port(port):
    """Whether a TCP socket in TIME_WAIT (state 06 of /proc/net/tcp) has the local port `port`."""
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)  # the heading
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "06":
                return True
    return False


class TcpPort(unittest.TestCase):
    def test_restart_binds_the_port_while_the_stopped_plugins_connection_is_in_time_wait(self):
        port = support.free_tcp_port()
        address = f"127.0.0.1:{port}"
        with support.Plugin("tcp", address) as first:
            client = RawClient(first)
            client.events(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            self.assertEqual(call(address, "CheckHealth"), E())
            self.assertEqual(call(address, "Stop"), E())
            # The plugin closes the connection first, so the TIME_WAIT is on its side, its port.
            self.assertTrue(client.closed_within(10))
            client.close()
            self.assertEqual(first.wait(), 0)
        support.wait_until(lambda: time_wait_on_port(port), what=f"a TIME_WAIT on port {port}")
        with support.Plugin("tcp", address) as second:
            self.assertEqual(call(address, "CheckHealth"), E())
            self.assertEqual(call(address, "Stop"), E())
            self.assertEqual(second.wait(), 0)
            self.assertEqual(second.stderr(), b"")

    def test_a_second_plugin_on_a_port_one_listens_on_fails(self):
        with support.Plugin("tcp") as first:
            port = first.address.rsplit(":", 1)[1]
            for address in (first.address, f":{port}"):
                with self.subTest(address=address):
                    self.assertEqual(
                        support.run_plugin(["--network", "tcp", "--address", address]),
                        (b"", b"plugin listener failed\n", 1))
            # The first one keeps the port and serves on it.
            self.assertEqual(call(first.address, "CheckHealth"), E())


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
