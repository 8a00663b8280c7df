"""The built plugin driven as the host drives it, with a real gRPC client (grpcio)."""

import concurrent.futures
import contextlib
import os
import signal
import socket
import stat
import subprocess
import tempfile
import unittest

import grpc
from google.protobuf import empty_pb2

import plugin_pb2 as pb
import support

TOOL = support.TOOL_PATH + "corvel_status"


def stub(channel, method, request_type, response_type):
    return channel.unary_unary(support.SERVICE + method,
                               request_serializer=request_type.SerializeToString,
                               response_deserializer=response_type.FromString)


class Client:
    def __init__(self, target):
        self.channel = grpc.insecure_channel(target)
        E = empty_pb2.Empty
        self.configure = stub(self.channel, "Configure", pb.PluginConfig, E)
        self.stop = stub(self.channel, "Stop", E, E)
        self.metadata = stub(self.channel, "GetMetadata", E, pb.Metadata)
        self.capabilities = stub(self.channel, "GetCapabilities", E, pb.Capabilities)
        self.health = stub(self.channel, "CheckHealth", E, E)
        self.ready = stub(self.channel, "CheckReady", E, E)
        self.request = stub(self.channel, "HandleRequest", pb.HTTPRequest, pb.HTTPResponse)
        self.response = stub(self.channel, "HandleResponse", pb.HTTPResponse, pb.HTTPResponse)
        self.raw_capabilities = self.channel.unary_unary(
            support.SERVICE + "GetCapabilities", request_serializer=E.SerializeToString,
            response_deserializer=lambda b: b)

    def close(self):
        self.channel.close()


def tool_call(tool="corvel_status", **fields):
    return pb.HTTPRequest(method="POST", path=support.TOOL_PATH + tool, **fields)


@contextlib.contextmanager
def plugin_process(args, **options):
    """The plugin started with `args` and its outputs on pipes; killed at the end if still up."""
    proc = subprocess.Popen(support.command(*args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def stop_by_sigterm(proc):
    """(stdout, stderr, status) of a plugin_process ended by SIGTERM (SIGINT for a Windows build,
    which wine hands on as Ctrl+C)."""
    proc.send_signal(signal.SIGINT if support.WINDOWS else signal.SIGTERM)
    out, err = proc.communicate(timeout=20)
    return out, err, proc.returncode


class Operations(unittest.TestCase):
    def check_all_operations(self, network):
        with support.Plugin(network) as plugin:
            client = Client(plugin.target)
            E = empty_pb2.Empty()
            meta = client.metadata(E, timeout=10)
            self.assertEqual((meta.name, meta.version, meta.description, meta.commit_hash,
                              meta.build_date),
                             ("corvel-mcpd-plugin", "v2.3.0",
                              "Metadata-only audit telemetry for corvel tool requests", "", ""))
            self.assertEqual(list(client.capabilities(E, timeout=10).flows), [pb.FLOW_REQUEST])
            self.assertEqual(client.raw_capabilities(E, timeout=10), b"\x0a\x01\x00")
            config = pb.PluginConfig(
                telemetry=pb.TelemetryConfig(otlp_endpoint="http://x", service_name="s",
                                             environment="e", sample_ratio=0.5),
                custom_config={"k": "v", "ünï": "cödé"})
            self.assertEqual(client.configure(config, timeout=10), E)
            self.assertEqual(client.health(E, timeout=10), E)
            self.assertEqual(client.ready(E, timeout=10), E)

            headers = {"Content-Type": "application/json", "X-Empty": ""}
            body = b"\x00\xff{\"arguments\":1}"
            verdict = client.request(tool_call(url=TOOL, request_uri=TOOL, headers=headers,
                                               body=body, remote_addr="10.0.0.1:5"), timeout=10)
            self.assertTrue(verdict.__getattribute__("continue"))
            self.assertEqual(verdict.status_code, 0)
            self.assertEqual(dict(verdict.headers), headers)
            self.assertEqual(verdict.body, body)
            self.assertFalse(verdict.HasField("modified_request"))

            for not_a_tool_call in [pb.HTTPRequest(method="GET", path=TOOL),
                                    pb.HTTPRequest(method="POST",
                                                   path="/api/v1/servers/other/tools/corvel_x"),
                                    pb.HTTPRequest()]:
                verdict = client.request(not_a_tool_call, timeout=10)
                self.assertTrue(getattr(verdict, "continue"))
                self.assertEqual(dict(verdict.headers), {})
                self.assertEqual(verdict.body, b"")

            answer = client.response(pb.HTTPResponse(
                status_code=404, headers={"a": "b"}, body=b"gone",
                modified_request=pb.HTTPRequest(method="POST", path=TOOL),
                **{"continue": False}), timeout=10)
            self.assertEqual((answer.status_code, dict(answer.headers), answer.body),
                             (404, {"a": "b"}, b"gone"))
            self.assertTrue(getattr(answer, "continue"))
            self.assertFalse(answer.HasField("modified_request"))

            self.assertEqual(client.stop(E, timeout=10), E)
            self.assertEqual(plugin.wait(), 0)
            client.close()
            self.assertEqual(plugin.stderr(), support.AUDIT_LINE % b"corvel_status")
            self.assertEqual(plugin.stdout(), b"")
            if network == "unix":
                self.assertFalse(os.path.exists(plugin.address))

    @support.needs_unix_sockets
    def test_all_operations_over_unix_socket(self):
        self.check_all_operations("unix")

    def test_all_operations_over_tcp(self):
        self.check_all_operations("tcp")

    def test_invalid_utf8_header_refused_but_body_echoed(self):
        with support.Plugin() as plugin:
            client = Client(plugin.target)
            raw = client.channel.unary_unary(support.SERVICE + "HandleRequest",
                                             request_serializer=lambda b: b,
                                             response_deserializer=pb.HTTPResponse.FromString)
            # headers entry: key "k", value "\xff"
            entry = b"\x0a\x01k\x12\x01\xff"
            with self.assertRaises(grpc.RpcError) as refused:
                raw(b"\x22" + bytes([len(entry)]) + entry, timeout=10)
            self.assertEqual(refused.exception.code(), grpc.StatusCode.INTERNAL)
            self.assertEqual(refused.exception.details(),
                             "grpc: error unmarshalling request: "
                             "string field contains invalid UTF-8")
            self.assertEqual(raw(b"\x2a\x01\xff", timeout=10).body, b"\xff")
            client.close()


class Audit(unittest.TestCase):
    def test_lines_hold_metadata_only_and_never_interleave(self):
        with support.Plugin() as plugin:
            clients = [Client(plugin.target) for _ in range(4)]
            calls = [tool_call("corvel_a", body=b"x" * i, headers={"n": str(i)},
                               url=f"{TOOL}?q={i}".replace("corvel_status", "corvel_a"))
                     for i in range(100)]
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(lambda ic: clients[ic[0] % 4].request(ic[1], timeout=30),
                              enumerate(calls)))
            for c in clients:
                c.close()
            lines = plugin.stderr().split(b"\n")
            self.assertEqual(lines[-1], b"")
            self.assertEqual(lines[:-1], [(support.AUDIT_LINE % b"corvel_a")[:-1]] * 100)

    @support.posix_only("the C runtime does not hand a closed stream's number to sockets")
    def test_closed_stderr_changes_no_answer(self):
        folder = tempfile.TemporaryDirectory(prefix="corvel-e2e-")
        address = os.path.join(folder.name, "plugin.sock")
        proc = subprocess.Popen([support.BINARY, "--address", address], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: os.close(2))
        try:
            support.wait_until(lambda: os.path.exists(address), what="listening")
            # The closed stream's number is held, so no socket can take it and receive the lines.
            self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/2"), "/dev/null")
            client = Client("unix:" + address)
            for _ in range(3):
                self.assertTrue(getattr(client.request(tool_call(), timeout=10), "continue"))
            self.assertIsNone(proc.poll())
            client.stop(empty_pb2.Empty(), timeout=10)
            self.assertEqual(proc.wait(timeout=20), 0)
            client.close()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            folder.cleanup()

    def test_broken_stderr_pipe_changes_no_answer(self):
        read_end, write_end = os.pipe()
        os.close(read_end)  # every write now fails with EPIPE, and SIGPIPE must not end the process
        try:
            with support.Plugin(stderr=write_end) as plugin:
                client = Client(plugin.target)
                for _ in range(3):
                    self.assertTrue(getattr(client.request(tool_call(), timeout=10), "continue"))
                self.assertIsNone(plugin.proc.poll())
                client.stop(empty_pb2.Empty(), timeout=10)
                self.assertEqual(plugin.wait(), 0)
                client.close()
        finally:
            os.close(write_end)

    def test_stalled_stderr_delays_only_tool_calls(self):
        read_end, write_end = os.pipe()
        try:
            with support.Plugin(stderr=write_end) as plugin:
                os.close(write_end)
                write_end = -1
                client = Client(plugin.target)
                # Fill the pipe so that the next audit write blocks.
                line = len(support.AUDIT_LINE % b"corvel_status")
                pending = [client.request.future(tool_call(), timeout=60)
                           for _ in range(65536 // line + 50)]
                # Probes are answered while tool calls wait for the stalled stream.
                for _ in range(5):
                    self.assertEqual(client.health(empty_pb2.Empty(), timeout=5),
                                     empty_pb2.Empty())
                self.assertFalse(all(f.done() for f in pending))
                drained = b""
                os.set_blocking(read_end, False)
                while not all(f.done() for f in pending):
                    try:
                        drained += os.read(read_end, 1 << 16)
                    except BlockingIOError:
                        pass
                for f in pending:
                    self.assertTrue(getattr(f.result(), "continue"))
                client.stop(empty_pb2.Empty(), timeout=10)
                os.set_blocking(read_end, True)
                while chunk := os.read(read_end, 1 << 16):
                    drained += chunk
                self.assertEqual(plugin.wait(), 0)
                self.assertEqual(drained, (support.AUDIT_LINE % b"corvel_status") * len(pending))
                client.close()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)


class Lifecycle(unittest.TestCase):
    def test_signals_stop_gracefully(self):
        for sig in (signal.SIGINT,) if support.WINDOWS else (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig), support.Plugin() as plugin:
                client = Client(plugin.target)
                client.health(empty_pb2.Empty(), timeout=10)
                plugin.proc.send_signal(sig)
                self.assertEqual(plugin.wait(), 0)
                self.assertFalse(os.path.exists(plugin.address))
                self.assertEqual(plugin.stderr(), b"")
                client.close()

    def test_two_stop_calls_stop_once(self):
        with support.Plugin() as plugin:
            client = Client(plugin.target)
            first = client.stop.future(empty_pb2.Empty(), timeout=10)
            second = client.stop.future(empty_pb2.Empty(), timeout=10)
            for f in (first, second):
                try:
                    self.assertEqual(f.result(), empty_pb2.Empty())
                except grpc.RpcError as e:
                    # The second may arrive after the stop began and be refused by the server.
                    self.assertEqual(e.code(), grpc.StatusCode.UNAVAILABLE)
            self.assertEqual(plugin.wait(), 0)
            client.close()

    def test_listen_failures(self):
        with support.Plugin() as plugin:
            existing = os.path.join(plugin.dir.name, "existing")
            with open(existing, "wb") as f:
                f.write(b"keep me")
            too_long = os.path.join(plugin.dir.name, "x" * 120)
            with socket.socket() as busy:
                busy.bind(("127.0.0.1", 0))
                busy.listen()
                in_use = "127.0.0.1:%d" % busy.getsockname()[1]
                for args in (["--address", existing], ["--address", too_long],
                             ["--network", "tcp", "--address", in_use],
                             ["--network", "tcp", "--address", "no-port"],
                             # An IPv6 host without brackets is not host:port.
                             ["--network", "tcp", "--address", "::1:0"]):
                    with self.subTest(args=args):
                        self.assertEqual(support.run_plugin(args),
                                         (b"", b"plugin listener failed\n", 1))
            with open(existing, "rb") as f:
                self.assertEqual(f.read(), b"keep me")

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "UBSan's vptr check needs descriptors of its own and misfires without them")
    @support.posix_only("no descriptor limit to set")
    def test_too_few_descriptors_fail_cleanly(self):
        import resource

        def run_limited(args, limit):
            return subprocess.run(
                [support.BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True,
                timeout=10,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))

        # Below 4 a dynamic loader cannot even start the program, and an emulator started
        # through binfmt (qemu-user) holds the program's file open: limits at which the program
        # does not start at all are left out.
        first = next(limit for limit in range(4, 9)
                     if run_limited(["-version"], limit).returncode == 0)
        with support.Plugin() as plugin:
            address = os.path.join(plugin.dir.name, "starved.sock")
            for limit in range(first, 9):
                with self.subTest(limit=limit):
                    done = run_limited(["--address", address], limit)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(done.stderr, [b"plugin listener failed\n",
                                                b"plugin server failed\n"])
                    self.assertFalse(os.path.exists(address))

    @support.needs_unix_sockets
    def test_socket_file_mode_is_what_the_umask_gives(self):
        # The plugin sets no permissions of its own: the file is never wider than the umask lets.
        for umask, mode in ((0o077, 0o700), (0o027, 0o750), (0o022, 0o755), (0o000, 0o777)):
            with self.subTest(umask=oct(umask)), tempfile.TemporaryDirectory() as folder:
                address = os.path.join(folder, "plugin.sock")
                with plugin_process(["--address", address],
                                    preexec_fn=lambda umask=umask: os.umask(umask)) as proc:
                    support.wait_until(lambda: os.path.exists(address) or proc.poll() is not None,
                                       what="the socket file")
                    info = os.stat(address)
                    # Serving, so that SIGTERM finds the signal interest taken.
                    client = Client("unix:" + address)
                    client.health(empty_pb2.Empty(), timeout=10, wait_for_ready=True)
                    client.close()
                    self.assertTrue(stat.S_ISSOCK(info.st_mode))
                    self.assertEqual(oct(stat.S_IMODE(info.st_mode)), oct(mode))
                    self.assertEqual(stop_by_sigterm(proc), (b"", b"", 0))

    def test_port_zero_serves(self):
        with plugin_process(["--network", "tcp", "--address", "127.0.0.1:0"]) as proc:
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=0.5)
            self.assertEqual(stop_by_sigterm(proc), (b"", b"", 0))


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
