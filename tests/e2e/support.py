"""Starting the built plugin as the host does, and talking to it with a real gRPC client."""

import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.environ.get("CORVEL_PLUGIN_BINARY", "")
# What runs the binary when it cannot run by itself: wine for a Windows build.
COMMAND_PREFIX = shlex.split(os.environ.get("CORVEL_PLUGIN_COMMAND_PREFIX", ""))
# A Windows build has no SIGTERM and no POSIX descriptors; SIGINT reaches it as Ctrl+C.
WINDOWS = bool(os.environ.get("CORVEL_PLUGIN_WINDOWS"))
# Why the binary cannot use Unix-domain sockets here, if it cannot; the tests then use TCP.
NO_UNIX_SOCKETS = os.environ.get("CORVEL_PLUGIN_NO_UNIX_SOCKETS", "")
DEFAULT_NETWORK = "tcp" if NO_UNIX_SOCKETS else "unix"
SERVICE = "/mozilla.mcpd.plugins.v1.Plugin/"
AUDIT_LINE = (b'{"event":"corvel.tool.request","version":"v2.3.0","method":"POST",'
              b'"tool":"%s"}\n')
TOOL_PATH = "/api/v1/servers/corvel/tools/"


def command(*args):
    """The command line that starts the plugin with `args`."""
    return [*COMMAND_PREFIX, BINARY, *args]


def needs_unix_sockets(test):
    return unittest.skipIf(NO_UNIX_SOCKETS, NO_UNIX_SOCKETS)(test)


def posix_only(reason):
    return unittest.skipIf(WINDOWS, "a Windows build: " + reason)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


class Plugin:
    """One plugin process; stdout and stderr go to files so that nothing blocks on a pipe."""

    def __init__(self, network=None, address=None, stderr=None, extra_args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="corvel-e2e-")
        network = network or DEFAULT_NETWORK
        self.network = network
        if address is None:
            address = (os.path.join(self.dir.name, "plugin.sock") if network == "unix"
                       else f"127.0.0.1:{free_tcp_port()}")
        self.address = address
        self.stdout_path = os.path.join(self.dir.name, "stdout")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = stderr if stderr is not None else open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            command("--network", network, "--address", address, *extra_args),
            stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=self._stderr)
        wait_until(self._listening, what="the plugin to listen")

    @property
    def target(self):
        return ("unix:" + self.address) if self.network == "unix" else self.address

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"plugin exited early with {self.proc.returncode}: "
                                 f"{self.stderr()!r}")
        # The socket file appears at bind, a moment before the socket listens: only a connection
        # that is accepted tells.
        try:
            if self.network == "unix":
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(1)
                    s.connect(self.address)
            else:
                host, port = self.address.rsplit(":", 1)
                socket.create_connection((host, int(port)), timeout=1).close()
            return True
        except OSError:
            return False

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._stdout.close()
        if hasattr(self._stderr, "close"):
            self._stderr.close()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_plugin(args, timeout=10):
    """Runs the plugin to its end; returns (stdout, stderr, status)."""
    done = subprocess.run(command(*args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return done.stdout, done.stderr, done.returncode


def main_with_binary():
    """unittest entry: the first argument is the plugin binary."""
    global BINARY
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    os.environ["CORVEL_PLUGIN_BINARY"] = BINARY
