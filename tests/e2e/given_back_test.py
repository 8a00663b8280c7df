"""Memory given back after large holdings: once the connections that held it leave, the C
library's free memory goes back to the system, and the large message buffers the server keeps
for the next large calls go with it. Read from outside, as RSS from /proc."""

import struct
import time
import unittest

import h2_abuse_test as abuse
import h2_bounds_test as bounds
import process_probe as probe
import support
from h2_wire import request_block

MIB = probe.MIB  # KiB per MiB, as /proc counts


class GivenBack(abuse.PluginCase):
    # 8 connections each send six messages of the largest size, all but their last byte, so that
    # their buffers are written through (about 200 MiB held in all), then leave. The server kept
    # up to 32 MiB of those buffers for the next large calls; they go back with the rest.
    def test_spare_large_buffers_go_with_the_memory_after_large_holdings(self):
        pid = self.plugin.pid
        # Sanitizers keep what is freed; the user-mode emulator keeps resident every page of a
        # heap that shrinks.
        if probe.sanitizer(pid) is not None or probe.emulated(pid):
            # Serving first: a SIGTERM that comes between the listen and the start of serving
            # ends the plugin with "plugin server failed", which the stop at the end would see.
            probe.health(self.plugin)
            self.skipTest("RSS does not show what was given back here")
        connections, messages_each = 8, 6
        head = struct.pack(">BI", 0, bounds.MESSAGE_LIMIT)
        block = request_block("HandleRequest")
        start_rss = probe.rss_kib(pid)
        peak, sent = start_rss, 0
        peers = [bounds.Peer(self.plugin) for _ in range(connections)]
        try:
            for peer in peers:
                peer.handshake()
                streams = [2 * i + 1 for i in range(messages_each)]
                peer.send(b"".join(peer.open(s, block) for s in streams))
                messages = {s: bounds.Message(head, length=len(head) + bounds.MESSAGE_LIMIT - 1,
                                              end_stream=False) for s in streams}
                more, growth = bounds.send_messages(peer, messages, self.plugin, 400 * MIB, 30,
                                                    idle=0.5, start_rss=start_rss)
                sent += more
                peak = max(peak, start_rss + growth)
            for peer in peers:
                self.assertTrue(peer.ping_acked(10), "PING not acknowledged")
            peak = max(peak, probe.rss_kib(pid))
        finally:
            for peer in peers:
                peer.close()
        time.sleep(2.0)  # the memory goes back half a second after the last large holding
        left = probe.rss_kib(pid) - start_rss
        bounds.report(f"{connections} x {messages_each} messages of 4 MiB: {sent >> 20} MiB "
                      f"sent, peak +{(peak - start_rss) // MIB} MiB; after they left "
                      f"{left / MIB:+.1f} MiB")
        self.assertGreater(peak - start_rss, 150 * MIB, "the connections held less than meant")
        self.assertLess(left, 8 * MIB, "the memory held was not given back")
        self.assert_serving(self.plugin)


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
