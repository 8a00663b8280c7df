"""What an open connection sees of the plugin's lifecycle and connection policy."""

import os
import signal
import unittest

import h2.events

import support
from h2_client import RawClient


class ConnectionLifecycle(unittest.TestCase):
    def test_stop_sends_goaway_no_error_to_every_connection(self):
        with support.Plugin() as plugin:
            bystander = RawClient(plugin)
            bystander.events(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            stopper = RawClient(plugin)
            stream = stopper.call(support.SERVICE + "Stop")
            answered = stopper.events(lambda e: isinstance(e, h2.events.StreamEnded)
                                      and e.stream_id == stream)
            trailers = [e for e in answered if isinstance(e, h2.events.TrailersReceived)]
            self.assertIn((b"grpc-status", b"0"), trailers[-1].headers)
            goaways = [e for e in bystander.events(
                lambda e: isinstance(e, h2.events.ConnectionTerminated))
                if isinstance(e, h2.events.ConnectionTerminated)]
            self.assertEqual(goaways[0].error_code, 0)
            self.assertEqual(plugin.wait(), 0)
            self.assertFalse(os.path.exists(plugin.address))
            bystander.close()
            stopper.close()

    def test_interrupt_sends_goaway_no_error_then_exits_0(self):
        # On Windows, wine hands SIGINT to the program as Ctrl+C.
        with support.Plugin() as plugin:
            client = RawClient(plugin)
            client.events(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
            plugin.proc.send_signal(signal.SIGINT)
            goaways = [e for e in client.events(
                lambda e: isinstance(e, h2.events.ConnectionTerminated))
                if isinstance(e, h2.events.ConnectionTerminated)]
            self.assertEqual(goaways[0].error_code, 0)
            self.assertEqual(plugin.wait(), 0)
            self.assertEqual((plugin.stdout(), plugin.stderr()), (b"", b""))
            client.close()

    def test_ping_flood_without_calls_is_refused_on_the_fourth_ping(self):
        with support.Plugin() as plugin:
            client = RawClient(plugin)
            for i in range(4):
                client.conn.ping(b"%08d" % i)
            client.flush()
            events = client.events(lambda e: isinstance(e, h2.events.ConnectionTerminated))
            terminated = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
            self.assertEqual(terminated[0].error_code, 11)  # ENHANCE_YOUR_CALM
            self.assertEqual(terminated[0].additional_data, b"too_many_pings")
            acks = [e for e in events if isinstance(e, h2.events.PingAckReceived)]
            self.assertEqual(len(acks), 4)
            client.close()
            # The plugin itself keeps serving.
            fresh = RawClient(plugin)
            stream = fresh.call(support.SERVICE + "CheckHealth")
            done = fresh.events(lambda e: isinstance(e, h2.events.StreamEnded)
                                and e.stream_id == stream)
            self.assertTrue(any(isinstance(e, h2.events.StreamEnded) for e in done))
            fresh.close()


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
