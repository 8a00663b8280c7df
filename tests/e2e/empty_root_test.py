"""The Linux program as released, in an empty root file system: a chroot that holds the program,
/tmp and an /etc/hosts, and nothing else (no C library, no loader, no /dev, no /proc). The client
stays outside and reaches the plugin through the chroot's /tmp or TCP loopback.

    empty_root_test.py PROGRAM    (as root; scripts/release runs it on the archive's program)
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import grpc
from google.protobuf import empty_pb2

import plugin_pb2 as pb
import support

CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
PROGRAM = "/corvel-mcpd-plugin"


def accepts(target):
    """Whether a connection to the client's target is accepted."""
    family, address = ((socket.AF_UNIX, target[len("unix:"):]) if target.startswith("unix:")
                       else (socket.AF_INET, (target.rsplit(":", 1)[0],
                                              int(target.rsplit(":", 1)[1]))))
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(address)
            return True
        except OSError:
            return False


class EmptyRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("chroot needs root")
        cls.root = tempfile.mkdtemp(prefix="corvel-root-")
        shutil.copy2(support.BINARY, cls.root + PROGRAM)
        os.mkdir(os.path.join(cls.root, "tmp"))
        os.chmod(os.path.join(cls.root, "tmp"), 0o1777)
        os.mkdir(os.path.join(cls.root, "etc"))
        with open(os.path.join(cls.root, "etc", "hosts"), "w") as f:
            f.write("127.0.0.1\tlocalhost\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def inside(self, *args):
        return [CHROOT, self.root, PROGRAM, *args]

    def test_root_holds_nothing_else(self):
        held = sorted(os.path.relpath(os.path.join(folder, name), self.root)
                      for folder, folders, files in os.walk(self.root)
                      for name in folders + files)
        self.assertEqual(held, ["corvel-mcpd-plugin", "etc", "etc/hosts", "tmp"])

    def test_version(self):
        done = subprocess.run(self.inside("-version"), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (b"corvel-mcpd-plugin v2.3.0\n", b"", 0))

    def test_serves_health_a_tool_call_and_stop(self):
        # A port of its own for each (the connections the last one closed linger in TIME_WAIT).
        tcp = by_name = support.free_tcp_port()
        while by_name == tcp:
            by_name = support.free_tcp_port()
        cases = [
            # network, address inside the root, the client's target outside it
            ("unix", "/tmp/plugin.sock", "unix:" + self.root + "/tmp/plugin.sock"),
            ("tcp", f"127.0.0.1:{tcp}", f"127.0.0.1:{tcp}"),
            # A name, found in the root's /etc/hosts by the C library's own lookup.
            ("tcp", f"localhost:{by_name}", f"127.0.0.1:{by_name}"),
        ]
        for network, address, target in cases:
            with self.subTest(network=network, address=address):
                self.serve_once(network, address, target)

    def serve_once(self, network, address, target):
        with tempfile.TemporaryFile() as stderr:
            proc = subprocess.Popen(self.inside("--network", network, "--address", address),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=stderr)
            try:
                support.wait_until(lambda: proc.poll() is not None or accepts(target),
                                   what="the plugin to listen")
                stderr.seek(0)
                self.assertIsNone(proc.poll(), f"the plugin ended: {stderr.read()!r}")
                channel = grpc.insecure_channel(target)
                call = lambda method, request_type, response_type: channel.unary_unary(
                    support.SERVICE + method, request_serializer=request_type.SerializeToString,
                    response_deserializer=response_type.FromString)
                E = empty_pb2.Empty
                call("CheckHealth", E, E)(E(), timeout=10, wait_for_ready=True)
                answer = call("HandleRequest", pb.HTTPRequest, pb.HTTPResponse)(
                    pb.HTTPRequest(method="POST", path=support.TOOL_PATH + "corvel_status"),
                    timeout=10)
                self.assertTrue(getattr(answer, "continue"))
                call("Stop", E, E)(E(), timeout=10)
                channel.close()
                self.assertEqual(proc.wait(timeout=20), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            stderr.seek(0)
            self.assertEqual(stderr.read(), support.AUDIT_LINE % b"corvel_status")
        if network == "unix":
            self.assertFalse(os.path.exists(self.root + address))


if __name__ == "__main__":
    support.main_with_binary()
    unittest.main()
