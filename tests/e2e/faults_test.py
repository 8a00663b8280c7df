"""Faults around the built plugin: a full descriptor table, clients that vanish in the middle of
a call, and SIGTERM while several clients hammer it with tool calls."""

import contextlib
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest

import grpc

import plugin_pb2 as pb
import process_probe as probe
import support
from h2_wire import (ACK, DATA, END_HEADERS, END_STREAM, HEADERS, PING, PREFACE, Caller, Trickle,
                     Wire, answered, call, frame, held_call, ping, request_block, settings)


def tool_call(tool, body=b""):
    path = support.TOOL_PATH + tool
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=body).SerializeToString()


def acked(wires, deadline):
    """The wires that got a PING ACK within `deadline` seconds, all watched at once."""
    done, end = set(), time.monotonic() + deadline
    while len(done) < len(wires) and time.monotonic() < end:
        for wire in wires:
            if wire not in done and any(f.kind == PING and f.flags & ACK for f in wire.poll(0.01)):
                done.add(wire)
    return done


class DescriptorTable(unittest.TestCase, probe.ServingChecks):
    # Connections that each hold a call open, more than the cap below the descriptor limit
    # (32 less a reserve of 16): accepting pauses at the cap and resumes as they close.
    def test_accepting_pauses_at_the_cap_while_every_connection_holds_a_call(self):
        with probe.Plugin(nofile=32) as plugin, contextlib.ExitStack() as wires_open:
            start_fds = probe.quiet_fd_count(plugin.pid)
            # Each sends its call with its preface, so that none is idle once read (one accepted
            # before its bytes came may still be closed for a later one: those are left out).
            # The call's message keeps coming, a byte at a time: a connection silent for a
            # second may be closed for another, whatever calls it holds open.
            wires = []
            for _ in range(48):
                wire = wires_open.enter_context(Wire(plugin, handshake=False))
                wire.send(PREFACE + settings() + held_call(1) + ping())
                wires.append(wire)
            trickle = Trickle(wires, 1)
            time.sleep(0.5)
            # The connections accepted acknowledge their PING; the call keeps each one busy.
            served = acked(wires, 2)
            self.assertIsNone(plugin.proc.poll(), plugin.stderr())
            # Accepting stopped at the cap; the rest wait in the backlog.
            self.assertTrue(0 < len(served) < len(wires), len(served))
            self.assertEqual(len(served), 16, "not the cap")
            self.assertEqual(probe.fd_count(plugin.pid), start_fds + 16)
            # Not the ones closed while idle before their call came, to make room at the cap
            # (read to their end while no call can end, so that no answer is read here).
            for wire in wires:
                if wire not in served:
                    wire.frames(deadline=0.02)
            waiting = [w for w in wires if w not in served and not w.closed]
            trickle.stop()
            for wire in wires:
                wire.send(frame(DATA, END_STREAM, 1))
            for wire in served:
                wire.close()
            # Descriptors are free again: accepting resumes within the longest pause (1 s).
            late = answered(waiting[:len(served) - 4], 1, 5)
            self.assertEqual(len(late), len(served) - 4)
            for wire in waiting:
                wire.close()
            support.wait_until(lambda: probe.fd_count(plugin.pid) <= start_fds, timeout=10,
                               what="descriptors back to their start")
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)


    # A local process that opens connections and leaves them idle cannot take every descriptor:
    # at the cap the idle connection silent longest gets GOAWAY and is closed, and the host's
    # new connection is served.
    def test_idle_connections_make_room_for_the_host(self):
        with probe.Plugin(nofile=64) as plugin, contextlib.ExitStack() as wires_open:
            # The host's own connection, older than all of them, carries a call every 100 ms:
            # it is kept.
            host = wires_open.enter_context(Wire(plugin))
            caller = Caller(host, every=0.1)
            caller.start()
            support.wait_until(lambda: caller.answered > 0, timeout=5, what="the host's call")
            wires = [wires_open.enter_context(Wire(plugin)) for _ in range(200)]
            for wire in wires[-8:]:
                wire.sock.settimeout(5)
            latency = probe.health(plugin, 5)
            self.assertLessEqual(probe.fd_count(plugin.pid), 64)
            closed = [w for w in wires[:40] if w.ending(2)[1]]
            print(f"\n  200 idle connections at a limit of 64: probe {latency:.3f} s, "
                  f"{len(closed)} of the first 40 closed", end="", flush=True)
            self.assertEqual(len(closed), 40, "the oldest idle connections were not closed")
            caller.stop()
            self.assertEqual(caller.missed, [])
            host.send(call(caller.stream, "CheckHealth"))
            self.assertEqual(answered([host], caller.stream, 5), {host},
                             "the host's connection was closed")
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)

    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = 64, 1024
        if probe.raise_own_nofile(hard + 64) < hard + 64:
            self.skipTest("this process may not hold that many descriptors")
        with probe.Plugin(nofile=(soft, hard)) as plugin, contextlib.ExitStack() as wires_open:
            self.assertEqual(probe.nofile_limits(plugin.pid), (hard, hard))
            # Far more idle connections than the soft limit it started with: all accepted, and
            # a probe on one more is still answered at once.
            wires = [wires_open.enter_context(Wire(plugin)) for _ in range(4 * soft)]
            support.wait_until(lambda: probe.fd_count(plugin.pid) > len(wires), timeout=10,
                               what="every idle connection accepted")
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)


class ClientGoneMidCall(unittest.TestCase, probe.ServingChecks):
    """Each way of leaving, 40 times a round: no descriptor, memory or call is left behind."""

    def leave(self, plugin, how):
        wire = Wire(plugin)
        tool = support.TOOL_PATH + "corvel_gone"
        message = pb.HTTPRequest(method="POST", path=tool).SerializeToString()
        handle = request_block("HandleRequest")
        if how == "message cut short":
            wire.send(frame(HEADERS, END_HEADERS, 1, handle) +
                      frame(DATA, 0, 1, struct.pack(">BI", 0, 1000) + b"x" * 10))
        elif how == "END_STREAM never sent":
            wire.send(call(1, "HandleRequest", message, end_stream=False))
        elif how == "answer never read":
            wire.send(call(1, "HandleRequest", message))
        elif how == "large answer never read":
            big = pb.HTTPRequest(method="POST", path=tool, body=b"b" * 900000).SerializeToString()
            out = frame(HEADERS, END_HEADERS, 1, handle)
            data = struct.pack(">BI", 0, len(big)) + big
            for i in range(0, len(data), 16384):
                last = i + 16384 >= len(data)
                out += frame(DATA, END_STREAM if last else 0, 1, data[i:i + 16384])
            wire.send(out)
            time.sleep(0.005)  # let the server start writing into a socket about to go
        elif how == "half-closed, then gone":
            wire.send(call(1, "HandleRequest", message))
            wire.sock.shutdown(socket.SHUT_WR)
        wire.close()

    def test_client_gone_mid_call(self):
        ways = ["message cut short", "END_STREAM never sent", "answer never read",
                "large answer never read", "half-closed, then gone"]
        for network in ("unix", "tcp"):
            with self.subTest(network), probe.Plugin(network) as plugin:
                start_fds = probe.quiet_fd_count(plugin.pid)

                def abuse():
                    for how in ways:
                        for _ in range(40):
                            self.leave(plugin, how)
                    support.wait_until(lambda: probe.fd_count(plugin.pid) <= start_fds,
                                       timeout=10, what="descriptors back to their start")

                self.assert_memory_settles(plugin, abuse)
                self.assert_clean_stop(plugin)


AUDIT = re.compile(rb'\{"event":"corvel\.tool\.request","version":"v2\.3\.0","method":"POST",'
                   rb'"tool":"(corvel_t\d+_\d+)"\}')


class SigtermUnderLoad(unittest.TestCase, probe.ServingChecks):
    threads = 6
    in_flight = 8  # calls each thread keeps open at once

    def test_sigterm_while_clients_hammer_tool_calls(self):
        with probe.Plugin() as plugin:
            sent, ok, lock = set(), set(), threading.Lock()
            signalled = threading.Event()

            def hammer(index):
                channel = grpc.insecure_channel(plugin.target)
                handle = channel.unary_unary(support.SERVICE + "HandleRequest",
                                             response_deserializer=pb.HTTPResponse.FromString)
                n = 0
                try:
                    while n < 100000:
                        batch = []
                        for _ in range(self.in_flight):
                            n += 1
                            tool = f"corvel_t{index}_{n}"
                            with lock:
                                sent.add(tool)
                            batch.append((tool, handle.future(tool_call(tool, b"x" * (n % 300)),
                                                              timeout=30)))
                        failed = False
                        for tool, future in batch:
                            try:
                                if getattr(future.result(), "continue"):
                                    with lock:
                                        ok.add(tool)
                            except grpc.RpcError:
                                failed = True
                        if failed and signalled.is_set():
                            return
                        if failed:
                            raise AssertionError("a call failed before the stop")
                finally:
                    channel.close()

            errors = []

            def run(index):
                try:
                    hammer(index)
                except BaseException as e:  # reported by the main thread
                    errors.append(e)

            workers = [threading.Thread(target=run, args=(i,)) for i in range(self.threads)]
            for worker in workers:
                worker.start()
            support.wait_until(lambda: len(ok) >= 300, timeout=60, what="the load to build up")
            signalled.set()
            plugin.proc.send_signal(signal.SIGTERM)
            status = plugin.wait(60)
            for worker in workers:
                worker.join(60)
            self.assertEqual(errors, [])
            self.assertEqual(status, 0, plugin.stderr()[-2000:])
            self.assertFalse(os.path.exists(plugin.address))

            err = plugin.stderr()
            self.assertTrue(err.endswith(b"\n"), err[-200:])
            lines = err[:-1].split(b"\n")
            audited = []
            for line in lines:
                match = AUDIT.fullmatch(line)
                self.assertIsNotNone(match, f"not one whole audit line: {line[:200]!r}")
                audited.append(match.group(1).decode())
            self.assertEqual(len(audited), len(set(audited)), "a tool call audited twice")
            self.assertEqual(ok - set(audited), set(), "answered OK without an audit line")
            self.assertEqual(set(audited) - sent, set())
            self.assertGreater(len(ok), 300)


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
