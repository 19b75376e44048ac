#!/usr/bin/env python3
"""What the trace costs velmaro-headless: a TCP server with no trace, with a
text trace and with a pcapng trace (--trace into a temporary folder), beside
socat's TCP-LISTEN, in one invocation, the same bytes each way in turn.

Each run floods `--bytes` from the serial side to the client, then from the
client to the serial side, through each relay on a fresh pseudo-terminal
(the measurement of bench/tls_scene.py: every byte checked, CPU per MB of the
relay). A traced run also reports how big its trace grew and how many records
it dropped because the trace did not keep up (the trace's own count, read from
the file): the relay must never wait for the trace, so a trace that cannot
keep up drops records and says so rather than slowing the relay.

A pseudo-terminal moves bytes far faster than a serial line: this measures
the relay's own cost at full speed, the worst case for a trace.
"""

import argparse
import datetime
import hashlib
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_bench import (DIRECTIONS, finish, fmt, free_port, median, print_ratio_table,  # noqa: E402
                       ratios, summarize)
from tls_scene import SceneError, run_scene  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAYS = ["velmaro", "velmaro-trace-text", "velmaro-trace-pcapng", "socat"]
RATIOS = [("text trace / no trace", "velmaro-trace-text", "velmaro"),
          ("pcapng trace / no trace", "velmaro-trace-pcapng", "velmaro"),
          ("velmaro / socat", "velmaro", "socat")]
DROPPED = re.compile(rb"(\d+) records? \((\d+) bytes?\) dropped")


def relays(opts, workdir):
    velmaro = [opts.headless, "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
               "--local-port", "0"]
    told = r"relaying .* TCP server local 127\.0\.0\.1:(\d+), listening"

    def traced(fmt_name):
        def make(run):
            path = os.path.join(workdir, f"{fmt_name}-{run}.trace")
            return {"make_argv": lambda pty: [*velmaro, "--port", pty, "--trace", path,
                                              "--trace-format", fmt_name],
                    "port_pattern": told, "tls": None, "trace": path}
        return make

    def socat(run):
        port = free_port()
        return {"make_argv": lambda pty: ["socat", "-d", f"TCP-LISTEN:{port},bind=127.0.0.1,"
                                          "reuseaddr", f"FILE:{pty},rawer,b115200"],
                "port": port, "tls": None}

    table = {
        "velmaro": lambda run: {"make_argv": lambda pty: [*velmaro, "--port", pty],
                                "port_pattern": told, "tls": None},
        "velmaro-trace-text": traced("text"),
        "velmaro-trace-pcapng": traced("pcapng"),
        "socat": socat,
    }
    return {name: table[name] for name in opts.relay}


def trace_facts(path):
    """The trace's size, and the records and bytes it says it dropped."""
    with open(path, "rb") as f:
        body = f.read()
    records = sum(int(m.group(1)) for m in DROPPED.finditer(body))
    dropped = sum(int(m.group(2)) for m in DROPPED.finditer(body))
    return {"trace_bytes": len(body), "trace_dropped_records": records,
            "trace_dropped_bytes": dropped}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bytes", type=int, default=100_000_000,
                   help="flood size per direction (the first megabytes are the trace's warm-up)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--relay", nargs="+", default=RELAYS, choices=RELAYS)
    p.add_argument("--headless", default=os.path.join(ROOT, "build/src/app/velmaro-headless"))
    p.add_argument("--recv-size", type=int, default=1 << 18)
    p.add_argument("--send-size", type=int, default=1 << 16)
    p.add_argument("--nodelay", action="store_true")
    p.add_argument("--stall", type=float, default=20.0)
    p.add_argument("--start-timeout", type=float, default=5.0)
    p.add_argument("--json", help="default: build/bench-results/<time>-trace.json")
    opts = p.parse_args()
    if opts.bytes < 1 or opts.runs < 1:
        sys.exit("trace_bench: --bytes and --runs must be positive")
    if not os.access(opts.headless, os.X_OK):
        sys.exit(f"trace_bench: no relay at {opts.headless} (build velmaro-headless)")
    if "socat" in opts.relay and not shutil.which("socat"):
        sys.exit("trace_bench: socat is not installed (bench/trace.sh installs it)")

    started = datetime.datetime.now(datetime.timezone.utc)
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    print(f"# {started:%Y-%m-%d %H:%M:%S} UTC, nproc {os.cpu_count()}, load average {load}; "
          f"{opts.bytes} bytes each way, {opts.runs} runs, relays {' '.join(opts.relay)}",
          flush=True)
    workdir = tempfile.mkdtemp(prefix="trace-bench-")
    samples = []
    try:
        table = relays(opts, workdir)
        for run in range(opts.runs):
            data = os.urandom(opts.bytes)
            expected = hashlib.sha256(data).hexdigest()
            names = list(table)
            names = names[run % len(names):] + names[:run % len(names)]
            for name in names:
                relay = table[name](run)
                sample = {"relay": name, "run": run}
                try:
                    sample.update(run_scene(relay, data, expected, opts,
                                            os.path.join(workdir, f"{name}-{run}.log")))
                    if "trace" in relay:
                        sample.update(trace_facts(relay["trace"]))
                        os.remove(relay["trace"])
                except (SceneError, OSError) as e:
                    sample["error"] = str(e)
                samples.append(sample)
                print(f"run {run} {name:21} "
                      + (f"FAILED: {sample['error']}" if "error" in sample else
                         f"ser→net {sample['ser_net_mb_s']:.1f} MB/s, "
                         f"net→ser {sample['net_ser_mb_s']:.1f} MB/s"
                         + (f", trace {sample['trace_bytes'] / 1e6:.1f} MB, "
                            f"{sample['trace_dropped_records']} records dropped"
                            if "trace_bytes" in sample else "")),
                      file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    summaries = [summarize(samples, name) for name in opts.relay]
    for s in summaries:
        rows = [x for x in samples if x["relay"] == s["relay"] and "trace_bytes" in x]
        s["trace_mb_median"] = median([x["trace_bytes"] / 1e6 for x in rows])
        s["trace_dropped_records"] = [x["trace_dropped_records"] for x in rows]
    ratio_rows = ratios(samples, summaries, RATIOS)
    print("| relay | ser→net MB/s median (range) | net→ser MB/s median (range) "
          "| relay CPU s/MB ser→net / net→ser | trace MB | records dropped (each run) |")
    print("|---|---|---|---|---|---|")
    for s in summaries:
        cells = []
        for key, _ in DIRECTIONS:
            low_high = s[f"{key}_mb_s_range"]
            cells.append(f"{fmt(s[f'{key}_mb_s_median'], '.1f')}"
                         + (f" ({low_high[0]:.1f}–{low_high[1]:.1f})" if low_high else ""))
        failed = f" ({len(s['errors'])} runs failed)" if s["errors"] else ""
        print(f"| {s['relay']}{failed} | {cells[0]} | {cells[1]} | "
              f"{fmt(s['ser_net_cpu_s_per_mb_median'], '.4f')} / "
              f"{fmt(s['net_ser_cpu_s_per_mb_median'], '.4f')} | "
              f"{fmt(s['trace_mb_median'], '.1f')} | "
              f"{', '.join(map(str, s['trace_dropped_records'])) or '–'} |")
    print()
    print_ratio_table(ratio_rows)
    return finish("trace", started, load, opts, summaries, ratio_rows, samples)


if __name__ == "__main__":
    sys.exit(main())
