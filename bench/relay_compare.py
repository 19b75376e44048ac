#!/usr/bin/env python3
"""Measures serial<->network relays side by side, a pseudo-terminal as the
serial port: throughput each way and both at once, small-message latency,
the relay's CPU per MB, and over UDP a streaming device's case. Every byte
is checked. The relays' tests are interleaved in every run (the order turns
from run to run), so ratios compare relays measured at the same moment on the
same data. bench/README.md says what each figure means.

    bench/relay_compare.py --mode tcp-server --raw-pty --bytes 20000000 --runs 3 \\
        --relay socat 'socat -d {pty},rawer,b115200 TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr' \\
        --relay velmaro 'build/src/app/velmaro-headless --port {pty} --protocol tcp-server
                         --local-ip 127.0.0.1 --local-port {port}'

Standard library only; traffic only on 127.0.0.1; every test is bounded.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_scene import open_raw_pty  # noqa: E402
from relay_process import Relay, RelayCommandError  # noqa: E402
from relay_report import report  # noqa: E402
from relay_transfer import (READ_SIZE, CheckFailed, FdEnd, TcpEnd, UdpEnd,  # noqa: E402
                            bare_pty, latency, transfer)
from udp_stream import enlarge_receive_buffer, socket_drops, stream, stream_result  # noqa: E402

MB = 1e6
TESTS = ("s2n", "n2s", "both", "lat", "stream")
UDP_PAYLOAD_MAX = 65507


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--relay", nargs=2, action="append", default=[], metavar=("NAME", "COMMAND"),
                   help="a relay to measure, by name and command line (repeat for more); "
                        "placeholders {pty} {port} {peer} {host} {config:FILE}")
    p.add_argument("--raw-pty", action="store_true",
                   help="also measure the bare pty, no relay: the ceiling of this set-up")
    p.add_argument("--mode", choices=["tcp-server", "tcp-client", "udp"], default="tcp-server",
                   help="tcp-server: the relay listens, the harness connects; tcp-client: the "
                        "harness listens; udp: the relay is bound to --port, the harness to "
                        "--peer-port")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=3000)
    p.add_argument("--peer-port", type=int, help="the harness's UDP port (default port+1)")
    p.add_argument("--bytes", type=int, default=20_000_000, help="bytes per direction per test")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tests", default="s2n,n2s,both,lat",
                   help="comma list of s2n, n2s, both, lat, and (udp only) stream")
    p.add_argument("--lat-rounds", type=int, default=200)
    p.add_argument("--lat-size", type=int, default=16)
    p.add_argument("--lat-timeout", type=float, default=2.0, help="seconds per latency round")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds per transfer")
    p.add_argument("--stall", type=float, default=10.0,
                   help="a transfer fails after this many seconds without progress")
    p.add_argument("--start-timeout", type=float, default=10.0)
    p.add_argument("--settle", type=float, default=0.3,
                   help="seconds between connecting and the first byte (some relays open the "
                        "serial port only when a client comes)")
    p.add_argument("--udp-size", type=int, default=1024,
                   help="payload of the datagrams the harness sends")
    p.add_argument("--udp-window", type=int,
                   help="bytes in flight each way over UDP (default 32 datagrams, fewer when "
                        "a quarter of net.core.rmem_default would not hold them)")
    p.add_argument("--udp-hello", action="store_true",
                   help="send one 0x00 datagram first, for relays that learn their peer from "
                        "it, and discard it on the serial side")
    p.add_argument("--stream-buffer", type=int,
                   help="receive buffer of the harness's socket in the stream test (default "
                        "4 bytes per byte streamed, at least 8 MiB)")
    p.add_argument("--stream-quiet", type=float, default=1.0,
                   help="the stream test ends once the pty took everything and nothing has "
                        "arrived for this many seconds")
    p.add_argument("--baseline", metavar="NAME", help="the relay ratios are taken to "
                                                      "(default: the first named relay)")
    p.add_argument("--json", metavar="FILE", help="every sample, latency rounds included")
    p.add_argument("--log-dir", help="keep the relays' logs and generated files here (by "
                                     "default they are removed unless a check failed)")
    args = p.parse_args(argv)

    args.tests = [t.strip() for t in args.tests.split(",") if t.strip()]
    for test in args.tests:
        if test not in TESTS:
            p.error(f"unknown test {test!r} (known: {', '.join(TESTS)})")
    if not args.tests:
        p.error("--tests names no test")
    if "stream" in args.tests and args.mode != "udp":
        p.error("the stream test is for --mode udp (TCP has flow control: its s2n test "
                "already streams)")
    if args.peer_port is None:
        args.peer_port = args.port + 1
    for name in ("port", "peer_port"):
        if not 1 <= getattr(args, name) <= 65535:
            p.error(f"--{name.replace('_', '-')} must be a port number, 1 to 65535")
    if args.mode == "udp" and args.port == args.peer_port:
        p.error("--port and --peer-port must differ")
    positive = ["bytes", "runs", "lat_rounds", "lat_size", "lat_timeout", "timeout", "stall",
                "start_timeout", "stream_quiet"]
    for name in positive:
        if getattr(args, name) <= 0:
            p.error(f"--{name.replace('_', '-')} must be above 0")
    if args.settle < 0:
        p.error("--settle cannot be negative")
    if not 1 <= args.udp_size <= UDP_PAYLOAD_MAX:
        p.error(f"--udp-size must be 1 to {UDP_PAYLOAD_MAX} bytes")
    if args.udp_window is None:
        # Each datagram takes about twice its size in a receive buffer.
        rmem = read_int("/proc/sys/net/core/rmem_default", 212992)
        args.udp_window = args.udp_size * min(32, max(1, rmem // (4 * args.udp_size)))
    elif args.udp_window < args.udp_size:
        p.error("--udp-window must hold at least one datagram (--udp-size)")
    if args.stream_buffer is None:
        args.stream_buffer = min(max(4 * args.bytes, 8 << 20), (1 << 31) - 1)
    elif not 4096 <= args.stream_buffer < 1 << 31:
        p.error("--stream-buffer must be 4096 bytes to 2 GiB")
    names = [name for name, _ in args.relay]
    if not names and not args.raw_pty:
        p.error("give --relay NAME COMMAND (or --raw-pty)")
    if len(set(names)) != len(names) or "raw-pty" in names:
        p.error("each --relay needs a name of its own (raw-pty is the bare pty's)")
    if args.baseline is not None and args.baseline not in names + ["raw-pty"]:
        p.error(f"--baseline {args.baseline} is not a measured relay")
    return args


def read_int(path, fallback):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return fallback


def connect(args, relay, listener):
    """The harness's network end, once the relay is there."""
    if args.mode == "tcp-server":
        deadline = time.monotonic() + args.start_timeout
        for _ in range(100_000):
            if not relay.alive():
                raise CheckFailed("the relay exited before it listened")
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.settimeout(1.0)
            try:
                sock.connect((args.host, args.port))
                return TcpEnd(sock)
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    raise CheckFailed(f"the relay did not listen on {args.host}:{args.port} "
                                      f"within {args.start_timeout:.0f} s") from None
                time.sleep(0.02)
    if args.mode == "tcp-client":
        listener.settimeout(args.start_timeout)
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            raise CheckFailed(f"the relay did not connect to {args.host}:{args.port} within "
                              f"{args.start_timeout:.0f} s") from None
        return TcpEnd(sock)
    return UdpEnd(listener, (args.host, args.port), args.udp_size)


def open_listener(args, test):
    if args.mode == "tcp-client":
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((args.host, args.port))
        sock.listen(1)
        return sock
    if args.mode == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if test == "stream":
            enlarge_receive_buffer(sock, args.stream_buffer)
        else:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind((args.host, args.peer_port))
        return sock
    return None


def discard_pending(master):
    for _ in range(1000):
        try:
            if not os.read(master, READ_SIZE):
                return
        except BlockingIOError:
            return


def run_test(args, relay, test, tag, to_net, to_serial):
    """One test on a fresh pty and a fresh relay process."""
    master, slave, pty_path = open_raw_pty()
    listener = net = None
    try:
        if relay is None:
            net = FdEnd(slave)
        else:
            listener = open_listener(args, test)
            relay.start({"pty": pty_path, "port": str(args.port),
                         "peer": str(args.peer_port), "host": args.host}, tag)
            if args.mode == "udp":
                time.sleep(args.settle)
            net = connect(args, relay, listener)
            if args.mode == "udp" and args.udp_hello:
                listener.sendto(b"\x00", (args.host, args.port))
            time.sleep(args.settle)
            if args.mode == "udp" and args.udp_hello:
                discard_pending(master)
            if not relay.alive():
                raise CheckFailed("the relay exited while starting")
        if test == "lat":
            return {"samples": latency(master, net, args.lat_rounds, args.lat_size,
                                       args.lat_timeout)}
        if test == "stream":
            cpu0, own0 = relay.cpu_seconds(), os.times()
            tally, t0, sent_at, last = stream(master, listener, to_net, args.timeout,
                                              args.stall, args.stream_quiet)
            result = stream_result(tally, t0, sent_at, last, socket_drops(listener),
                                   listener.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))
            own1 = os.times()
            result["relay_cpu_s"] = relay.cpu_seconds() - cpu0
            result["bench_cpu_s"] = sum(own1[:2]) - sum(own0[:2])
            return result
        up = to_net if test in ("s2n", "both") else b""
        down = to_serial if test in ("n2s", "both") else b""
        if relay is None:
            t0, up_done, down_done, bench_cpu = bare_pty(master, slave, up, down,
                                                         args.timeout, args.stall)
            relay_cpu = 0.0
        else:
            window = args.udp_window if args.mode == "udp" else None
            cpu0, own0 = relay.cpu_seconds(), os.times()
            t0, up_done, down_done = transfer(master, net, up, down, args.timeout,
                                              args.stall, window)
            relay_cpu = relay.cpu_seconds() - cpu0
            own1 = os.times()
            bench_cpu = sum(own1[:2]) - sum(own0[:2])
        seconds = max(up_done, down_done) - t0
        result = {"bytes": len(up) + len(down), "seconds": seconds,
                  "mbps": (len(up) + len(down)) / MB / seconds,
                  "relay_cpu_s": relay_cpu, "bench_cpu_s": bench_cpu}
        if test == "both":
            result["s2n_mbps"] = len(up) / MB / (up_done - t0)
            result["n2s_mbps"] = len(down) / MB / (down_done - t0)
        return result
    finally:
        if net is not None and not isinstance(net, (FdEnd, UdpEnd)):
            net.close()
        if listener is not None:
            listener.close()
        if relay is not None:
            relay.stop()
        os.close(master)
        os.close(slave)


def progress_line(test, sample):
    if not sample["ok"]:
        return "FAIL: " + sample["error"]
    if test == "lat":
        return "round trip median %.3f ms" % (
            statistics.median(s[2] for s in sample["samples"]) * 1e3)
    line = "%.2f MB/s, relay CPU %.3f s" % (sample["mbps"], sample["relay_cpu_s"])
    if test == "stream":
        line += ", %.2f%% missing" % (100 * sample["missing_fraction"])
    return line


def main(argv=None):
    args = parse_args(argv)
    workdir = args.log_dir or tempfile.mkdtemp(prefix="velmaro-compare-")
    os.makedirs(workdir, exist_ok=True)
    try:
        entries = [(name, Relay(name, command, workdir)) for name, command in args.relay]
    except RelayCommandError as e:
        if args.log_dir is None:
            shutil.rmtree(workdir, ignore_errors=True)
        print(f"relay_compare.py: {e}", file=sys.stderr)
        return 2
    if args.raw_pty:
        entries.insert(0, ("raw-pty", None))
    names = [name for name, _ in entries]

    samples, failed = [], 0
    for run in range(args.runs):
        to_net, to_serial = os.urandom(args.bytes), os.urandom(args.bytes)
        turn = run % len(entries)
        for name, relay in entries[turn:] + entries[:turn]:
            for test in args.tests:
                if test == "stream" and relay is None:
                    continue  # the bare pty has no UDP side
                sample = {"run": run, "relay": name, "test": test}
                try:
                    sample.update(run_test(args, relay, test, f"{run + 1}-{test}",
                                           to_net, to_serial))
                    sample["ok"] = True
                except CheckFailed as e:
                    sample.update(ok=False, error=str(e))
                    failed += 1
                samples.append(sample)
                line = progress_line(test, sample)
                if not sample["ok"] and relay is not None:
                    line += "".join("\n      | " + text for text in relay.log_tail())
                print(f"run {run + 1}/{args.runs} {name:<16} {test:<7} {line}",
                      file=sys.stderr, flush=True)

    print(report(args, names, samples))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "relays": args.relay, "samples": samples}, f, indent=1)
    if args.log_dir is None:
        if failed:
            print(f"relay logs kept in {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print(f"relay_compare: {len(samples) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
