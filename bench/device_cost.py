#!/usr/bin/python3
"""Instructions per call of plugin builds, counted by callgrind: deterministic, so that builds a
few per cent apart can be told apart on a loaded machine.

Each build runs under `valgrind --tool=callgrind` on a Unix socket in a directory of its own,
audit lines to /dev/null (with --audit file to a regular file there, or with --audit append to one
opened for appending, which must then hold one line per tool call and nothing else; valgrind's own messages go to a log file beside it), and h2load
(-c 1 -t 1) drives one workload: N calls in one run, 2N in another, on fresh processes.
(I(2N) - I(N)) / N is what one call costs, with start-up, the connection's handshake and shutdown
taken out. The workloads are those of bench/e2e_bench.py (CheckHealth, a HandleRequest that is
not a tool call, a tool call), each at -m 1 and -m 32. Readiness is read from /proc/net/unix, so that no probe connection is counted.

The first build named is the reference: for every other one the table gives, per workload, how
many instructions a call costs more than in the reference, as a share of its own call; that is
what the reference's difference saves. Needs valgrind, h2load (nghttp2-client), protoc,
python3-protobuf and python3-grpcio (each build's answers are checked once, outside valgrind).

  /usr/bin/python3 bench/device_cost.py main=build/bench/cmd/corvel-mcpd-plugin/corvel-mcpd-plugin \
      no-pool=/tmp/no-pool/corvel-mcpd-plugin [-n 2000] [--streams 1,32] [--repeat 1] [--jobs 2] \
      [--audit null|file|append]

A build is any program that serves the Plugin service with the plugin's command line, such as the
floor of the end-to-end benchmark: floor=build/bench/bench/floor_server.
"""

import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import e2e_bench  # noqa: E402  (the workloads and the schema's Python classes)

LISTENING = 0x00010000  # __SO_ACCEPTCON in the Flags column of /proc/net/unix


def listening(path):
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == path and int(fields[3], 16) & LISTENING:
                return True
    return False


def start(argv, path, deadline=60, stderr=subprocess.DEVNULL):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=stderr)
    end = time.monotonic() + deadline
    while not listening(path):
        if proc.poll() is not None or time.monotonic() > end:
            stop(proc)
            raise SystemExit(f"{argv[-5]} does not listen on {path}")
        time.sleep(0.05)
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def h2load(path, method, body, calls, streams):
    argv = ["h2load", "-n", str(calls), "-c", "1", "-t", "1", "-m", str(streams),
            "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body,
            "-B", f"unix:{path}", f"http://localhost{e2e_bench.SERVICE}{method}"]
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=600).stdout
    if f"{calls} succeeded, 0 failed, 0 errored" not in out:
        raise SystemExit(f"h2load: not every call succeeded:\n{out}")


def instructions(binary, method, body, calls, streams, work, audit):
    """Instructions the whole process executed (every thread) serving `calls` calls. With
    `audit` "file" its standard error is a regular file, which must end up holding one audit line
    per call of a tool call workload and nothing otherwise."""
    run_dir = tempfile.mkdtemp(dir=work)
    path = os.path.join(run_dir, "plugin.sock")
    out = os.path.join(run_dir, "callgrind.out")
    valgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    audit_path = os.path.join(run_dir, "audit.log")
    to_file = audit in ("file", "append")
    with open(audit_path if to_file else os.devnull, "ab" if audit == "append" else "wb") as err:
        if to_file:
            valgrind.append(f"--log-file={os.path.join(run_dir, 'valgrind.log')}")
        proc = start(valgrind + [binary, "--network", "unix", "--address", path], path,
                     stderr=err)
        try:
            h2load(path, method, body, calls, streams)
        finally:
            status = stop(proc)
    if status != 0:
        raise SystemExit(f"{binary} ended with status {status}")
    if to_file:
        with open(audit_path, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        expected = calls if body.endswith("-tool.bin") else 0
        if len(lines) != expected or any(not line.startswith(b'{"event":') or
                                         not line.endswith(b"}\n") for line in lines):
            raise SystemExit(f"{binary}: {len(lines)} lines on standard error for {calls} calls "
                             f"({method}, {os.path.basename(body)}), want {expected} audit lines")
    with open(out) as f:
        for line in f:
            if line.startswith("totals:"):
                total = int(line.split()[1])
                shutil.rmtree(run_dir)
                return total
    raise SystemExit(f"no totals in {out}")


def verify(binary, cases, pb, work):
    """The build answers every workload as the benchmark expects (run natively, once)."""
    import grpc
    run_dir = tempfile.mkdtemp(dir=work)
    path = os.path.join(run_dir, "plugin.sock")
    proc = start([binary, "--network", "unix", "--address", path], path)
    try:
        with grpc.insecure_channel(f"unix:{path}") as channel:
            for name, method, message in ((c.name, c.method, c.message) for c in cases):
                raw = channel.unary_unary(e2e_bench.SERVICE + method)(message, timeout=10)
                if method == "HandleRequest":
                    request = pb.HTTPRequest.FromString(message)
                    expected = pb.HTTPResponse(status_code=0, headers=request.headers,
                                               body=request.body, **{"continue": True})
                    if pb.HTTPResponse.FromString(raw) != expected:
                        raise SystemExit(f"{binary} answers {name} differently")
                elif raw != b"":
                    raise SystemExit(f"{binary}: {name} answered a non-empty message")
    finally:
        stop(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", metavar="NAME=PLUGIN",
                        help="plugin binaries; the first is the reference")
    parser.add_argument("-n", "--calls", type=int, default=2000,
                        help="N: calls of the shorter run (the longer makes 2N)")
    parser.add_argument("--streams", default="1,32", help="h2load -m values, comma-separated")
    parser.add_argument("--repeat", type=int, default=1,
                        help="measure every figure this many times and show the spread")
    parser.add_argument("--jobs", type=int, default=2, help="valgrind runs at once")
    parser.add_argument("--audit", choices=("null", "file", "append"), default="null",
                        help="standard error of the builds: /dev/null, or a regular file each, "
                        "truncated or opened for appending (checked for one audit line per tool "
                        "call)")
    args = parser.parse_args()

    streams = [int(m) for m in args.streams.split(",")]
    if args.calls < max(streams):
        raise SystemExit("-n must be at least the largest --streams")
    builds = []
    with tempfile.TemporaryDirectory(prefix="corvel-device-cost-") as work:
        for build in args.builds:
            name, sep, binary = build.partition("=")
            if not sep or not os.access(binary, os.X_OK):
                raise SystemExit(f"{build}: want NAME=PATH of an executable plugin")
            # A copy, so that a rebuild meanwhile does not change what is measured.
            copy = os.path.join(work, f"plugin-{len(builds)}")
            shutil.copy2(binary, copy)
            builds.append((name, copy))

        pb = e2e_bench.load_messages(work)
        cases = e2e_bench.scenarios(pb)
        bodies = []
        for i, case in enumerate(cases):
            message = case.message
            # The name tells the audit check which workload writes a line per call.
            is_tool = (case.method == "HandleRequest"
                       and pb.HTTPRequest.FromString(message).path == e2e_bench.TOOL_PATH)
            tool = "-tool" if is_tool else ""
            body = os.path.join(work, f"body{i}{tool}.bin")
            with open(body, "wb") as f:
                f.write(e2e_bench.grpc_frame(message))
            bodies.append(body)
        for _, binary in builds:
            verify(binary, cases, pb, work)

        workloads = [(f"{name}, -m {m}", method, body, m)
                     for m in streams for (name, method), body in
                     zip(((c.name, c.method) for c in cases), bodies)]
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for b, (_, binary) in enumerate(builds):
                for w, (_, method, body, m) in enumerate(workloads):
                    for r in range(args.repeat):
                        for calls in (args.calls, 2 * args.calls):
                            jobs[(b, w, r, calls)] = pool.submit(instructions, binary, method,
                                                                 body, calls, m, work, args.audit)
            counts = {key: job.result() for key, job in jobs.items()}

    per_call = {}
    for b in range(len(builds)):
        for w in range(len(workloads)):
            samples = [(counts[(b, w, r, 2 * args.calls)] - counts[(b, w, r, args.calls)])
                       / args.calls for r in range(args.repeat)]
            per_call[(b, w)] = samples

    print(f"\ninstructions per call under callgrind, (I(2N) - I(N)) / N with N = {args.calls}, "
          f"h2load -c 1 over a Unix socket, audit lines to "
          + {"null": "/dev/null", "file": "a regular file",
             "append": "a regular file opened for appending"}[args.audit]
          + (f"; {args.repeat} runs each, median and spread (max - min)" if args.repeat > 1
             else ""))
    width = max(len(w[0]) for w in workloads) + 2
    header = f"{'workload':{width}}" + "".join(f"{name:>18}" for name, _ in builds)
    print(header)
    print("-" * len(header))
    for w, (label, _, _, _) in enumerate(workloads):
        row = f"{label:{width}}"
        for b in range(len(builds)):
            samples = sorted(per_call[(b, w)])
            cell = f"{samples[len(samples) // 2]:.0f}"
            if args.repeat > 1:
                cell += f" ±{samples[-1] - samples[0]:.0f}"
            row += f"{cell:>18}"
        print(row)
    if len(builds) > 1:
        ref = builds[0][0]
        print(f"\nwhat {ref} saves against each build: (their call - {ref}'s) / their call")
        header = f"{'workload':{width}}" + "".join(f"{name:>18}" for name, _ in builds[1:])
        print(header)
        print("-" * len(header))
        for w, (label, _, _, _) in enumerate(workloads):
            row = f"{label:{width}}"
            base = sorted(per_call[(0, w)])[args.repeat // 2]
            for b in range(1, len(builds)):
                theirs = sorted(per_call[(b, w)])[args.repeat // 2]
                row += f"{100 * (theirs - base) / theirs:>17.2f}%"
            print(row)


if __name__ == "__main__":
    main()
