#!/usr/bin/env python3
"""Request/answer frames over a serial line paced like a real one.

A pseudo-terminal stands in for the serial port. A forked "meter" holds its
master: it reads each 8-byte request (which the relay writes at full speed)
and answers with a 25-byte frame written one byte per character time of the
chosen baud rate (8N1), as a real line delivers it. A client on 127.0.0.1 sends
the requests to the relay over UDP or TCP, back to back, and times each answer
until its last byte. For each relay it prints how many answers arrived split
(in more than one datagram, or more than one read on TCP) among the answers
the meter wrote without a pause of about a gap, how many it paused in, the round-trip p50
and p99, and the time beyond the answer's own time on the line.

    bench/paced_frames.py [--baud 9600 115200] [--rounds N] [--protocols udp tcp]

Relays: velmaro-headless with its default (idle gap), velmaro with the
desktop's default (a 200 ms tick, --pack period:200), and socat (from Debian)
as the reference, each run in the same invocation on the same machine.
"""
import argparse
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADLESS = os.path.join(ROOT, "build", "src", "app", "velmaro-headless")
REQUEST = bytes([0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD])
ANSWER = bytes([0x01, 0x03, 0x14]) + bytes(range(20)) + bytes([0x5A, 0xA5])


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def meter(master, baud, report):
    """Answers each request with a paced answer; runs until killed. After each
    answer it writes to `report` the longest pause between two of its bytes in
    microseconds: on a busy machine the meter itself is sometimes descheduled
    for longer than a gap, which a real line would never do."""
    per_byte = 10 * 1_000_000_000 // baud
    pending = b""
    while True:
        select.select([master], [], [])
        try:
            pending += os.read(master, 4096)
        except OSError:
            time.sleep(0.01)  # no slave open yet
            continue
        while len(pending) >= len(REQUEST):
            pending = pending[len(REQUEST):]
            start = time.perf_counter_ns()
            last, widest = start, 0
            for i, byte in enumerate(ANSWER):
                due = start + i * per_byte
                while time.perf_counter_ns() < due:
                    pass
                os.write(master, bytes([byte]))
                now = time.perf_counter_ns()
                if i > 0:
                    widest = max(widest, now - last)
                last = now
            os.write(report, f"{widest // 1000}\n".encode())


def relay_command(name, slave, baud, protocol, port, peer):
    if name == "socat":
        far = (f"UDP:127.0.0.1:{peer},bind=127.0.0.1:{port}" if protocol == "udp"
               else f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr")
        return ["socat", f"{slave},rawer", far]
    command = [HEADLESS, "--port", slave, "--baud", str(baud), "--local-ip", "127.0.0.1",
               "--local-port", str(port)]
    if protocol == "udp":
        command += ["--protocol", "udp", "--remote-ip", "127.0.0.1", "--remote-port", str(peer)]
    else:
        command += ["--protocol", "tcp-server"]
    if name == "velmaro-tick200":
        command += ["--pack", "period:200"]
    return command


def measure(name, baud, protocol, rounds):
    master, slave_fd = pty.openpty()
    tty.setraw(slave_fd)
    slave = os.ttyname(slave_fd)
    os.close(slave_fd)
    report_in, report_out = os.pipe()
    meter_pid = os.fork()
    if meter_pid == 0:
        os.close(report_in)
        meter(master, baud, report_out)
        os._exit(0)
    os.close(report_out)
    reports = os.fdopen(report_in, "r")
    gap_us = max(3.5 * 10 * 1_000_000 / baud, 1000)
    kind = socket.SOCK_DGRAM if protocol == "udp" else socket.SOCK_STREAM
    port, peer = free_port(kind), free_port(socket.SOCK_DGRAM)
    process = None
    client = None
    try:
        # Inside the try: a relay that cannot start must not leave the meter behind.
        process = subprocess.Popen(relay_command(name, slave, baud, protocol, port, peer),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while client is None:
            try:
                if protocol == "udp":
                    time.sleep(0.3)
                    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    client.bind(("127.0.0.1", peer))
                    client.connect(("127.0.0.1", port))
                else:
                    client = socket.create_connection(("127.0.0.1", port), timeout=1)
                    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                client = None
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        time.sleep(0.2)
        client.settimeout(2.0)
        times, split, lost, paused = [], 0, 0, 0
        for _ in range(rounds):
            start = time.perf_counter()
            client.send(REQUEST)
            got, pieces = b"", 0
            try:
                while len(got) < len(ANSWER):
                    got += client.recv(65536)
                    pieces += 1
            except socket.timeout:
                lost += 1
                time.sleep(0.3)
                try:
                    client.settimeout(0.05)
                    while client.recv(65536):
                        pass
                except OSError:
                    pass
                client.settimeout(2.0)
                continue
            times.append((time.perf_counter() - start) * 1000)
            if int(reports.readline()) >= gap_us * 0.8:
                paused += 1  # the meter paused for about a gap: not judged
            elif pieces > 1:
                split += 1
            time.sleep(0.002)
        return times, split, lost, paused
    finally:
        if client is not None:
            client.close()
        if process is not None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        os.kill(meter_pid, signal.SIGKILL)
        os.waitpid(meter_pid, 0)
        os.close(master)
        reports.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baud", type=int, nargs="+", default=[9600, 115200])
    parser.add_argument("--protocols", nargs="+", default=["udp", "tcp"])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--relays", nargs="+", default=["velmaro", "velmaro-tick200", "socat"])
    options = parser.parse_args()
    missing = [path for path in ([HEADLESS] if any(r.startswith("velmaro") for r in options.relays)
                                 else []) + (["socat"] if "socat" in options.relays else [])
               if shutil.which(path) is None]
    if missing:
        print(f"paced_frames.py: not found: {', '.join(missing)} (build the normal tree; "
              "apt-get install socat)", file=sys.stderr)
        return 2
    print(f"load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}, "
          f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print(f"request {len(REQUEST)} bytes, answer {len(ANSWER)} bytes, {options.rounds} rounds")
    print("| baud | link | relay | split answers | meter paused | lost | round trip p50 / p99 ms "
          "| beyond the answer's line time p50 ms | p50 vs socat |")
    print("|---|---|---|---|---|---|---|---|---|")
    for baud in options.baud:
        line_ms = len(ANSWER) * 10 * 1000 / baud
        for protocol in options.protocols:
            results = {}
            for name in options.relays:
                results[name] = measure(name, baud, protocol, options.rounds)
            reference = statistics.median(results["socat"][0]) if results.get("socat", [[]])[0] else None
            for name, (times, split, lost, paused) in results.items():
                if not times:
                    print(f"| {baud} | {protocol} | {name} | – | – | {lost} | – | – | – |")
                    continue
                p50 = statistics.median(times)
                p99 = statistics.quantiles(times, n=100)[98] if len(times) > 1 else p50
                ratio = f"x{p50 / reference:.2f}" if reference else "–"
                print(f"| {baud} | {protocol} | {name} | {split}/{len(times) - paused} | {paused} | {lost} "
                      f"| {p50:.2f} / {p99:.2f} | {p50 - line_ms:.2f} | {ratio} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
