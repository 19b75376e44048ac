#!/usr/bin/env python3
"""What TLS costs velmaro-headless as a TCP server, beside socat, in one
invocation with the relays' runs interleaved on the same random bytes.

Relays, each on its own pseudo-terminal as the serial port:
  velmaro          --protocol tcp-server, plain TCP;
  velmaro-tls      the same with --tls-cert/--tls-key/--tls-ca (client
                   certificates required);
  socat            TCP-LISTEN to the pty;
  socat-tls        OPENSSL-LISTEN with the same certificate, key and CA
                   (verify=1).

One client (Python's `ssl` with the client certificate for the TLS relays,
a plain socket otherwise) takes the flood from the serial side, then sends
it back towards the serial side. Each direction is checked byte for byte
(SHA-256 of what came against what was sent, and nothing after it). A pty
moves bytes far faster than a serial line, so this measures the relay's own
cost, not a device's.

The figures to trust on a shared machine are the per-run ratios: velmaro-tls
against velmaro (what TLS costs it) and against socat-tls (the peer), each
the median over the runs.

    bench/tls_bench.py [--bytes 20000000] [--runs 3] [--relay NAME ...]

Writes a table to stdout and JSON to build/bench-results/. Standard library
and the `openssl` tool only; traffic only on 127.0.0.1; every wait bounded.
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_certs import CertError, make_certificates  # noqa: E402
from tls_scene import SceneError, run_scene  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAYS = ["velmaro", "velmaro-tls", "socat", "socat-tls"]
DIRECTIONS = [("ser_net", "ser→net"), ("net_ser", "net→ser")]
# Ratios of one relay to another within each run: (label, numerator, denominator).
RATIOS = [("velmaro TLS / velmaro plain", "velmaro-tls", "velmaro"),
          ("velmaro TLS / socat TLS", "velmaro-tls", "socat-tls"),
          ("velmaro plain / socat plain", "velmaro", "socat"),
          ("socat TLS / socat plain", "socat-tls", "socat")]


def free_port():
    """A port nothing listens on now, for socat, which must be told one. The
    client retries until the relay listens, so a short race costs nothing."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relays(opts, certs):
    """How to start each relay on a given pty, and what its client needs."""
    velmaro = [opts.headless, "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
               "--local-port", "0"]
    velmaro_tls = ["--tls-cert", certs["server_cert"], "--tls-key", certs["server_key"],
                   "--tls-ca", certs["ca"]]
    socat_tls = (f"cert={certs['server_cert']},key={certs['server_key']},"
                 f"cafile={certs['ca']},verify=1")
    # velmaro chooses its port (0) and says it on the relaying line.
    told = r"relaying .* TCP server local 127\.0\.0\.1:(\d+), listening"
    table = {
        "velmaro": lambda: {"make_argv": lambda pty: [*velmaro, "--port", pty],
                            "port_pattern": told, "tls": None},
        "velmaro-tls": lambda: {"make_argv": lambda pty: [*velmaro, "--port", pty, *velmaro_tls],
                                "port_pattern": told + r", over TLS", "tls": certs},
    }

    def socat(listen, tls):
        def make():
            port = free_port()
            return {"make_argv": lambda pty: [
                "socat", "-d", f"{listen}:{port},bind=127.0.0.1,reuseaddr"
                + (f",{socat_tls}" if tls else ""), f"FILE:{pty},rawer,b115200"],
                    "port": port, "tls": certs if tls else None}
        return make

    table["socat"] = socat("TCP-LISTEN", False)
    table["socat-tls"] = socat("OPENSSL-LISTEN", True)
    return {name: table[name] for name in opts.relay}


def median(values):
    return statistics.median(values) if values else None


def summarize(samples, relay):
    rows = [s for s in samples if s["relay"] == relay and "error" not in s]
    summary = {"relay": relay, "runs": len(rows),
               "errors": [s["error"] for s in samples if s["relay"] == relay and "error" in s]}
    for key, _ in DIRECTIONS:
        summary[f"{key}_mb_s_median"] = median([s[f"{key}_mb_s"] for s in rows])
        summary[f"{key}_mb_s_range"] = ([min(s[f"{key}_mb_s"] for s in rows),
                                         max(s[f"{key}_mb_s"] for s in rows)] if rows else None)
        summary[f"{key}_cpu_s_per_mb_median"] = median(
            [s[f"{key}_cpu_s_per_mb"] for s in rows if s[f"{key}_cpu_s_per_mb"] is not None])
        summary[f"{key}_client_cpu_s_per_mb_median"] = median(
            [s[f"{key}_client_cpu_s_per_mb"] for s in rows])
    summary["handshake_ms_median"] = median([s["handshake_ms"] for s in rows])
    summary["negotiated"] = sorted({f"{s['version']} {s['cipher'][0]} ({s['cipher'][2]}-bit)"
                                    for s in rows if s.get("version")})
    return summary


def ratios(samples, summaries, pairs=None):
    """Throughput: the median over the runs of each run's ratio. CPU per MB:
    the ratio of the medians (a run's CPU seconds are counted in ticks, and
    steadier than its wall time on a loaded machine)."""
    by_relay = {s["relay"]: s for s in summaries}
    out = []
    for label, top, bottom in RATIOS if pairs is None else pairs:
        entry = {"ratio": label}
        for key, _ in DIRECTIONS:
            cpu = [by_relay[r][f"{key}_cpu_s_per_mb_median"] if r in by_relay else None
                   for r in (top, bottom)]
            entry[f"{key}_cpu_ratio"] = cpu[0] / cpu[1] if None not in cpu and cpu[1] else None
            per_run = []
            for run in sorted({s["run"] for s in samples}):
                pair = {s["relay"]: s for s in samples if s["run"] == run and "error" not in s}
                if top in pair and bottom in pair:
                    per_run.append(pair[top][f"{key}_mb_s"] / pair[bottom][f"{key}_mb_s"])
            entry[f"{key}_per_run"] = per_run
            entry[f"{key}_median"] = median(per_run)
        if entry["ser_net_per_run"] or entry["net_ser_per_run"]:
            out.append(entry)
    return out


def fmt(value, pattern):
    return "-" if value is None else format(value, pattern)


def print_tables(summaries, ratio_rows):
    print("| relay | ser→net MB/s median (range) | net→ser MB/s median (range) "
          "| relay CPU s/MB ser→net / net→ser | client CPU s/MB ser→net / net→ser "
          "| handshake ms | negotiated |")
    print("|---|---|---|---|---|---|---|")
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
              f"{fmt(s['ser_net_client_cpu_s_per_mb_median'], '.4f')} / "
              f"{fmt(s['net_ser_client_cpu_s_per_mb_median'], '.4f')} | "
              f"{fmt(s['handshake_ms_median'], '.1f') if s['negotiated'] else '–'} | "
              f"{', '.join(s['negotiated']) or '–'} |")
    print()
    print_ratio_table(ratio_rows)


def print_ratio_table(ratio_rows):
    print("| ratio | ser→net MB/s: median (each run) | net→ser MB/s: median (each run) "
          "| CPU per MB ser→net / net→ser |")
    print("|---|---|---|---|")
    for r in ratio_rows:
        cells = [f"x{fmt(r[f'{key}_median'], '.2f')} ("
                 + ", ".join(f"{x:.2f}" for x in r[f"{key}_per_run"]) + ")"
                 for key, _ in DIRECTIONS]
        print(f"| {r['ratio']} | {cells[0]} | {cells[1]} | x{fmt(r['ser_net_cpu_ratio'], '.2f')} / "
              f"x{fmt(r['net_ser_cpu_ratio'], '.2f')} |")


def finish(name, started, load, opts, summaries, ratio_rows, samples):
    """The end of an invocation: the load then, the JSON beside the other
    results, every failed run on standard error; the exit status."""
    with open("/proc/loadavg") as f:
        print(f"# load average at the end: {f.read().strip()}")
    out = opts.json
    if not out:
        os.makedirs(os.path.join(ROOT, "build/bench-results"), exist_ok=True)
        out = os.path.join(ROOT, "build/bench-results", f"{started:%Y%m%dT%H%M%SZ}-{name}.json")
    with open(out, "w") as f:
        json.dump({"started_utc": started.isoformat(), "loadavg_start": load,
                   "nproc": os.cpu_count(), "options": vars(opts), "summaries": summaries,
                   "ratios": ratio_rows, "samples": samples}, f, indent=1)
    print(f"# JSON: {out}")
    failed = [s for s in samples if "error" in s]
    for s in failed:
        print(f"{name}_bench: run {s['run']} {s['relay']} failed: {s['error']}", file=sys.stderr)
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bytes", type=int, default=20_000_000, help="flood size per direction")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--relay", nargs="+", default=RELAYS, choices=RELAYS)
    p.add_argument("--headless", default=os.path.join(ROOT, "build/src/app/velmaro-headless"))
    p.add_argument("--recv-size", type=int, default=1 << 18,
                   help="bytes the client asks for per receive (a TLS receive gets at most "
                        "one record, 16 KiB)")
    p.add_argument("--send-size", type=int, default=1 << 16,
                   help="bytes the client hands to each send")
    p.add_argument("--nodelay", action="store_true", help="TCP_NODELAY on the client's socket")
    p.add_argument("--stall", type=float, default=20.0,
                   help="seconds without progress after which a direction fails")
    p.add_argument("--start-timeout", type=float, default=5.0)
    p.add_argument("--json", help="default: build/bench-results/<time>-tls.json")
    opts = p.parse_args()

    if opts.bytes < 1 or opts.runs < 1 or opts.recv_size < 1 or opts.send_size < 1:
        sys.exit("tls_bench: --bytes, --runs, --recv-size and --send-size must be positive")
    if any(r.startswith("velmaro") for r in opts.relay) and not os.access(opts.headless, os.X_OK):
        sys.exit(f"tls_bench: no relay at {opts.headless} (build velmaro-headless)")
    for tool in ["openssl"] + (["socat"] if any(r.startswith("socat") for r in opts.relay)
                               else []):
        if not shutil.which(tool):
            sys.exit(f"tls_bench: {tool} is not installed (bench/tls.sh installs socat)")

    started = datetime.datetime.now(datetime.timezone.utc)
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    print(f"# {started:%Y-%m-%d %H:%M:%S} UTC, nproc {os.cpu_count()}, load average {load}; "
          f"{opts.bytes} bytes each way, {opts.runs} runs, relays {' '.join(opts.relay)}; "
          f"client recv {opts.recv_size}, send {opts.send_size}"
          f"{', TCP_NODELAY' if opts.nodelay else ''}", flush=True)

    workdir = tempfile.mkdtemp(prefix="tls-bench-")
    samples = []
    try:
        try:
            certs = make_certificates(workdir)
        except (CertError, OSError, TimeoutError) as e:
            sys.exit(f"tls_bench: cannot make the certificates: {e}")
        table = relays(opts, certs)
        for run in range(opts.runs):
            data = os.urandom(opts.bytes)
            expected = hashlib.sha256(data).hexdigest()
            names = list(table)
            names = names[run % len(names):] + names[:run % len(names)]  # rotate the order
            for name in names:
                log = os.path.join(workdir, f"{name}-{run}.log")
                sample = {"relay": name, "run": run}
                try:
                    sample.update(run_scene(table[name](), data, expected, opts, log))
                except SceneError as e:
                    sample["error"] = str(e)
                samples.append(sample)
                print(f"run {run} {name:12} "
                      + (f"FAILED: {sample['error']}" if "error" in sample else
                         f"ser→net {sample['ser_net_mb_s']:.1f} MB/s, "
                         f"net→ser {sample['net_ser_mb_s']:.1f} MB/s"
                         + (f", {sample['version']} {sample['cipher'][0]}"
                            if sample["version"] else "")),
                      file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    summaries = [summarize(samples, name) for name in opts.relay]
    ratio_rows = ratios(samples, summaries)
    print_tables(summaries, ratio_rows)
    return finish("tls", started, load, opts, summaries, ratio_rows, samples)


if __name__ == "__main__":
    sys.exit(main())
