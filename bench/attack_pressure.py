"""The attacks of bench/attack_bench.py that make the host pay: each one is about what the host-like
client beside it sees (its connection kept and served, its calls answered, not refused), the
memory the process takes for it and gives back, and the loop's stalls around a release.

Each attack gets (plugin, ctx) as the others do and returns its notes; ctx["fail"](reason) adds a
reason of its own to the attack's verdict.
"""

import collections
import random
import subprocess
import sys
import threading
import time

from attack_bench import (DATA, END_HEADERS, END_STREAM, HEADERS, MAX_LIMIT_MS, MESSAGE_LIMIT,
                          MIB, PROBE_DEADLINE, SETTINGS_INITIAL_WINDOW_SIZE, Conn, DataHolder,
                          close_all,
                          describe_counts, frame, grpc_message, health_check, indexed_blocks,
                          large_map_request, now, open_conns, proc_status_kib, pump, settings)
from h2_wire import request_block

TOOL_PATH = "/api/v1/servers/corvel/tools/"
AUDIT_LINE = ('{"event":"corvel.tool.request","version":"v2.3.0","method":"POST",'
              '"tool":"%s"}')


def grpc_channel(plugin, own_connection=False):
    import grpc
    options = [("grpc.max_send_message_length", 8 * MIB),
               ("grpc.max_receive_message_length", 64 * MIB)]
    if own_connection:
        options.append(("grpc.use_local_subchannel_pool", 1))
    return grpc.insecure_channel(
        ("unix:" + plugin.address) if plugin.network == "unix" else plugin.address,
        options=options)


def rss_mib(plugin):
    kib = proc_status_kib(plugin.pid, "VmRSS")
    return None if kib is None else kib / 1024


# ---------------------------------------------------------------------------------------------


def attack_descriptor_churn(plugin, ctx, connections=224, seconds=15.0, per_round=4):
    """At the descriptor cap (a limit of 256 leaves 224 connections), every attacking connection
    has a call open (HEADERS, no message), and some are closed and reopened all the time; a host
    reconnecting meanwhile is timed to its first answer."""
    opening = frame(HEADERS, END_HEADERS, 1, request_block("HandleRequest"))

    def open_one(timeout):
        c = Conn(plugin, timeout=timeout)
        c.queue(opening)
        return c

    conns, failures = [], 0
    ctx["phase"]("filling the cap")
    end = now() + 10
    while len(conns) < connections and now() < end:
        try:
            conns.append(open_one(1.0))
        except OSError:
            failures += 1
            pump(conns, 0.05)
        if len(conns) % 32 == 0:
            pump(conns, 0.01)
    pump(conns, 2, until=lambda: all(c.handshaken() or c.closed for c in conns))
    ctx["connections"](len(conns) + 1)
    reconnects = []
    stop = threading.Event()

    def reconnecting_host():
        while not stop.wait(2.0):
            reconnects.append(health_check(plugin, PROBE_DEADLINE))

    checker = threading.Thread(target=reconnecting_host, daemon=True)
    ctx["phase"]("churn at the cap")
    checker.start()
    churned, churn_failures = 0, 0
    end = now() + seconds
    all_conns = list(conns)
    evicted = 0
    while now() < end:
        live = [c for c in conns if not c.closed]
        evicted += len(conns) - len(live)  # closed by the server since the last round
        for c in random.sample(live, min(per_round, len(live))):
            c.close_now()
            c.close()
        conns = [c for c in conns if not c.closed]
        for _ in range(connections - len(conns)):
            try:
                c = open_one(0.2)
                conns.append(c)
                all_conns.append(c)
                churned += 1
            except OSError:
                churn_failures += 1
        pump(conns, 0.05)
    stop.set()
    checker.join(PROBE_DEADLINE + 2)
    answered = [took * 1000 for took, _ in reconnects if took is not None]
    missed = [outcome for took, outcome in reconnects if took is None]
    if missed:
        ctx["fail"](f"{len(missed)} of {len(reconnects)} reconnecting hosts got no answer")
    times = (f"{min(answered):.1f}-{max(answered):.1f} ms (median "
             f"{sorted(answered)[len(answered) // 2]:.1f})" if answered else "none answered")
    notes = (f"{len(all_conns) - churned} conns at the cap ({failures} failed to connect), each "
             f"with a call open; {churned} closed and reopened over {seconds:.0f} s "
             f"({churn_failures} connects failed); a host reconnecting every 2 s: "
             f"{len(answered)}/{len(reconnects)} answered, first answer in {times}"
             + (f" ({dict(collections.Counter(missed))})" if missed else "")
             + f"; {evicted} attacking conns closed by the server")
    close_all(conns)
    return notes


def short_windows(echo):
    """4 MiB HandleRequests on one connection whose every stream's window is its answer's length
    less one byte: no answer can finish, each waits for a byte of window. With `echo` the answer
    echoes a 4 MiB body (sent from the request itself); without, it is 4 MiB of headers of 3000
    bytes each, which the answer copies."""

    def run(plugin, ctx, calls=400, seconds=12.0, after=15.0):
        pb = ctx["pb"]
        path = "/api/v1/other/short-windows"
        request = pb.HTTPRequest(method="POST", path=path, url=path, request_uri=path)
        if echo:
            request.body = b"e" * (MESSAGE_LIMIT - request.ByteSize() - 8)
        else:
            value = "v" * 3000
            entry = len(pb.HTTPRequest(headers={"h0000": value}).SerializeToString())
            room = MESSAGE_LIMIT - request.ByteSize() - 64
            request.headers.update({f"h{i:04d}": value for i in range(room // entry)})
        message = request.SerializeToString()
        # The answer's length, from one call of the same message on a connection of its own.
        channel = grpc_channel(plugin)
        try:
            answer = channel.unary_unary(
                "/mozilla.mcpd.plugins.v1.Plugin/HandleRequest")(message, timeout=20)
        finally:
            channel.close()
        answer_length = 5 + len(answer)
        payload = grpc_message(message)
        c = Conn(plugin, ours=((SETTINGS_INITIAL_WINDOW_SIZE, answer_length - 1),), decode=True)
        ctx["connections"](2)
        pump([c], 5, until=c.handshaken)
        blocks = indexed_blocks("HandleRequest", calls)
        active = {}  # stream -> offset sent
        opened = 0
        ctx["phase"]("sending")
        started = now()

        def feed():
            nonlocal opened
            while opened < calls and len(active) < 8:
                s = 2 * opened + 1
                c.windows[s] = c.initial_window
                c.queue(frame(HEADERS, END_HEADERS, s, blocks[opened]))
                active[s] = 0
                opened += 1
            for s in list(active):
                while c.out_bytes < (1 << 20):
                    if s in c.resets or s in c.ended:
                        del active[s]
                        break
                    offset = active[s]
                    room = min(c.room(s), len(payload) - offset)
                    if room <= 0:
                        break
                    piece = memoryview(payload)[offset:offset + room]
                    c.queue(c.data(s, piece, offset + room == len(payload)))
                    active[s] = offset + room
                    if active[s] == len(payload):
                        del active[s]
                        break

        pump([c], seconds, tick=feed, step=0.005,
             until=lambda: c.closed or (opened >= calls and not active))
        sent_seconds = now() - started
        sent = sum(1 for i in range(opened) if 2 * i + 1 not in active)
        pump([c], 1)
        held = rss_mib(plugin)
        ctx["phase"]("the close")
        c.close()
        time.sleep(2.0)
        ctx["phase"]("after the close")
        time.sleep(after - 2.0)
        later = rss_mib(plugin)
        ctx["rss_late"](later)
        kind = "echoing a 4 MiB body" if echo else (
            f"answering {len(request.headers)} headers of 3000 B (copied, not echoed)")
        return (f"{sent}/{calls} HandleRequests of {len(message)} B sent in {sent_seconds:.1f} s "
                f"on one conn, {kind}, every stream's window {answer_length - 1} B (its answer "
                f"less one); {len(c.ended)} answered, {describe_counts([c])}; RSS "
                f"{held if held is None else round(held)} MiB held, "
                f"{later if later is None else round(later)} MiB {after:.0f} s after the close")
    return run


def settings_walker(plugin, connections, streams, seconds, rate, burst, pipe):
    """One process's share of `settings-walks`: opens its connections with their open streams,
    says "ready", and on "go" sends SETTINGS on each at `rate` a second after a burst of `burst`,
    an attacker closed replaced at once by a fresh one that does the same; sends back its
    counts."""

    def opened(c):
        blocks = indexed_blocks("CheckHealth", streams)
        c.queue(b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, blocks[i])
                         for i in range(streams)))
        return c

    conns, failures = open_conns(plugin, connections, seconds=20.0)
    pings = {opened(c): c.ping() for c in conns}
    pump(conns, 15, until=lambda: all(pings[c] in c.pings or c.closed for c in conns))
    pipe.send("ready")
    pipe.recv()
    # Spread over the second, so that the frames come as a stream rather than in waves.
    tokens = {c: burst - i / len(conns) for i, c in enumerate(conns)}
    flip = collections.Counter()
    frames = [settings((SETTINGS_INITIAL_WINDOW_SIZE, 65535 + k)) for k in (0, 1)]
    sent, replaced, acks, connect_failures = 0, 0, 0, 0
    goaways = collections.Counter()
    last = [now()]

    def tick():
        nonlocal sent
        t = now()
        gained = (t - last[0]) * rate
        last[0] = t
        for c in conns:
            if c.closed or c.goaways:
                continue
            tokens[c] = min(97.0, tokens[c] + gained)
            n = int(tokens[c])
            if n:
                tokens[c] -= n
                out = []
                for _ in range(n):
                    out.append(frames[flip[c]])
                    flip[c] ^= 1
                c.queue(b"".join(out))
                sent += n

    end = now() + seconds
    while now() < end:
        pump(conns, min(0.05, end - now()), tick=tick, step=0.005)
        for i, c in enumerate(conns):
            if c.closed or c.goaways:
                acks += c.acks - 1
                for code, debug in c.goaways[:1]:
                    goaways[f"{code}:{debug.decode(errors='replace')}"] += 1
                c.close()
                try:
                    conns[i] = opened(Conn(plugin, timeout=1.0))
                    tokens[conns[i]] = burst
                    replaced += 1
                except OSError:
                    connect_failures += 1
    acks += sum(c.acks - 1 for c in conns if not (c.closed or c.goaways))
    close_all(conns)
    pipe.send({"failures": failures, "opened": len(conns), "sent": sent, "acks": acks,
               "replaced": replaced, "goaways": dict(goaways),
               "connect_failures": connect_failures})


def attack_settings_walks(plugin, ctx, connections=600, streams=101, seconds=20.0, rate=9.9,
                          burst=60.0, workers=4):
    """600 connections with 101 open streams each (one more than a connection may walk for free)
    send SETTINGS within their own limit (a burst of 60 of its 100, then 9.9 a second), from 4
    processes (one process cannot send that many), an attacker closed for it replaced at once by a
    fresh one that does the same: together they ask far more stream walks than the allowance all
    connections share gives (500000 a second). Meanwhile the host keeps 150 calls open on its
    connection and sends a SETTINGS frame a second."""
    import multiprocessing
    fork = multiprocessing.get_context("fork")
    ctx["phase"]("opening")
    ctx["connections"](connections)
    children = []
    for k in range(workers):
        ours, theirs = fork.Pipe()
        share = connections // workers + (1 if k < connections % workers else 0)
        proc = fork.Process(target=settings_walker,
                            args=(plugin, share, streams, seconds, rate, burst, theirs),
                            daemon=True)
        proc.start()
        children.append((proc, ours))
    try:
        for _, pipe in children:
            if not pipe.poll(40) or pipe.recv() != "ready":
                raise RuntimeError("an attacking process did not get ready in 40 s")
        ctx["phase"]("SETTINGS walks")
        started = now()
        for _, pipe in children:
            pipe.send("go")
        counts = []
        for _, pipe in children:
            if not pipe.poll(seconds + 30):
                raise RuntimeError("an attacking process did not finish")
            counts.append(pipe.recv())
        took = now() - started
    finally:
        for proc, _ in children:
            proc.join(5)
            if proc.is_alive():
                proc.kill()
                proc.join()
    total = collections.Counter()
    goaways = collections.Counter()
    for c in counts:
        goaways.update(c.pop("goaways"))
        total.update(c)
    return (f"{total['opened']}×{streams} open streams ({total['failures']} failed to connect) "
            f"from {workers} processes; {total['sent']} window SETTINGS queued in {took:.0f} s "
            f"({total['sent'] * streams / max(took, 1e-9) / 1e6:.2f} M stream walks/s), "
            f"{total['acks']} acked; {total['replaced']} attackers closed and replaced "
            f"({total['connect_failures']} connects failed); GOAWAY "
            + (", ".join(f"{k}×{v}" for k, v in sorted(goaways.items())) or "none"))


def budget_pressure(at_once):
    """Attackers hold the process past its 256 MiB (50 connections × 1000 streams announcing
    4 MiB, fed what the windows allow), while the host keeps `at_once` 1 MiB HandleRequests in
    flight."""

    def run(plugin, ctx, connections=50, streams=1000, seconds=15.0):
        conns, failures = open_conns(plugin, connections)
        ctx["connections"](len(conns))
        holder = DataHolder(conns, streams)
        ctx["phase"]("holding")
        started = now()
        pump(conns, seconds, tick=holder.fill, step=0.01)
        held = rss_mib(plugin)
        notes = (f"{len(conns)}×{streams} streams announcing 4 MiB, {holder.sent / MIB:.0f} MiB "
                 f"sent in {now() - started:.0f} s (RSS {held if held is None else round(held)} "
                 f"MiB at the end), the host's 1 MiB calls {at_once} at a time; "
                 f"{describe_counts(conns)}")
        close_all(conns)
        return notes
    return run


def attack_heavy_maps(plugin, ctx, connections=8, seconds=15.0):
    """8 connections each sending map-heavy 4 MiB HandleRequests (466017 keys of 3 bytes), one
    after another, while the host sends a 1 MiB call every 250 ms."""
    import grpc
    data, keys = large_map_request(ctx["pb"])
    ctx["connections"](connections + 1)
    results = collections.Counter()
    latencies = []
    end = now() + seconds
    lock = threading.Lock()

    def sender():
        channel = grpc_channel(plugin, own_connection=True)
        handle = channel.unary_unary("/mozilla.mcpd.plugins.v1.Plugin/HandleRequest")
        try:
            while now() < end:
                started = now()
                try:
                    handle(data, timeout=max(end - now(), 0.1) + 5)
                    outcome = "OK"
                except grpc.RpcError as e:
                    outcome = e.code().name
                with lock:
                    results[outcome] += 1
                    if outcome == "OK":
                        latencies.append(now() - started)
        finally:
            channel.close()

    ctx["phase"]("map-heavy calls")
    threads = [threading.Thread(target=sender, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    lat = (f", each {min(latencies):.2f}-{max(latencies):.2f} s" if latencies else "")
    return (f"{connections} conns × map-heavy HandleRequests of {len(data)} B ({keys} keys) one "
            f"after another for {seconds:.0f} s: "
            + ", ".join(f"{v} {k}" for k, v in sorted(results.items())) + lat)


class DenseProbe(threading.Thread):
    """CheckHealth calls one after another on a connection of its own, each sent 2 ms after the
    last answer, for a stall too short for the 25 ms probes to be sure to meet."""

    def __init__(self, plugin, gap=0.002):
        super().__init__(daemon=True)
        self.conn = Conn(plugin, decode=True)
        pump([self.conn], 5, until=self.conn.handshaken)
        self.gap = gap
        self.latencies, self.failures = [], 0
        self.stopped = threading.Event()
        self.start()

    def run(self):
        blocks = iter(indexed_blocks("CheckHealth", 1 << 20))
        stream = 1
        c = self.conn
        while not self.stopped.is_set() and not c.closed:
            started = now()
            c.queue(frame(HEADERS, END_HEADERS, stream, next(blocks)) +
                    frame(DATA, END_STREAM, stream, grpc_message()))
            answered = pump([c], PROBE_DEADLINE, step=0.001,
                            until=lambda: stream in c.ended or stream in c.resets or c.closed)
            if answered and c.ended.get(stream) == b"0":
                self.latencies.append(now() - started)
            else:
                self.failures += 1
            stream += 2
            time.sleep(self.gap)

    def finish(self):
        self.stopped.set()
        self.join(PROBE_DEADLINE + 1)
        self.conn.close()
        lat = sorted(self.latencies)
        if not lat:
            return "no answer", None, self.failures
        return (f"{len(lat)} calls, p50 {lat[len(lat) // 2] * 1000:.1f} / max {lat[-1] * 1000:.1f} "
                f"ms" + (f", {self.failures} not answered OK" if self.failures else ""),
                lat[-1] * 1000, self.failures)


def attack_give_back_stall(plugin, ctx, connections=60, streams=200, target_mib=350,
                           seconds=12.0):
    """Attackers hold about 350 MiB (streams announcing 4 MiB, fed what the windows allow until
    the RSS is there), for 2 s, then all leave at once: the probe's latency around the release."""
    conns, failures = open_conns(plugin, connections)
    ctx["connections"](len(conns) + 1)
    holder = DataHolder(conns, streams)
    ctx["phase"]("holding")
    started = now()
    reached = [False]
    last_check = [0.0]

    def until():
        t = now()
        if t - last_check[0] >= 0.05:
            last_check[0] = t
            rss = rss_mib(plugin)
            reached[0] = rss is not None and rss >= target_mib
        return reached[0]

    pump(conns, seconds, tick=holder.fill, until=until, step=0.01)
    pump(conns, 2.0)  # held a while, what was sent read
    held = rss_mib(plugin)
    took = now() - started
    dense = DenseProbe(plugin)
    time.sleep(0.5)
    ctx["phase"]("the release")
    close_all(conns)
    time.sleep(3.0)
    dense_figures, dense_max, dense_failures = dense.finish()
    if dense_max is None or dense_max > MAX_LIMIT_MS or dense_failures:
        ctx["fail"](f"back-to-back CheckHealth: {dense_figures}")
    after = rss_mib(plugin)
    if not reached[0]:
        ctx["fail"](f"the holding reached only {held if held is None else round(held)} MiB")
    return (f"{len(conns)}×{streams} streams announcing 4 MiB, {holder.sent / MIB:.0f} MiB sent "
            f"in {took:.1f} s, RSS {held if held is None else round(held)} MiB held; all conns "
            f"closed at once; RSS {after if after is None else round(after)} MiB 3 s later; "
            f"CheckHealth back to back from 0.5 s before the release to 3 s after: "
            f"{dense_figures}")


WRITER = r"""
import fcntl, os, sys, time
fd, count = int(sys.argv[1]), int(sys.argv[2])
sys.stdout.write("go\n")
sys.stdout.flush()
sys.stdin.readline()
for i in range(count):
    if i == count // 2:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_APPEND)
    os.write(fd, b'{"writer":"other","line":%05d,"pad":"................................"}\n' % i)
    if i % 8 == 7:
        time.sleep(0.002)
"""


def other_line(i):
    return ('{"writer":"other","line":%05d,"pad":"................................"}' % i)


def attack_shared_append(plugin, ctx, calls=16000, other=16000, connections=4, seconds=15.0):
    """The plugin's standard error is a file opened for appending whose open file description
    another process shares: it writes lines of its own and clears O_APPEND halfway. Meanwhile
    tool calls make the plugin write audit lines. Every line of both must be whole and present."""
    pb = ctx["pb"]
    fd = plugin.shared_stderr.fileno()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(fd), str(other)],
                              pass_fds=(fd,), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    writer.stdout.readline()
    conns, failures = open_conns(plugin, connections, decode=True)
    ctx["connections"](len(conns))
    per_conn = calls // len(conns)
    names, work = [], {}
    for n, c in enumerate(conns):
        blocks = indexed_blocks("HandleRequest", per_conn)
        items = []
        for i in range(per_conn):
            name = f"corvel_t{n * per_conn + i:06d}"
            names.append(name)
            request = pb.HTTPRequest(method="POST", path=TOOL_PATH + name, url=TOOL_PATH + name,
                                     request_uri=TOOL_PATH + name)
            items.append((blocks[i], grpc_message(request.SerializeToString())))
        work[c] = items
    sent = {c: 0 for c in conns}
    batch = max(1, per_conn // 80)  # the calls spread over about 4 s
    next_batch = [now()]
    ctx["phase"]("tool calls and the other writer")
    writer.stdin.write("go\n")
    writer.stdin.flush()
    started = now()

    def tick():
        if now() < next_batch[0]:
            return
        next_batch[0] += 0.05
        for c in conns:
            if c.closed:
                continue
            out = []
            while sent[c] < per_conn and len(out) < batch:
                block, message = work[c][sent[c]]
                if c.connection_window < len(message):
                    break
                s = 2 * sent[c] + 1
                c.windows[s] = c.initial_window
                out.append(frame(HEADERS, END_HEADERS, s, block) + c.data(s, message, True))
                sent[c] += 1
            c.queue(b"".join(out))

    pump(conns, seconds, tick=tick, step=0.01,
         until=lambda: all(c.closed or len(c.ended) + len(c.resets) >= per_conn for c in conns))
    took = now() - started
    writer.wait(20)
    ok = sum(1 for c in conns for s in c.ended.values() if s == b"0")
    with open(plugin.stderr_path, "rb") as f:
        text = f.read().decode(errors="replace")
    wanted = {AUDIT_LINE % name for name in names} | {other_line(i) for i in range(other)}
    lines = text.split("\n")
    tail = lines.pop()  # after the last newline: nothing when every line is whole
    seen = collections.Counter(lines)
    present = sum(1 for line in wanted if seen[line])
    lost = len(wanted) - present
    broken = [line for line in lines if line not in wanted] + ([tail] if tail else [])
    doubled = sum(v - 1 for line, v in seen.items() if line in wanted and v > 1)
    if lost or broken or doubled:
        ctx["fail"](f"{lost} lines lost, {len(broken)} broken, {doubled} doubled")
    example = f" (e.g. {broken[0][:80]!r})" if broken else ""
    notes = (f"{ok}/{len(names)} tool calls answered OK in {took:.1f} s on {len(conns)} conns, "
             f"{other} lines of the other writer (O_APPEND cleared after {other // 2}); of "
             f"{len(wanted)} lines {lost} lost, {len(broken)} overwritten or broken{example}, "
             f"{doubled} doubled; {describe_counts(conns)}")
    close_all(conns)
    return notes


def host(**config):
    return config


# name, attack, options: nofile (the plugin's RLIMIT_NOFILE), host (the host client's
# configuration), stderr_append (standard error opened for appending, shared), settle (seconds
# to wait for the memory to come back).
PRESSURE_ATTACKS = [
    ("descriptor-churn", attack_descriptor_churn, {"nofile": 256}),
    ("short-windows", short_windows(echo=True), {"settle": 1.0}),
    ("short-windows-copied", short_windows(echo=False), {"settle": 1.0}),
    ("settings-walks", attack_settings_walks, {"host": host(held=150, settings_every=1.0)}),
    ("budget-pressure", budget_pressure(4), {"host": host(big_at_once=4)}),
    ("budget-pressure-3", budget_pressure(3), {"host": host(big_at_once=3)}),
    ("heavy-maps", attack_heavy_maps, {"host": host(big_every=0.25)}),
    ("give-back-stall", attack_give_back_stall, {}),
    ("shared-append", attack_shared_append, {"stderr_append": True}),
]
