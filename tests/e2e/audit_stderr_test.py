"""Audit lines against a standard error that cannot take them yet: a full pipe, blocking or not.

The pipe is filled by the test before the plugin starts, so the first audit line already finds
it full; what the test drains is the filler, then the lines.
"""

import fcntl
import os
import threading
import time
import unittest

import grpc
from google.protobuf import empty_pb2

import plugin_pb2 as pb
import support


def tool_call(tool):
    path = support.TOOL_PATH + tool
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=b"body").SerializeToString()


def set_nonblocking(fd, nonblocking):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, (flags | os.O_NONBLOCK) if nonblocking else
                (flags & ~os.O_NONBLOCK))


def full_pipe(nonblocking):
    """(read end, write end, bytes written): a pipe with no room left. O_NONBLOCK belongs to the
    open file, so the plugin, given the write end, sees it as the test leaves it."""
    read_end, write_end = os.pipe()
    set_nonblocking(write_end, True)
    filled = 0
    for chunk in (4096, 1):
        while True:
            try:
                filled += os.write(write_end, b"f" * chunk)
            except BlockingIOError:
                break
    set_nonblocking(write_end, nonblocking)
    return read_end, write_end, filled


class Client:
    def __init__(self, target):
        self.channel = grpc.insecure_channel(target)
        self.request = self.channel.unary_unary(support.SERVICE + "HandleRequest",
                                                response_deserializer=pb.HTTPResponse.FromString)
        self.health = self.channel.unary_unary(
            support.SERVICE + "CheckHealth", request_serializer=empty_pb2.Empty.SerializeToString,
            response_deserializer=empty_pb2.Empty.FromString)
        self.stop = self.channel.unary_unary(
            support.SERVICE + "Stop", request_serializer=empty_pb2.Empty.SerializeToString,
            response_deserializer=empty_pb2.Empty.FromString)

    def close(self):
        self.channel.close()


class PipePlugin:
    """A plugin whose standard error is a full pipe; `drain()` reads what has arrived."""

    def __init__(self, nonblocking):
        self.read_end, write_end, self.filled = full_pipe(nonblocking)
        try:
            self.plugin = support.Plugin(stderr=write_end)
        finally:
            os.close(write_end)  # the plugin holds the only write end now
        set_nonblocking(self.read_end, True)
        self.received = b""

    def drain(self):
        try:
            while chunk := os.read(self.read_end, 1 << 16):
                self.received += chunk
        except BlockingIOError:
            pass

    def drain_to_end(self, timeout=30):
        """Reads until the plugin's write end is closed, i.e. after it exited."""
        set_nonblocking(self.read_end, False)
        # A plugin that never exits is killed, which ends the read.
        timer = threading.Timer(timeout, self.plugin.proc.kill)
        timer.start()
        try:
            while chunk := os.read(self.read_end, 1 << 16):
                self.received += chunk
        finally:
            timer.cancel()

    def lines(self):
        """The audit lines, after the filler."""
        self.assertion(self.received[:self.filled] == b"f" * self.filled, "filler first")
        return self.received[self.filled:]

    @staticmethod
    def assertion(holds, what):
        if not holds:
            raise AssertionError(what)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.plugin.close()
        os.close(self.read_end)


class FullPipe(unittest.TestCase):
    def test_tool_call_is_answered_only_once_its_line_is_out(self):
        for nonblocking in (False,):
            with self.subTest(nonblocking=nonblocking), PipePlugin(nonblocking) as pipe:
                client = Client(pipe.plugin.target)
                pending = client.request.future(tool_call("corvel_status"), timeout=60)
                # Probes go on while the tool call waits for the pipe.
                for _ in range(5):
                    self.assertEqual(client.health(empty_pb2.Empty(), timeout=5),
                                     empty_pb2.Empty())
                time.sleep(0.3)  # time for a wrong answer to arrive
                self.assertFalse(pending.done(), "answered before its line was written")
                support.wait_until(lambda: pipe.drain() or pending.done(), timeout=30,
                                   what="the answer once the pipe is drained")
                self.assertTrue(getattr(pending.result(), "continue"))
                client.stop(empty_pb2.Empty(), timeout=10)
                self.assertEqual(pipe.plugin.wait(), 0)
                pipe.drain_to_end()
                self.assertEqual(pipe.lines(), support.AUDIT_LINE % b"corvel_status")
                client.close()


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
