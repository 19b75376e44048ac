#!/usr/bin/env python3
"""Several TCP clients on one relayed serial port, velmaro-headless beside
ser2net, in one invocation with the relays' runs interleaved.

Scenes, each with all clients connected before the flood:
  single      one client reading as fast as it can;
  15 readers  fifteen such readers: what fanning out costs on this machine;
  15+silent   the same and one client that never reads: what it costs the
              others on top.

For every scene and relay: each reader's MB/s, the rate the relay took bytes
from the serial side, the relay's CPU seconds per MB of serial input, whether
every reader got the whole flood exactly, and what became of the silent
client. The figure that matters is each reader's rate in `many` against the
single reader's in the same run: one stalled peer should cost the others
nothing. Ratios within one run are what to trust on a shared machine.

    bench/clients_bench.py [--bytes 20000000] [--runs 3] [--relay NAME ...]

Writes a table to stdout and JSON to build/bench-results/. Standard library
only; traffic only on 127.0.0.1; every wait is bounded.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_scene import SceneError, run_scene  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SCENES = [("single", 1, 0), ("15 readers", 15, 0), ("15+silent", 15, 1)]


def relays(opts, workdir):
    """The relays measured, each with how to start it on a given pty and the
    log line (if any) that says it ended a client."""
    headless = opts.headless

    def velmaro(pty):
        return [headless, "--port", pty, "--protocol", "tcp-server",
                "--local-ip", "127.0.0.1", "--local-port", str(opts.port),
                "--max-clients", "16"]

    def ser2net_with(template):
        def argv(pty):
            with open(os.path.join(BENCH, template)) as f:
                text = f.read()
            path = os.path.join(workdir, template.replace(".yaml", f"-{os.getpid()}.yaml"))
            with open(path, "w") as f:
                f.write(text.replace("{pty}", pty).replace("{port}", str(opts.port)))
            return ["ser2net", "-n", "-d", "-u", "-c", path]
        return argv

    table = {
        "velmaro": {"make_argv": velmaro,
                    "ended_pattern": r"client {client} was ended because ([^;]*);"},
        "ser2net": {"make_argv": ser2net_with("ser2net-clients.yaml")},
        "ser2net-tuned": {"make_argv": ser2net_with("ser2net-clients-tuned.yaml")},
    }
    return {name: table[name] for name in opts.relay}


def median(values):
    return statistics.median(values) if values else None


def summarize(samples, relay, scene):
    rows = [s for s in samples if s["relay"] == relay and s["scene"] == scene and "error" not in s]
    readers = [r for s in rows for r in s["readers"]]
    # A frozen run's rates say only how long the stall bound was: left out.
    flowing = [s for s in rows if not s["frozen"]]
    rates = [r["mb_s"] for s in flowing for r in s["readers"]]
    cpu = [s["cpu_s"] / (s["serial_taken"] / 1e6) for s in rows
           if s["cpu_s"] is not None and s["serial_taken"]]
    delivered = [s["cpu_s"] / (sum(r["got"] for r in s["readers"]) / 1e6) for s in rows
                 if s["cpu_s"] is not None and any(r["got"] for r in s["readers"])]
    ratios = []
    serial_ratios = []
    for s in flowing:
        single = [x for x in samples if x["relay"] == relay and x["scene"] == "single"
                  and x["run"] == s["run"] and "error" not in x]
        if single and single[0]["readers"] and single[0]["readers"][0]["mb_s"] > 0:
            base = single[0]["readers"][0]["mb_s"]
            ratios += [r["mb_s"] / base for r in s["readers"]]
            serial_ratios.append(s["serial_mb_s"] / single[0]["serial_mb_s"])
    whole = sum(1 for r in readers if r["exact"] and r["end"] == "complete")
    ended = {}
    for r in readers:
        if r.get("relay_says"):
            ended[r["relay_says"]] = ended.get(r["relay_says"], 0) + 1
    summary = {
        "relay": relay, "scene": scene, "runs": len(rows),
        "errors": sum(1 for s in samples
                      if s["relay"] == relay and s["scene"] == scene and "error" in s),
        "reader_mb_s_min": min(rates) if rates else None,
        "reader_mb_s_median": median(rates),
        "ratio_min": min(ratios) if ratios else None,
        "ratio_median": median(ratios),
        "serial_mb_s_median": median([s["serial_mb_s"] for s in flowing]),
        "serial_ratio_median": median(serial_ratios),
        "cpu_s_per_serial_mb_median": median(cpu),
        "cpu_s_per_delivered_mb_median": median(delivered),
        "readers_cpu_s_median": median([s["readers_cpu_s"] for s in rows]),
        "readers_whole_and_exact": f"{whole}/{len(readers)}",
        "readers_ended_by_relay": ended,
        "readers_wrong_bytes": sum(1 for r in readers if not r["exact"]),
        "frozen_runs": sum(1 for s in rows if s["frozen"]),
        "reader_bytes_when_frozen": [[r["got"] for r in s["readers"]]
                                     for s in rows if s["frozen"]],
    }
    fates = [s["silent"] for s in rows if "silent" in s]
    if fates:
        summary["silent"] = fates
    return summary


def fate_text(summary):
    fates = summary.get("silent")
    if not fates:
        return "-"
    cut = [f for f in fates if f["end"] in ("eof", "reset")]
    got = ", ".join(f"{f['got'] / 1e6:.2f}" for f in fates)
    exact = all(f["exact_prefix"] for f in fates)
    prefix = f"{'exact ' if exact else 'WRONG '}prefix MB {got}"
    if len(cut) == len(fates):
        when = [f["cut_logged_after_s"] for f in fates if f["cut_logged_after_s"] is not None]
        at = f", logged {min(when):.1f}-{max(when):.1f} s after the flood began" if when else ""
        why = "; ".join(sorted({f["relay_says"] for f in fates if f.get("relay_says")}))
        return f"ended ({len(cut)}/{len(fates)}){at}{': ' + why if why else ''}; {prefix}"
    ends = ", ".join(sorted({f["end"] for f in fates}))
    return f"not ended ({ends}; {len(cut)}/{len(fates)} ended); drained {prefix}"


def fmt(value, pattern):
    return "-" if value is None else format(value, pattern)


def print_table(summaries):
    print("| relay | scene | per-reader MB/s min / median | ratio to single reader min / median "
          "| serial read MB/s (ratio to single) | relay CPU s per MB serial / delivered "
          "| stream exact? "
          "| silent client |")
    print("|---|---|---|---|---|---|---|---|")
    for s in summaries:
        frozen = ""
        if s["frozen_runs"]:
            got = "; ".join(f"{min(b) / 1e6:.2f}-{max(b) / 1e6:.2f}"
                            for b in s["reader_bytes_when_frozen"] if b)
            frozen = f" FROZEN in {s['frozen_runs']}/{s['runs']} runs (readers got MB {got})"
        errors = f" ({s['errors']} runs failed to start)" if s["errors"] else ""
        wrong = f", {s['readers_wrong_bytes']} with wrong bytes" if s["readers_wrong_bytes"] else ""
        ended = "".join(f", {n} ended by the relay: {why}"
                        for why, n in s["readers_ended_by_relay"].items())
        serial = fmt(s["serial_mb_s_median"], ".1f")
        if s["scene"] != "single":
            serial += f" (x{fmt(s['serial_ratio_median'], '.2f')})"
        ratio = ("-" if s["scene"] == "single" else
                 f"x{fmt(s['ratio_min'], '.2f')} / x{fmt(s['ratio_median'], '.2f')}")
        print(f"| {s['relay']} | {s['scene']} | {fmt(s['reader_mb_s_min'], '.1f')} / "
              f"{fmt(s['reader_mb_s_median'], '.1f')} | {ratio} | {serial} | "
              f"{fmt(s['cpu_s_per_serial_mb_median'], '.4f')} / "
              f"{fmt(s['cpu_s_per_delivered_mb_median'], '.4f')} | "
              f"{s['readers_whole_and_exact']} whole{wrong}{ended}{frozen}{errors} "
              f"| {fate_text(s)} |")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bytes", type=int, default=20_000_000, help="flood size per scene")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--rate", type=float, default=0.0,
                   help="MB/s the pty is fed at (a device's pace); 0: as fast as it takes")
    p.add_argument("--relay", nargs="+", default=["velmaro", "ser2net", "ser2net-tuned"],
                   choices=["velmaro", "ser2net", "ser2net-tuned"])
    p.add_argument("--headless", default=os.path.join(ROOT, "build/src/app/velmaro-headless"))
    p.add_argument("--port", type=int, default=3000)
    p.add_argument("--stall", type=float, default=20.0,
                   help="seconds without progress after which a scene counts as frozen")
    p.add_argument("--timeout", type=float, default=120.0, help="bound on one flood")
    p.add_argument("--start-timeout", type=float, default=5.0)
    p.add_argument("--settle", type=float, default=0.2)
    p.add_argument("--silent-hold", type=float, default=4.0,
                   help="seconds the silent client stays unread after the readers end")
    p.add_argument("--silent-drain", type=float, default=10.0,
                   help="bound on reading what the silent client was given")
    p.add_argument("--json", help="default: build/bench-results/<time>-clients.json")
    opts = p.parse_args()

    if "velmaro" in opts.relay and not os.access(opts.headless, os.X_OK):
        sys.exit(f"clients_bench: no relay at {opts.headless} (build velmaro-headless)")
    if any(r.startswith("ser2net") for r in opts.relay) and not shutil.which("ser2net"):
        sys.exit("clients_bench: ser2net is not installed (bench/clients.sh installs it)")

    started = datetime.datetime.now(datetime.timezone.utc)
    with open("/proc/loadavg") as f:
        load = f.read().strip()
    print(f"# {started:%Y-%m-%d %H:%M:%S} UTC, nproc {os.cpu_count()}, load average {load}; "
          f"{opts.bytes} bytes per flood, "
          f"{'as fast as the pty takes' if not opts.rate else f'fed at {opts.rate} MB/s'}, "
          f"{opts.runs} runs, relays {' '.join(opts.relay)}",
          flush=True)

    workdir = tempfile.mkdtemp(prefix="clients-bench-")
    table = relays(opts, workdir)
    scenes = SCENES
    samples = []
    for run in range(opts.runs):
        data = os.urandom(opts.bytes)
        names = list(table)
        names = names[run % len(names):] + names[:run % len(names)]  # rotate the order
        for name in names:
            for scene, readers, silent in scenes:
                log = os.path.join(workdir, f"{name}-{readers}-{silent}-{run}.log")
                sample = {"relay": name, "scene": scene, "run": run}
                try:
                    sample.update(run_scene(table[name], readers, silent, data, opts, log))
                except SceneError as e:
                    sample["error"] = str(e)
                with open(log, errors="replace") as f:
                    sample["relay_log_tail"] = f.read()[-2000:]
                samples.append(sample)
                rates = [r["mb_s"] for r in sample.get("readers", [])]
                print(f"run {run} {name:14} {scene:10} "
                      + (f"error: {sample['error']}" if "error" in sample else
                         f"readers MB/s {min(rates):.1f}-{max(rates):.1f}, serial "
                         f"{sample['serial_mb_s']:.1f} MB/s"
                         + (" FROZEN" if sample["frozen"] else "")
                         + (f", silent got {sample['silent']['got']} ({sample['silent']['end']})"
                            if "silent" in sample else "")),
                      file=sys.stderr, flush=True)

    summaries = [summarize(samples, name, scene) for name in table for scene, _, _ in scenes]
    print_table(summaries)
    with open("/proc/loadavg") as f:
        print(f"# load average at the end: {f.read().strip()}")

    out = opts.json
    if not out:
        os.makedirs(os.path.join(ROOT, "build/bench-results"), exist_ok=True)
        out = os.path.join(ROOT, "build/bench-results",
                           f"{started:%Y%m%dT%H%M%SZ}-clients.json")
    with open(out, "w") as f:
        json.dump({"started_utc": started.isoformat(), "loadavg_start": load,
                   "nproc": os.cpu_count(), "options": vars(opts),
                   "summaries": summaries, "samples": samples}, f, indent=1)
    print(f"# JSON: {out}")
    shutil.rmtree(workdir, ignore_errors=True)
    bad = any(s.get("error") for s in samples)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
