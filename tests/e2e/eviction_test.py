"""The connection cap under attack: at the cap the connection silent longest goes, never the
host's connection at work, and room made at the cap is taken at once."""

import contextlib
import selectors
import threading
import time
import unittest

import plugin_pb2 as pb
import process_probe as probe
import support
from h2_wire import (ACK, END_HEADERS, GOAWAY, HEADERS, NO_ERROR, PING, PREFACE, Caller, Trickle,
                     Wire, answered, call, frame, held_call, ping, request_block, settings)

# Sanitizers slow the plugin down: its limits of time stretch by this much.
TIME_SCALE = {None: 1, "asan": 3, "tsan": 5}


def attacker(plugin):
    """A connection with one HEADERS frame and no message."""
    wire = Wire(plugin)
    wire.send(frame(HEADERS, END_HEADERS, 1, request_block("HandleRequest")))
    return wire


class Attack(threading.Thread):
    """`count` attacking connections, each one the server closes opened again at once, until
    stop(). `closes` counts the closes, `without_goaway` those that came without GOAWAY
    NO_ERROR first."""

    def __init__(self, plugin, count):
        super().__init__(daemon=True)
        self.plugin, self.count = plugin, count
        self.closes, self.without_goaway = 0, 0
        self._done = threading.Event()

    def run(self):
        watch = selectors.DefaultSelector()
        goaways = {}
        for _ in range(self.count):
            wire = attacker(self.plugin)
            watch.register(wire.sock, selectors.EVENT_READ, wire)
        while not self._done.is_set():
            for key, _ in watch.select(0.05):
                wire = key.data
                for f in wire.poll(0):
                    if f.kind == GOAWAY and f.error_code() == NO_ERROR:
                        goaways[wire] = True
                if not wire.closed:
                    continue
                self.closes += 1
                self.without_goaway += 0 if goaways.pop(wire, False) else 1
                watch.unregister(wire.sock)
                wire.close()
                fresh = attacker(self.plugin)
                watch.register(fresh.sock, selectors.EVENT_READ, fresh)
        for key in list(watch.get_map().values()):
            key.data.close()
        watch.close()

    def stop(self):
        self._done.set()
        self.join(10)


def handle_request(size):
    path = "/api/v1/servers/other/tools/x"
    return pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path,
                          body=b"b" * size).SerializeToString()


def acked(wire, deadline):
    """Whether `wire` got a PING ACK within `deadline` seconds."""
    end = time.monotonic() + deadline
    while time.monotonic() < end and not wire.closed:
        if any(f.kind == PING and f.flags & ACK for f in wire.poll(end - time.monotonic())):
            return True
    return False


class AtTheCap(unittest.TestCase, probe.ServingChecks):
    # As many attacking connections as the cap (64 descriptors less a reserve of 16), each with
    # a call open that never moves, opened again as soon as it is closed; the host carries a
    # probe and a 1 KiB request every 25 ms on its own connection meanwhile.
    def test_the_host_is_served_through_an_attack_of_stalled_calls(self):
        with probe.Plugin(nofile=64) as plugin, contextlib.ExitStack() as open_wires:
            host = open_wires.enter_context(Wire(plugin))
            caller = Caller(host, calls=(("CheckHealth", b""),
                                         ("HandleRequest", handle_request(1024))), every=0.025)
            caller.start()
            attack = Attack(plugin, 48)
            attack.start()
            try:
                support.wait_until(lambda: attack.closes >= 48, timeout=15,
                                   what="the attackers to be closed for each other")
                # The host, connecting again while the cap is full: its probe is answered
                # within the second that a new attacker is kept.
                waits = []
                for _ in range(3):
                    start = time.monotonic()
                    with Wire(plugin) as again:
                        again.send(call(1, "CheckHealth"))
                        self.assertEqual(answered([again], 1, 5), {again},
                                         "the host's new connection was not served")
                    waits.append(time.monotonic() - start)
                    time.sleep(0.3)
            finally:
                attack.stop()
                caller.stop()
            print(f"\n  {caller.answered} host calls, {attack.closes} attackers closed, host "
                  f"again served after {', '.join(f'{w:.2f}' for w in waits)} s", end="",
                  flush=True)
            self.assertEqual(caller.missed, [], "a call of the host's was not answered")
            self.assertFalse(caller.ended, "the host's connection was closed")
            self.assertGreater(caller.answered, 100)
            self.assertEqual(attack.without_goaway, 0, "an attacker closed without GOAWAY")
            for wait in waits:
                self.assertLess(wait, 1.0 * TIME_SCALE[probe.sanitizer(plugin.pid)])
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)

    # At the cap (32 descriptors less a reserve of 16) every connection holds a call whose
    # message keeps coming, so none may be closed; one more connection waits. As soon as one of
    # them closes, the one waiting is let in.
    def test_a_close_at_the_cap_lets_the_next_connection_in_at_once(self):
        with probe.Plugin(nofile=32) as plugin, contextlib.ExitStack() as open_wires:
            holders, lock = [], threading.Lock()

            def hold(wire):
                wire.send(PREFACE + settings() + held_call(1) + ping())
                with lock:
                    holders.append(wire)

            for _ in range(16):
                wire = open_wires.enter_context(Wire(plugin, handshake=False))
                hold(wire)
                self.assertTrue(acked(wire, 5), "not let in below the cap")
            trickle = Trickle(holders, 1, lock)
            try:
                for _ in range(3):
                    waiting = open_wires.enter_context(Wire(plugin, handshake=False))
                    hold(waiting)
                    self.assertFalse(acked(waiting, 2.5), "let in past the cap")
                    with lock:
                        gone = holders.pop(0)
                    gone.close()
                    self.assertTrue(acked(waiting, 0.25 * TIME_SCALE[probe.sanitizer(plugin.pid)]),
                                    "not let in once there was room")
            finally:
                trickle.stop()
            self.assert_serving(plugin)
            self.assert_clean_stop(plugin)


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
