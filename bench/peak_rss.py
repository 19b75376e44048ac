#!/usr/bin/env python3
"""Runs a relay and, when it has ended, appends its peak resident set size.

usage: peak_rss.py FILE NAME -- COMMAND [ARGS...]

Appends "NAME KIB" to FILE, KIB being the largest VmHWM (peak RSS since its
exec) that /proc showed for COMMAND, and exits with COMMAND's status.
ru_maxrss from wait4 would not do: it keeps the high-water mark of the forked
copy of this Python process from before the exec. VmHWM only grows, so
sampling it every 20 ms and once more when SIGTERM arrives misses at most
what the relay adds in its last moments.

The relay harness stops a relay by sending SIGTERM to its whole process
group: this wrapper has a handler for it, so it lives on to collect the child
(exec gives the child the default action again, so the relay itself still
ends on SIGTERM). A sample costs a few microseconds of CPU.
"""
import os
import signal
import sys
import time


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.stderr.write(__doc__)
        return 2
    out, name, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    # Until the exec, the child is a copy of this process and /proc would show
    # its size: wait for the exec to close the (close-on-exec) pipe first.
    execed, child_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(execed)
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    os.close(child_end)
    os.read(execed, 1)
    os.close(execed)
    peak = 0

    def sample(*_):
        nonlocal peak
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError, IndexError):
            pass

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, sample)
    for _ in range(100_000_000):  # bounded; the relay ends long before
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        sample()
        time.sleep(0.02)
    with open(out, "a") as f:
        f.write(f"{name} {peak}\n")
    return os.waitstatus_to_exitcode(status) if status else 0


if __name__ == "__main__":
    sys.exit(main())
