"""Soak: mixed operations from several clients with random disconnects, for a bounded time.

Usage: soak.py PLUGIN_BINARY [SECONDS]

Afterwards: every answered tool call left exactly one audit line and no line is split or foreign;
descriptors are back to their start level; memory does not keep growing from one round to the
next; the plugin still serves.
"""

import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402

import plugin_pb2 as pb  # noqa: E402
import process_probe  # noqa: E402  (also keeps ASan's quarantine small enough to measure)
import support  # noqa: E402
from h2_client import RawClient  # noqa: E402


def worker(target, index, stop_at, answered, lock, rng):
    n = 0
    while time.monotonic() < stop_at:
        channel = grpc.insecure_channel(target)
        request = channel.unary_unary(support.SERVICE + "HandleRequest",
                                      request_serializer=pb.HTTPRequest.SerializeToString,
                                      response_deserializer=pb.HTTPResponse.FromString)
        health = channel.unary_unary(support.SERVICE + "CheckHealth",
                                     request_serializer=empty_pb2.Empty.SerializeToString,
                                     response_deserializer=empty_pb2.Empty.FromString)
        for _ in range(rng.randint(1, 50)):
            n += 1
            tool = f"corvel_w{index}_{n}"
            kind = rng.random()
            try:
                if kind < 0.6:
                    path = support.TOOL_PATH + tool
                    verdict = request(pb.HTTPRequest(method="POST", path=path, url=path,
                                                     body=os.urandom(rng.randint(0, 4096))),
                                      timeout=30)
                    assert getattr(verdict, "continue")
                    with lock:
                        answered.add(tool)
                elif kind < 0.8:
                    request(pb.HTTPRequest(method="GET", path="/x"), timeout=30)
                else:
                    health(empty_pb2.Empty(), timeout=30)
            except grpc.RpcError as error:
                raise AssertionError(f"call failed: {error}") from error
        channel.close()


def rude_worker(plugin, stop_at, rng):
    """Opens connections, starts calls and drops the connection without waiting for answers."""
    while time.monotonic() < stop_at:
        client = RawClient(plugin)
        for _ in range(rng.randint(1, 20)):
            client.call(support.SERVICE + "HandleRequest",
                        pb.HTTPRequest(method="POST", path=support.TOOL_PATH + "corvel_rude")
                        .SerializeToString())
        client.close()


def soak_round(plugin, seconds, answered, lock, seed):
    stop_at = time.monotonic() + seconds
    threads = [threading.Thread(target=worker, args=(plugin.target, f"{seed}x{i}", stop_at,
                                                     answered, lock, random.Random(seed * 100 + i)))
               for i in range(6)]
    threads.append(threading.Thread(target=rude_worker,
                                    args=(plugin, stop_at, random.Random(seed))))
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    support.BINARY = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    answered, lock = set(), threading.Lock()
    with support.Plugin() as plugin:
        pid = plugin.proc.pid
        # The baseline is taken once serving has begun: the socket file appears before the
        # process has made all of its own descriptors.
        probe = grpc.insecure_channel(plugin.target)
        probe.unary_unary(support.SERVICE + "CheckHealth")(b"", timeout=10)
        probe.close()
        fds_at_start = process_probe.fd_count(pid)
        soak_round(plugin, seconds / 2, answered, lock, 1)
        rss_after_first = process_probe.rss_kib(pid)
        soak_round(plugin, seconds / 2, answered, lock, 2)
        try:
            support.wait_until(lambda: process_probe.fd_count(pid) <= fds_at_start, timeout=30,
                               what="descriptors back to their start level")
        except AssertionError:
            held = sorted(process_probe.fd_targets(pid))
            print(f"descriptors: {fds_at_start} at start, now {held}", file=sys.stderr)
            raise
        rss_after_second = process_probe.rss_kib(pid)
        memory_scale = process_probe.MEMORY_SCALE[process_probe.sanitizer(pid)]

        client = grpc.insecure_channel(plugin.target)
        client.unary_unary(support.SERVICE + "CheckHealth")(b"", timeout=10)
        client.unary_unary(support.SERVICE + "Stop")(b"", timeout=10)
        client.close()
        assert plugin.wait(timeout=60) == 0, "graceful stop"

        lines = plugin.stderr().split(b"\n")
        assert lines[-1] == b"", "the last line is complete"
        tools = []
        for line in lines[:-1]:
            prefix = support.AUDIT_LINE.split(b"%s")[0]
            assert line.startswith(prefix) and line.endswith(b'"}'), f"malformed line {line!r}"
            tools.append(line[len(prefix):-2].decode())
        named = [t for t in tools if t != "corvel_rude"]
        assert len(named) == len(set(named)), "a tool call was recorded twice"
        missing = answered - set(named)
        assert not missing, f"{len(missing)} answered tool calls have no line"
        assert set(named) <= answered, "a line names a call that was never answered"
        # Allocator caches make the first round's peak stick; a leak keeps growing after it.
        growth_kib = rss_after_second - rss_after_first
        assert growth_kib < 16 * 1024 * memory_scale, \
            f"memory grew by {growth_kib} KiB in the second round"
        print(f"soak: {len(answered)} answered tool calls, {len(tools)} lines, "
              f"rss {rss_after_first} -> {rss_after_second} KiB, fds {fds_at_start}")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
