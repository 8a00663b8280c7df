"""The plugin process seen from outside: memory, descriptors, health, and a start with limits."""

import os
import resource
import signal
import subprocess
import tempfile
import time

import h2.events

import support
from h2_client import RawClient

MIB = 1024  # in KiB, the unit of /proc/<pid>/status

# ASan holds freed memory in a quarantine of 256 MiB by default, which hides whether the server
# hands memory back; a small quarantine keeps RSS meaningful and still catches use after free.
_asan = os.environ.get("ASAN_OPTIONS", "")
if "quarantine_size_mb" not in _asan:
    os.environ["ASAN_OPTIONS"] = (_asan + ":" if _asan else "") + "quarantine_size_mb=16"


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def fd_targets(pid):
    """What each open descriptor of `pid` refers to; one closed meanwhile is left out."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return targets


def fd_count(pid):
    """The descriptors that come and go with connections and calls. The audit output's io_uring
    is made on the first turn that has two lines to write and then lasts as long as the process,
    so it is left out; a second one is a leak."""
    targets = fd_targets(pid)
    rings = targets.count("anon_inode:[io_uring]")
    assert rings <= 1, f"{rings} io_urings held"
    return len(targets) - rings


def quiet_fd_count(pid, settle=0.3):
    """The descriptor count once it has held still for `settle` seconds (connections that were
    just closed by their clients, such as the start-up probe, are gone by then)."""
    count, since = fd_count(pid), time.monotonic()
    while time.monotonic() - since < settle:
        time.sleep(0.05)
        now = fd_count(pid)
        if now != count:
            count, since = now, time.monotonic()
    return count


def sanitizer(pid):
    """'asan', 'tsan' or None, from the libraries mapped into the process."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "asan" if "libasan" in maps else "tsan" if "libtsan" in maps else None


def emulated(pid):
    """Whether the process runs under an emulator (qemu-user, named as the command's prefix or
    through binfmt): its RSS is then the emulator's, with its translated code, and the pages above
    a break that was lowered stay resident."""
    try:
        return "qemu" in os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return False


# How much more memory the same work takes under each sanitizer: ASan's redzones and quarantine,
# TSan's shadow memory (several times the heap).
MEMORY_SCALE = {None: 1, "asan": 4, "tsan": 8}


def raise_own_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def nofile_limits(pid):
    """The (soft, hard) RLIMIT_NOFILE of process `pid`."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise KeyError("Max open files")


class Plugin(support.Plugin):
    """support.Plugin, started with an RLIMIT_NOFILE of `nofile` when given: a number for both
    limits (the plugin raises its soft limit to the hard one, so a full table needs both), or a
    (soft, hard) pair. Neither goes above this process's hard limit."""

    def __init__(self, network="unix", nofile=None):
        def limit():
            if nofile is not None:
                own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                soft, hard = nofile if isinstance(nofile, tuple) else (nofile, nofile)
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (min(soft, own_hard), min(hard, own_hard)))

        self.dir = tempfile.TemporaryDirectory(prefix="corvel-e2e-")
        self.network = network
        self.address = (os.path.join(self.dir.name, "plugin.sock") if network == "unix"
                        else f"127.0.0.1:{support.free_tcp_port()}")
        self.stdout_path = os.path.join(self.dir.name, "stdout")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            support.command("--network", network, "--address", self.address),
            stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=self._stderr,
            preexec_fn=limit if nofile is not None else None)
        support.wait_until(self._listening, what="the plugin to listen")

    @property
    def pid(self):
        return self.proc.pid


def health(plugin, deadline=5.0):
    """Seconds a fresh connection takes to have CheckHealth answered OK; fails past `deadline`."""
    start = time.monotonic()
    client = RawClient(plugin, timeout=deadline)
    try:
        stream = client.call(support.SERVICE + "CheckHealth")
        events = client.events(lambda e: isinstance(e, h2.events.StreamEnded)
                               and e.stream_id == stream, deadline)
    finally:
        client.close()
    trailers = [e for e in events if isinstance(e, (h2.events.TrailersReceived,
                                                    h2.events.ResponseReceived))
                and e.stream_id == stream]
    if not trailers or (b"grpc-status", b"0") not in trailers[-1].headers:
        raise AssertionError(f"CheckHealth not answered OK within {deadline} s: {events!r}")
    return time.monotonic() - start


class ServingChecks:
    """TestCase mixin: after abuse the plugin still answers, and its memory comes back."""

    def assert_serving(self, plugin, deadline=5.0):
        self.assertIsNone(plugin.proc.poll(), f"plugin exited: {plugin.stderr()[-2000:]!r}")
        health(plugin, deadline)

    def assert_memory_settles(self, plugin, abuse, round_mib=None, total_mib=None):
        """Runs `abuse` twice; the second round may not grow RSS beyond the first by more than
        `round_mib`, and neither round beyond `total_mib` over the start. Sanitizers get more."""
        scale = MEMORY_SCALE[sanitizer(plugin.pid)]
        round_mib = (round_mib or 24) * scale
        total_mib = (total_mib or 96) * scale
        start = rss_kib(plugin.pid)
        rounds = []
        for _ in range(2):
            abuse()
            self.assert_serving(plugin)
            rounds.append(rss_kib(plugin.pid))
        growth = rounds[1] - rounds[0]
        self.assertLess(growth, round_mib * MIB,
                        f"RSS grew {growth // MIB} MiB from one round to the next "
                        f"(start {start // MIB} MiB, rounds {[r // MIB for r in rounds]} MiB)")
        self.assertLess(max(rounds) - start, total_mib * MIB,
                        f"RSS {max(rounds) // MIB} MiB after abuse, {start // MIB} MiB before")

    def assert_clean_stop(self, plugin):
        """SIGTERM: status 0 (a leak report under ASan would change it), no sanitizer report."""
        plugin.proc.send_signal(signal.SIGTERM)
        status = plugin.wait(60)
        err = plugin.stderr()
        for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                       b"WARNING: ThreadSanitizer"):
            self.assertNotIn(marker, err, err[-4000:].decode(errors="replace"))
        self.assertEqual(status, 0, err[-2000:].decode(errors="replace"))
        if plugin.network == "unix":
            self.assertFalse(os.path.exists(plugin.address))
