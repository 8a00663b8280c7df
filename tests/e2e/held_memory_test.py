"""Memory held for a client that does not take its answers: echoed HandleRequest calls of 4 MB
whose answers its windows never let out whole (no window at all, one byte short of each answer,
or a trickle). Each answer counts the memory it keeps, so the connection soon gets no more window
and is refused new streams; since its client takes none of them whole it is then closed, and the
memory goes back. Peak RSS stays within the README's bound for the process (256 MiB + 5.5 MiB per
connection + 40 MiB), a probe on another connection is answered throughout, and the longest the
probe waited (the loop held up by the close, say) is reported. And while others hold the process
past its limit, a host within its share completes its large calls."""

import threading
import time
import unittest

import grpc

import h2_abuse_test as abuse
import h2_bounds_test as bounds
import plugin_pb2 as pb
import process_probe as probe
import support
from h2_wire import DATA, ENHANCE_YOUR_CALM, REFUSED_STREAM, request_block, settings, window_update

MIB = probe.MIB
SETTINGS_INITIAL_WINDOW_SIZE = 4
BODY = 4000000
CALLS = 100  # 400 MB of answers: past the process's bound, 25 times what a connection may hold
TAKE_TIMEOUT = 5.0  # the plugin's heldAnswersTimeout


def bound_kib(connections):
    return int((256 + 5.5 * connections + 40) * MIB)


def echo_request(i):
    path = f"/api/v1/other/held/{i}"
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=bytes([i % 251]) * BODY).SerializeToString()


class Prober(threading.Thread):
    """CheckHealth on fresh connections, one after another, until stopped: the longest wait."""

    def __init__(self, plugin, deadline):
        super().__init__(daemon=True)
        self.plugin, self.deadline = plugin, deadline
        self.longest, self.calls, self.error = 0.0, 0, None
        self.stopping = threading.Event()
        self.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                self.longest = max(self.longest, probe.health(self.plugin, self.deadline))
                self.calls += 1
                time.sleep(0.02)
        except BaseException as e:  # reported by the test's thread
            self.error = e

    def result(self):
        self.stopping.set()
        self.join(self.deadline + 30)
        if self.is_alive() or self.error is not None:
            raise AssertionError(f"probe on another connection: {self.error or 'no answer'}")
        return self.longest


class CountingPeer(bounds.Peer):
    """A Peer that counts the DATA bytes each stream received."""

    def __init__(self, *args, **kwargs):
        self.data_in = {}
        super().__init__(*args, **kwargs)

    def take(self, frames):
        for f in frames:
            if f.kind == DATA:
                self.data_in[f.stream] = self.data_in.get(f.stream, 0) + len(f.payload)
        return super().take(frames)


class HeldAnswers(abuse.PluginCase):

    def answer_length(self, peer):
        """The DATA bytes of one echoed answer, learnt on stream 1 with room for all of it."""
        peer.send(window_update(0, (1 << 31) - 1 - 65535))
        block = request_block("HandleRequest")
        peer.send(peer.open(1, block))
        message = bounds.Message(bounds.grpc_message(echo_request(0)))
        bounds.send_messages(peer, {1: message}, self.plugin, bound_kib(2), 30)
        peer.until(lambda: 1 in peer.ended, 30)
        self.assertIn(1, peer.ended, "the first answer did not come whole")
        return peer.data_in[1]

    def hold(self, window_of, trickle=0):
        """Echoed calls, one after another, on a connection whose streams' windows are
        `window_of(answer length)`; with `trickle`, that many bytes more to every stream whose
        answer is under way, every 0.2 s."""
        memory, timing = bounds.scales(self.plugin)
        pid = self.plugin.pid
        start = probe.rss_kib(pid)
        bound = bound_kib(2) * memory
        prober = Prober(self.plugin, 5 * timing)
        peak, calls, sent = start, 0, 0
        with CountingPeer(self.plugin, initial_window=1 << 30) as peer:
            peer.handshake()
            length = self.answer_length(peer)
            peer.send(settings((SETTINGS_INITIAL_WINDOW_SIZE, window_of(length))))
            block = request_block("HandleRequest")
            last_trickle = time.monotonic()
            end = time.monotonic() + 60 * timing
            stopped = "all sent"
            for i in range(1, CALLS + 1):
                stream = 2 * i + 1
                peer.send(peer.open(stream, block))
                message = bounds.Message(bounds.grpc_message(echo_request(i)))
                more, growth = bounds.send_messages(peer, {stream: message}, self.plugin,
                                                    bound - start, 10 * timing,
                                                    start_rss=start)
                sent += more
                peak = max(peak, start + growth)
                if trickle and time.monotonic() - last_trickle > 0.2:
                    peer.send(b"".join(window_update(s, trickle) for s in peer.answering
                                       if s not in peer.ended))
                    last_trickle = time.monotonic()
                why = ("refused" if stream in peer.resets else
                       "closed" if peer.closed or peer.goaways else
                       "no more window" if message.left() else
                       "its deadline" if time.monotonic() > end else None)
                if why:
                    stopped = why
                    break
                calls += 1
            refused = sum(1 for code in peer.resets.values() if code == REFUSED_STREAM)
            # Not one answer is taken whole: the connection is closed.
            closing = time.monotonic()
            while (not peer.goaways and not peer.closed
                   and time.monotonic() - closing < (TAKE_TIMEOUT + 10) * timing):
                peer.pump(0.1)
                peak = max(peak, probe.rss_kib(pid))
            waited = time.monotonic() - closing
            goaways = [(f.error_code(), f.payload[8:]) for f in peer.goaways]
        peak = max(peak, probe.proc_status(pid, "VmHWM"))
        time.sleep(1.0)  # the memory goes back half a second after the last large holding
        left = probe.rss_kib(pid) - start
        longest = prober.result()
        bounds.report(f"{calls} echoed calls of 4 MB held ({stopped}), {sent >> 20} MiB sent, "
                      f"{refused} streams refused, closed {waited:.1f} s later ({goaways}); "
                      f"peak RSS {peak // MIB} MiB (+{(peak - start) // MIB}), "
                      f"+{left // MIB} MiB after it left; the probe waited {longest * 1000:.0f} ms at most over "
                      f"{prober.calls} calls")
        self.assertLess(peak, bound, f"peak RSS {peak // MIB} MiB")
        self.assertGreaterEqual(calls, 2, "the connection was refused before it held anything")
        self.assertEqual(goaways, [(ENHANCE_YOUR_CALM, b"answers_not_taken")])
        if probe.sanitizer(pid) is None and not probe.emulated(pid):
            self.assertLess(left, 32 * MIB, "memory was not given back")

    def test_no_window(self):
        self.hold(lambda length: 0)

    def test_one_byte_short_of_each_answer(self):
        self.hold(lambda length: length - 1)

    def test_a_trickle(self):
        self.hold(lambda length: 1024, trickle=1024)



class ProgressUnderPressure(abuse.PluginCase):
    """While other connections hold the process past its limit, a host that keeps within its share
    completes its large calls: each message takes the room it announces and no more, so four of
    1 MiB fit the share, and the stream nearest completion keeps its window."""

    def test_four_calls_of_1_mib_at_a_time_complete(self):
        _, timing = bounds.scales(self.plugin)
        # Streams opened and left waiting for their messages, 1 KiB each against the budget:
        # 28 connections of 9800 hold it past its 256 MiB for as long as they stay, each one over
        # its share and so refused what more it opens.
        attackers, streams = 28, 9800
        block = request_block("HandleRequest")
        peers = [bounds.Peer(self.plugin) for _ in range(attackers)]
        channel = grpc.insecure_channel(self.plugin.target)
        self.addCleanup(channel.close)
        handle = channel.unary_unary(support.SERVICE + "HandleRequest",
                                     response_deserializer=pb.HTTPResponse.FromString)
        try:
            for peer in peers:
                peer.handshake()
                for first in range(0, streams, 1000):
                    peer.send(b"".join(peer.open(2 * i + 1, block)
                                       for i in range(first, min(first + 1000, streams))))
                    peer.pump(0)
            for peer in peers:
                self.assertTrue(peer.ping_acked(30 * timing), "PING not acknowledged")
            refused = sum(1 for peer in peers for code in peer.resets.values()
                          if code == REFUSED_STREAM)
            self.assertGreater(refused, 0, "the attackers never took the process past its limit")
            started, answered = time.monotonic(), 0
            for round_ in range(3):
                futures = []
                for i in range(4):
                    path = f"/api/v1/other/host/{round_}/{i}"
                    request = pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                                             body=bytes([i]) * (1 << 20)).SerializeToString()
                    futures.append(handle.future(request, timeout=20 * timing))
                for i, future in enumerate(futures):
                    try:
                        self.assertEqual(future.result().body, bytes([i]) * (1 << 20))
                    except grpc.RpcError as e:
                        self.fail(f"round {round_}, call {i}: {e.code()} {e.details()}; "
                                  f"{answered} answered")
                    answered += 1
            took = time.monotonic() - started
        finally:
            for peer in peers:
                peer.close()
        bounds.report(f"12 host calls of 1 MiB, four at a time, answered in {took * 1000:.0f} ms "
                      f"while {attackers} x {streams} open streams held the process past its "
                      f"limit ({refused} of theirs refused)")


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
