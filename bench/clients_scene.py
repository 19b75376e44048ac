"""One scene of the several-clients benchmark: one relay process, one
pseudo-terminal as its serial port, some TCP clients on 127.0.0.1, one flood
of random bytes into the pty master.

Every client connects, and is known to be served, before the flood starts, so
each reader must get exactly the whole flood. Readers run in forked children
(one each) so that checking 15 streams spreads over both cores instead of
queueing behind one Python thread. A silent client connects and never reads
until the readers are done; then it is drained to see what it was given and
whether the relay ended it.

Every wait is bounded: a scene with no progress for `stall` seconds ends and
is reported as frozen, with the bytes each reader got.
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import termios
import time
import tty

RECV_SIZE = 1 << 18
PTY_WRITE = 1 << 16
# A reader wakes only once this much has come (less near the end): a relay
# that sends every small serial read on its own would otherwise have fifteen
# Python readers waking for each, and measure the harness instead.
LOW_WATER = 1 << 16
now = time.monotonic  # one clock for the parent and the forked readers


class SceneError(Exception):
    """The scene could not be set up (relay never listened, a client unserved)."""


def open_raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[2] |= termios.CLOCAL | termios.CREAD
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    # The slave stays open here too, unread, so that the master never sees EIO
    # while the relay opens or closes the device.
    return master, slave, os.ttyname(slave)


def cpu_seconds(pid):
    """utime+stime of the whole process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_relay(argv, log_path):
    log = open(log_path, "wb")
    try:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
    finally:
        log.close()


def stop_relay(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=3)


def connect_clients(port, count, start_timeout, proc):
    clients = []
    deadline = now() + start_timeout
    while len(clients) < count:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(1.0)
            sock.connect(("127.0.0.1", port))
            clients.append(sock)
        except OSError:
            sock.close()
            if proc.poll() is not None:
                raise SceneError(f"relay exited with status {proc.returncode}")
            if now() > deadline:
                raise SceneError(f"only {len(clients)} of {count} clients connected")
            time.sleep(0.05)
    return clients


def wait_until_served(clients, master, timeout):
    """Each client sends one byte towards the device; once all of them come
    out of the master, the relay has taken every connection in, so each one
    gets the flood from its first byte."""
    for sock in clients:
        sock.sendall(b"\x00")
    got = 0
    deadline = now() + timeout
    while got < len(clients):
        left = deadline - now()
        if left <= 0:
            raise SceneError(f"only {got} of {len(clients)} clients are served")
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            try:
                got += len(os.read(master, 4096))
            except BlockingIOError:
                pass


def read_stream(sock, data, stall, deadline, low_water=1):
    """Reads one client's stream, checking every chunk against the flood at
    its offset. Returns what a reader reports."""
    got, exact, end, first, last = 0, True, "complete", None, None
    sock.settimeout(0.5)
    progress = now()
    total = len(data)
    water = 1
    while got < total:
        if min(low_water, total - got) != water:
            water = min(low_water, total - got)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, water)
        t = now()
        if t - progress > stall:
            end = "stalled"
            break
        if t > deadline:
            end = "timeout"
            break
        try:
            chunk = sock.recv(RECV_SIZE)
        except socket.timeout:
            continue
        except ConnectionResetError:
            end = "reset"
            break
        if not chunk:
            end = "eof"
            break
        progress = last = now()
        if first is None:
            first = last
        if exact and chunk != data[got:got + len(chunk)]:
            exact = False
        got += len(chunk)
    if water != 1:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1)
    if got > total:
        exact, end = False, "extra"
    elif end == "complete":
        # Nothing may follow the flood (a duplicate or an echo would).
        sock.settimeout(0.1)
        try:
            if sock.recv(1):
                exact, end = False, "extra"
        except (socket.timeout, ConnectionResetError):
            pass
    return {"got": got, "exact": exact and got <= total, "end": end,
            "first": first, "last": last}


def fork_reader(sock, data, stall, deadline, keep):
    """A child reads `sock` and writes its report (one JSON line) to a pipe."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(rd)
            for fd in keep:  # the relay must see this child's peers close when they end
                if fd not in (sock.fileno(), wr):
                    try:
                        os.close(fd)
                    except OSError:
                        pass
            report = read_stream(sock, data, stall, deadline, LOW_WATER)
            os.write(wr, (json.dumps(report) + "\n").encode())
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(wr)
    return pid, rd


def flood(master, data, stall, deadline, rate=0.0):
    """Writes `data` into the master as fast as the pty takes it, or at
    `rate` bytes a second (a device's own pace) when given. Returns the bytes
    taken and the time of the last progress."""
    view = memoryview(data)
    sent, last = 0, now()
    start = last
    poller = select.poll()
    poller.register(master, select.POLLOUT)
    while sent < len(data):
        t = now()
        if t - last > stall or t > deadline:
            break
        if rate and sent >= rate * (t - start):
            time.sleep(min(0.005, (sent - rate * (t - start)) / rate + 0.0005))
            last = now()
            continue
        if not poller.poll(200):
            continue
        try:
            n = os.write(master, view[sent:sent + PTY_WRITE])
        except BlockingIOError:
            continue
        if n > 0:
            sent += n
            last = now()
    return sent, last


def collect(readers, deadline):
    """Waits (bounded) for every reader's report. Returns the reports, the
    time the last one came in and the readers' CPU seconds."""
    reports, buffers = {}, {rd: b"" for _, rd in readers}
    pending = {rd for _, rd in readers}
    while pending and now() < deadline:
        ready, _, _ = select.select(list(pending), [], [], 0.5)
        for rd in ready:
            chunk = os.read(rd, 65536)
            buffers[rd] += chunk
            if not chunk:
                pending.discard(rd)
                if buffers[rd]:
                    reports[rd] = json.loads(buffers[rd])
    done = now()
    out, cpu = [], 0.0
    for pid, rd in readers:
        if rd in pending:  # a reader past every bound: ended here
            os.kill(pid, signal.SIGKILL)
        usage = os.wait4(pid, 0)[2]
        cpu += usage.ru_utime + usage.ru_stime
        os.close(rd)
        out.append(reports.get(rd, {"got": 0, "exact": False, "end": "lost",
                                    "first": None, "last": None}))
    return out, done, cpu


def read_log(log_path):
    with open(log_path, "rb") as f:
        return f.read().decode(errors="replace")


def why_ended(relay, log_text, address):
    """The relay's own words for ending the client at `address`, if it has
    a pattern for them and said so."""
    pattern = relay.get("ended_pattern")
    if not pattern:
        return None
    found = re.search(pattern.format(client=re.escape(address)), log_text)
    return found.group(1) if found else None


def watch_log(relay, log_path, address, until):
    """Waits until the relay logs ending `address`, or `until`. Returns the
    time it was seen, or None."""
    while True:
        if why_ended(relay, read_log(log_path), address):
            return now()
        if now() >= until:
            return None
        time.sleep(0.05)


def drain_silent(sock, data, timeout):
    """Reads what the silent client was given, until the relay ends it, it
    has the whole flood, or a second passes with nothing."""
    sock.setblocking(True)
    report = read_stream(sock, data, stall=1.0, deadline=now() + timeout)
    return {"got": report["got"], "exact_prefix": report["exact"], "end": report["end"]}


def run_scene(relay, readers, silent, data, opts, log_path):
    """relay: make_argv(pty) gives its command line; ended_pattern (or None)
    finds, for a client's {client} address, why the relay ended it."""
    master, slave, pty_path = open_raw_pty()
    argv = relay["make_argv"](pty_path)
    proc = start_relay(argv, log_path)
    clients, children = [], []
    try:
        clients = connect_clients(opts.port, readers + silent, opts.start_timeout, proc)
        wait_until_served(clients, master, opts.start_timeout)
        time.sleep(opts.settle)
        deadline = now() + opts.timeout
        addresses = ["%s:%d" % c.getsockname() for c in clients]
        keep = [c.fileno() for c in clients] + [master, slave]
        for sock in clients[:readers]:
            children.append(fork_reader(sock, data, opts.stall, deadline, keep))
        for sock in clients[:readers]:
            sock.close()  # the child holds it now
        silent_socks = clients[readers:]

        cpu0 = cpu_seconds(proc.pid)
        t0 = now()
        sent, t_sent = flood(master, data, opts.stall, deadline, opts.rate * 1e6)
        reports, t_done, readers_cpu = collect(children, deadline + opts.stall + 5)
        cpu1 = cpu_seconds(proc.pid)
        children = []

        result = {
            "serial_taken": sent,
            "serial_seconds": t_sent - t0,
            "serial_mb_s": sent / 1e6 / max(t_sent - t0, 1e-9),
            "cpu_s": None if cpu0 is None or cpu1 is None else cpu1 - cpu0,
            # Shows whether the harness's readers, not the relay, were the limit.
            "readers_cpu_s": readers_cpu,
            "wall_s": t_done - t0,
            "readers": [],
            "relay_alive": proc.poll() is None,
        }
        for r in reports:
            seconds = (r["last"] - t0) if r["last"] else None
            result["readers"].append({
                "got": r["got"], "exact": r["exact"], "end": r["end"],
                "mb_s": r["got"] / 1e6 / seconds if seconds else 0.0,
                "seconds": seconds,
            })
        result["frozen"] = sent < len(data) or any(r["end"] == "stalled" for r in reports)

        if silent_socks:
            hold_until = t_done + opts.silent_hold
            seen = None
            if relay.get("ended_pattern"):
                seen = watch_log(relay, log_path, addresses[readers], hold_until)
            else:
                time.sleep(max(0.0, hold_until - now()))
            fate = drain_silent(silent_socks[0], data, opts.silent_drain)
            fate["cut_logged_after_s"] = None if seen is None else seen - t0
            fate["relay_says"] = why_ended(relay, read_log(log_path), addresses[readers])
            result["silent"] = fate
        log_text = read_log(log_path)
        for report, address in zip(result["readers"], addresses):
            report["relay_says"] = why_ended(relay, log_text, address)
        return result
    finally:
        for pid, rd in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(rd)
        for sock in clients:
            sock.close()
        stop_relay(proc)
        os.close(master)
        os.close(slave)
