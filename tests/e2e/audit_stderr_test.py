"""Audit lines against a standard error that cannot take them yet: a full pipe, blocking or not;
and against a regular file, which cannot promise a write that does not wait.

The pipe is filled by the test before the plugin starts, so the first audit line already finds
it full; what the test drains is the filler, then the lines.
"""

import concurrent.futures
import fcntl
import os
import re
import signal
import tempfile
import threading
import time
import unittest

import grpc
from google.protobuf import empty_pb2

import plugin_pb2 as pb
import support
from h2_wire import Wire, call


def tool_call(tool, body=b"body"):
    path = support.TOOL_PATH + tool
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=body).SerializeToString()


# A body whose call is handled off the event loop (its message passes 64 KiB).
LARGE_BODY = b"x" * (80 << 10)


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
        for nonblocking in (False, True):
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

    def test_every_answer_has_its_line_on_a_nonblocking_pipe_drained_late(self):
        # A host runtime may make the pipe it shares non-blocking: a full pipe then answers
        # EAGAIN, which means "later", never "lost".
        calls, channels = 1000, 4
        with PipePlugin(nonblocking=True) as pipe:
            clients = [Client(pipe.plugin.target) for _ in range(channels)]
            tools = [f"corvel_n{i}" for i in range(calls)]
            futures = [clients[i % channels].request.future(tool_call(tool), timeout=120)
                       for i, tool in enumerate(tools)]
            self.assertEqual(clients[0].health(empty_pb2.Empty(), timeout=5), empty_pb2.Empty())
            time.sleep(0.5)
            self.assertFalse(any(f.done() for f in futures), "answered with its line unwritten")
            with concurrent.futures.ThreadPoolExecutor(1) as drainer:
                draining = drainer.submit(pipe.drain_to_end, 120)
                for f in futures:
                    self.assertTrue(getattr(f.result(), "continue"))
                clients[0].stop(empty_pb2.Empty(), timeout=10)
                self.assertEqual(pipe.plugin.wait(), 0)
                draining.result(timeout=60)
            for client in clients:
                client.close()
            lines = pipe.lines()
            self.assertTrue(lines.endswith(b"\n"), lines[-200:])
            written = []
            for line in lines[:-1].split(b"\n"):
                match = AUDIT.fullmatch(line)
                self.assertIsNotNone(match, f"not one whole audit line: {line[:200]!r}")
                written.append(match.group(1).decode())
            self.assertEqual(sorted(written), sorted(tools))

    def test_stop_is_not_held_by_a_pipe_nobody_drains(self):
        # The tool call's client goes away while its line waits for the pipe: the plugin stops on
        # SIGTERM without waiting for a write that cannot complete.
        with PipePlugin(nonblocking=False) as pipe:
            with Wire(pipe.plugin) as wire:
                wire.send(call(1, "HandleRequest", tool_call("corvel_status")))
                answer = wire.answer(1, deadline=0.5)
                self.assertFalse(any(f.stream == 1 for f in answer), "answered before its line")
            pipe.plugin.proc.send_signal(signal.SIGTERM)
            self.assertEqual(pipe.plugin.wait(timeout=20), 0)


class RegularFile(unittest.TestCase):
    def test_every_answer_follows_its_line_in_the_file(self):
        # Truncated, as `2>file` leaves it, and opened for appending, as `2>>file` and log
        # managers do (with something already in it, which stays first). Every fifth call is
        # large enough to be handled off the loop, which writes its own line where it may. In the
        # temporary directory, and on tmpfs where there is one: a local disk's file is written
        # directly, any other through the writer's thread or the chain.
        calls, channels, sequential = 1000, 4, 20

        def body(i):
            return LARGE_BODY if i % 5 == 4 else b"body"
        places = [None] + (["/dev/shm"] if os.access("/dev/shm", os.W_OK) else [])
        for mode, place in ((mode, place) for place in places for mode in ("wb", "ab")):
            with self.subTest(mode=mode, place=place), \
                    tempfile.TemporaryDirectory(dir=place) as work:
                path = os.path.join(work, "audit.log")
                earlier = b"an earlier line\n" if mode == "ab" else b""
                with open(path, "wb") as f:
                    f.write(earlier)
                with open(path, mode) as err:
                    plugin = support.Plugin(stderr=err)
                with plugin:
                    clients = [Client(plugin.target) for _ in range(channels)]
                    tools = [f"corvel_n{i}" for i in range(calls)]
                    for i, tool in enumerate(tools[:sequential]):
                        self.assertTrue(getattr(clients[0].request(tool_call(tool, body(i)),
                                                                   timeout=30), "continue"))
                        with open(path, "rb") as f:
                            self.assertIn(b'"tool":"%s"}\n' % tool.encode(), f.read(),
                                          "answered before its line was in the file")
                    futures = [clients[i % channels].request.future(tool_call(tool, body(i)),
                                                                    timeout=120)
                               for i, tool in enumerate(tools[sequential:], sequential)]
                    for f in futures:
                        self.assertTrue(getattr(f.result(), "continue"))
                    clients[0].stop(empty_pb2.Empty(), timeout=10)
                    self.assertEqual(plugin.wait(), 0)
                    for client in clients:
                        client.close()
                with open(path, "rb") as f:
                    text = f.read()
                self.assertTrue(text.startswith(earlier) and text.endswith(b"\n"), text[-200:])
                written = []
                for line in text[len(earlier):-1].split(b"\n"):
                    match = AUDIT.fullmatch(line)
                    self.assertIsNotNone(match, f"not one whole audit line: {line[:200]!r}")
                    written.append(match.group(1).decode())
                self.assertEqual(written[:sequential], tools[:sequential])
                self.assertEqual(sorted(written), sorted(tools))


AUDIT = re.compile(rb'\{"event":"corvel\.tool\.request","version":"v2\.3\.0","method":"POST",'
                   rb'"tool":"(corvel_n\d+)"\}')


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
