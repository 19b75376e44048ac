"""The comparison's tables: each relay's throughput, CPU per MB and latency
over its passing runs, the stream test's losses, and the ratios to the
baseline relay taken run by run (same moment, same data), which are the
figures to trust on a shared machine."""

import statistics

MB = 1e6
LABELS = {"s2n": "ser->net", "n2s": "net->ser", "both": "both(sum)", "lat": "lat rt",
          "stream": "stream"}
median = statistics.median


def percentile(values, q):
    values = sorted(values)
    k = (len(values) - 1) * q
    low = int(k)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (k - low)


def pick(samples, relay, test, run=None):
    return [s for s in samples if s["relay"] == relay and s["test"] == test
            and (run is None or s["run"] == run)]


def throughput_table(args, names, samples):
    lines = [f"{'relay':<16} {'test':<10} {'ok':>5} {'MB/s med':>9} {'min':>8} {'max':>8} "
             f"{'relay CPU s/MB':>15} {'bench CPU s/MB':>15}"]
    lines.append("-" * len(lines[0]))
    for name in names:
        for test in args.tests:
            if test in ("lat", "stream"):
                continue
            tried = pick(samples, name, test)
            ok = [s for s in tried if s["ok"]]
            head = f"{name:<16} {LABELS[test]:<10} {len(ok):>2}/{len(tried):<2}"
            if not ok:
                lines.append(f"{head} {'(no passing run)':>27}")
                continue
            rates = [s["mbps"] for s in ok]
            relay_cpu = median(s["relay_cpu_s"] / (s["bytes"] / MB) for s in ok)
            bench_cpu = median(s["bench_cpu_s"] / (s["bytes"] / MB) for s in ok)
            both = ""
            if test == "both":
                both = (f"  [s2n {median(s['s2n_mbps'] for s in ok):.1f}, "
                        f"n2s {median(s['n2s_mbps'] for s in ok):.1f}]")
            lines.append(f"{head} {median(rates):>9.2f} {min(rates):>8.2f} {max(rates):>8.2f} "
                         f"{'-' if name == 'raw-pty' else format(relay_cpu, '.5f'):>15} "
                         f"{bench_cpu:>15.5f}{both}")
    return lines


def stream_table(args, names, samples):
    lines = [f"\nser->net stream over UDP: the pty written at full pace, no window; MB/s of "
             f"what arrived (kernel arrival stamps), missing = bytes sent that never arrived; "
             f"harness receive buffer {args.stream_buffer} bytes asked"]
    head = (f"{'relay':<16} {'ok':>5} {'MB/s med':>9} {'min':>8} {'max':>8} {'missing med':>12} "
            f"{'max':>8} {'pty MB/s':>9} {'datagram B':>11} {'relay CPU s/MB':>15} "
            f"{'bench CPU s/MB':>15}")
    lines += [head, "-" * len(head)]
    for name in names:
        tried = pick(samples, name, "stream")
        if not tried:
            continue
        ok = [s for s in tried if s["ok"]]
        row = f"{name:<16} {len(ok):>2}/{len(tried):<2}"
        if not ok:
            lines.append(f"{row} {'(no passing run)':>27}")
            continue
        rates = [s["mbps"] for s in ok]
        missing = [100 * s["missing_fraction"] for s in ok]
        lines.append(
            f"{row} {median(rates):>9.2f} {min(rates):>8.2f} {max(rates):>8.2f} "
            f"{median(missing):>11.2f}% {max(missing):>7.2f}% "
            f"{median(s['sent_mbps'] for s in ok):>9.2f} "
            f"{median(s['mean_datagram'] for s in ok):>11.0f} "
            f"{median(s['relay_cpu_s'] / (s['bytes'] / MB) for s in ok):>15.5f} "
            f"{median(s['bench_cpu_s'] / (s['bytes'] / MB) for s in ok):>15.5f}")
    return lines


def latency_table(args, names, samples):
    lines = [f"\nlatency: {args.lat_size}-byte message, {args.lat_rounds} rounds per run, "
             f"pooled over passing runs; ms"]
    head = (f"{'relay':<16} {'ok':>5} {'net->ser med':>13} {'p99':>8} {'ser->net med':>13} "
            f"{'p99':>8} {'round trip med':>15} {'p99':>8}")
    lines += [head, "-" * len(head)]
    for name in names:
        tried = pick(samples, name, "lat")
        ok = [s for s in tried if s["ok"]]
        rounds = [r for s in ok for r in s["samples"]]
        if not rounds:
            lines.append(f"{name:<16} {0:>2}/{len(tried):<2} (no passing run)")
            continue
        cells = []
        for i in range(3):
            ms = [r[i] * 1e3 for r in rounds]
            cells.append(f"{median(ms):>{13 if i < 2 else 15}.3f} {percentile(ms, 0.99):>8.3f}")
        lines.append(f"{name:<16} {len(ok):>2}/{len(tried):<2} " + " ".join(cells))
    return lines


def ratio_lines(args, names, samples):
    base = args.baseline or next((n for n in names if n != "raw-pty"), names[0])
    lines = [f"\nratio to {base}, median of the per-run ratios (same run, same data); "
             f"throughput and stream: >1 is faster; lat rt: >1 is slower"]
    for name in names:
        if name == base:
            continue
        parts = []
        for test in args.tests:
            ratios = []
            for run in range(args.runs):
                a = [s for s in pick(samples, base, test, run) if s["ok"]]
                b = [s for s in pick(samples, name, test, run) if s["ok"]]
                if not (a and b):
                    continue
                if test == "lat":
                    ratios.append(median(r[2] for r in b[0]["samples"])
                                  / median(r[2] for r in a[0]["samples"]))
                else:
                    ratios.append(b[0]["mbps"] / a[0]["mbps"])
            if ratios:
                parts.append(f"{LABELS[test]} x{median(ratios):.3f}")
        lines.append(f"  {name:<16} " + (", ".join(parts) or "(no run where both passed)"))
    return lines


def report(args, names, samples):
    lines = [f"\nmode={args.mode} bytes/direction={args.bytes} runs={args.runs} "
             f"(MB = 10^6 bytes; CPU = on-CPU seconds of the relay's process tree "
             f"during the transfer)"]
    lines += throughput_table(args, names, samples)
    if "stream" in args.tests:
        lines += stream_table(args, names, samples)
    if "lat" in args.tests:
        lines += latency_table(args, names, samples)
    if len(names) > 1:
        lines += ratio_lines(args, names, samples)
    return "\n".join(lines)
