"""One measurement of the TLS benchmark: one relay process on a fresh
pseudo-terminal, one TCP client on 127.0.0.1 (plain, or Python's `ssl` with a
client certificate), the same bytes each way in turn.

The client runs in a forked child so that reading the socket and writing the
pty master do not share one Python thread. It connects, finishes the
handshake and sends one byte that must come out of the master: then the relay
serves it, and the flood that follows must reach it whole. Then:

  serial -> network: the parent writes the flood into the master, the child
                     reads it from the socket;
  network -> serial: the child sends it, the parent reads it from the master.

Each reader hashes what it got and checks each chunk against the flood at its
offset, and then waits a moment for anything that should not follow. Every
wait is bounded; a direction with no progress for `stall` seconds fails with
how far it got.
"""

import hashlib
import json
import os
import re
import resource
import select
import signal
import socket
import ssl
import time

PTY_WRITE = 1 << 16
PTY_READ = 1 << 16
EXTRA_WAIT = 0.2  # how long a reader waits for bytes that should not come
now = time.monotonic  # CLOCK_MONOTONIC: one clock for the parent and the child


# The pseudo-terminal, the relay process and its CPU time, as the several-clients
# scene has them.
from clients_scene import cpu_seconds, open_raw_pty, start_relay, stop_relay  # noqa: E402


class SceneError(Exception):
    """The measurement failed; the message says where and why."""


def log_tail(log_path, size=600):
    try:
        with open(log_path, "rb") as f:
            return f.read().decode(errors="replace")[-size:].strip()
    except OSError:
        return ""


def wait_for_port(relay, proc, log_path, timeout):
    """The port the relay listens on: fixed for relays that are told it,
    read from the relaying line for those that choose their own."""
    if relay.get("port") is not None:
        return relay["port"]
    pattern = re.compile(relay["port_pattern"])
    deadline = now() + timeout
    while now() < deadline:
        found = pattern.search(log_tail(log_path, 1 << 16))
        if found:
            return int(found.group(1))
        if proc.poll() is not None:
            raise SceneError("the relay ended before it said where it listens")
        time.sleep(0.02)
    raise SceneError(f"the relay did not say where it listens within {timeout:.0f} s; "
                     f"it said: {log_tail(log_path) or 'nothing'}")


# ---- the client (in the child) ---------------------------------------------

def connect(port, tls, timeout):
    """Connects (retrying while the relay is not yet listening) and, for TLS,
    finishes the handshake. Returns the socket and the handshake's seconds."""
    deadline = now() + timeout
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(max(0.1, deadline - now()))
        try:
            sock.connect(("127.0.0.1", port))
            break
        except OSError as e:
            sock.close()
            if now() > deadline:
                raise SceneError(f"cannot connect to 127.0.0.1:{port}: {e}") from None
            time.sleep(0.05)
    handshake = 0.0
    if tls is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(tls["ca"])
        context.load_cert_chain(tls["client_cert"], tls["client_key"])
        t = now()
        try:
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
        except (ssl.SSLError, OSError) as e:
            raise SceneError(f"TLS handshake with 127.0.0.1:{port} failed: {e}") from None
        handshake = now() - t
    return sock, handshake


def receive(sock, data, opts):
    """Reads len(data) bytes from the socket. Returns the report."""
    total = len(data)
    digest = hashlib.sha256()
    buffer = bytearray(opts.recv_size)
    view = memoryview(buffer)
    expected = memoryview(data)
    got, first_bad, end, last = 0, None, "complete", None
    progress = now()
    sock.settimeout(0.5)
    while got < total:
        if now() - progress > opts.stall:
            end = "stalled"
            break
        try:
            n = sock.recv_into(view, min(opts.recv_size, total - got))
        except socket.timeout:
            continue
        except OSError as e:
            end = f"error: {e}"
            break
        if n == 0:
            end = "end of stream"
            break
        progress = last = now()
        digest.update(view[:n])
        # A bytearray against a buffer compares with memcmp; a memoryview
        # would compare byte by byte and make the client the bottleneck.
        if first_bad is None and buffer[:n] != expected[got:got + n]:
            first_bad = got + next(i for i in range(n) if buffer[i] != data[got + i])
        got += n
    extra = 0
    if end == "complete":
        sock.settimeout(EXTRA_WAIT)
        try:
            extra = sock.recv_into(view, 1)
        except (socket.timeout, OSError):
            pass
    return {"got": got, "extra": extra, "sha256": digest.hexdigest(), "first_bad": first_bad,
            "end": end, "last": last}


def send(sock, data, opts):
    view = memoryview(data)
    sent = 0
    sock.settimeout(opts.stall)
    try:
        while sent < len(view):
            sent += sock.send(view[sent:sent + opts.send_size])
    except (OSError, socket.timeout) as e:
        return {"sent": sent, "end": f"error: {e}"}
    return {"sent": sent, "end": "complete"}


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def client_main(port, tls, data, opts, report_fd, command_fd):
    def tell(message):
        os.write(report_fd, (json.dumps(message) + "\n").encode())

    def timed(step, sock):
        # The client's own CPU: on two cores it competes with the relay, so a
        # client that works harder for TLS slows the relay it measures.
        cpu = own_cpu_seconds()
        report = step(sock, data, opts)
        report["client_cpu_s"] = own_cpu_seconds() - cpu
        return report

    commands = os.fdopen(command_fd, "r")
    try:
        sock, handshake = connect(port, tls, opts.start_timeout)
        if opts.nodelay:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        hello = {"handshake_s": handshake}
        if tls is not None:
            hello["version"] = sock.version()
            hello["cipher"] = list(sock.cipher())
        sock.sendall(b"\x00")
        tell(hello)
        tell(timed(receive, sock))
        if commands.readline().strip() != "send":
            return
        tell(timed(send, sock))
        commands.readline()  # the parent has read what it needs: close now
        sock.close()
    except SceneError as e:
        tell({"error": str(e)})
    except Exception as e:  # noqa: BLE001 - whatever it is, the parent must hear it
        tell({"error": f"client failed: {type(e).__name__}: {e}"})


def fork_client(port, tls, data, opts, keep_closed):
    report_rd, report_wr = os.pipe()
    command_rd, command_wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            for fd in (report_rd, command_wr, *keep_closed):
                os.close(fd)
            client_main(port, tls, data, opts, report_wr, command_rd)
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(report_wr)
    os.close(command_rd)
    return pid, os.fdopen(report_rd, "rb"), command_wr


def read_report(reports, timeout, what):
    ready, _, _ = select.select([reports], [], [], timeout)
    line = reports.readline() if ready else b""
    if not line:
        raise SceneError(f"the client said nothing {what} within {timeout:.0f} s"
                         if not ready else f"the client ended {what}")
    message = json.loads(line)
    if "error" in message:
        raise SceneError(message["error"])
    return message


# ---- the serial side (in the parent) ---------------------------------------

def read_master(master, count, timeout):
    """Reads `count` bytes from the master (the client's byte that says the
    relay serves it)."""
    got = b""
    deadline = now() + timeout
    while len(got) < count:
        left = deadline - now()
        if left <= 0:
            raise SceneError(f"the relay passed {len(got)} of {count} bytes to the serial side "
                             f"within {timeout:.0f} s")
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            try:
                got += os.read(master, count - len(got))
            except BlockingIOError:
                pass
    return got


def flood_master(master, data, stall):
    """Writes `data` into the master as fast as the pty takes it. Returns the
    bytes taken."""
    view = memoryview(data)
    sent, progress = 0, now()
    poller = select.poll()
    poller.register(master, select.POLLOUT)
    while sent < len(data) and now() - progress <= stall:
        if not poller.poll(200):
            continue
        try:
            n = os.write(master, view[sent:sent + PTY_WRITE])
        except BlockingIOError:
            continue
        sent += n
        progress = now()
    return sent


def drain_master(master, data, stall):
    """Reads len(data) bytes from the master, as `receive` does the socket."""
    total = len(data)
    digest = hashlib.sha256()
    got, first_bad, end, last = 0, None, "complete", None
    progress = now()
    poller = select.poll()
    poller.register(master, select.POLLIN)
    while got < total:
        if now() - progress > stall:
            end = "stalled"
            break
        if not poller.poll(200):
            continue
        try:
            chunk = os.read(master, min(PTY_READ, total - got))
        except BlockingIOError:
            continue
        progress = last = now()
        digest.update(chunk)
        if first_bad is None and chunk != data[got:got + len(chunk)]:
            first_bad = got + next(i for i in range(len(chunk)) if chunk[i] != data[got + i])
        got += len(chunk)
    extra = 0
    if end == "complete" and poller.poll(int(EXTRA_WAIT * 1000)):
        try:
            extra = len(os.read(master, 1))
        except BlockingIOError:
            pass
    return {"got": got, "extra": extra, "sha256": digest.hexdigest(), "first_bad": first_bad,
            "end": end, "last": last}


def verdict(direction, report, expected_sha256, total):
    """Why the bytes that came are not the flood, or None when they are."""
    if report["end"] != "complete":
        return (f"{direction}: {report['end']} after {report['got']} of {total} bytes"
                + (f" (wrong from byte {report['first_bad']})"
                   if report["first_bad"] is not None else ""))
    if report["sha256"] != expected_sha256:
        return (f"{direction}: the {total} bytes differ from what was sent (SHA-256 "
                f"{report['sha256'][:16]}... instead of {expected_sha256[:16]}...), first at "
                f"byte {report['first_bad']}")
    if report["extra"]:
        return f"{direction}: more bytes came after the {total} that were sent"
    return None


def run_scene(relay, data, expected_sha256, opts, log_path):
    """relay: make_argv(pty) gives the command line; `port` is where it
    listens, or `port_pattern` finds it in the log; `tls` (or None) is what
    the client needs. Returns the measurement; raises SceneError."""
    total = len(data)
    master, slave, pty_path = open_raw_pty()
    proc = start_relay(relay["make_argv"](pty_path), log_path)
    pid, reports, commands = None, None, None
    try:
        port = wait_for_port(relay, proc, log_path, opts.start_timeout)
        pid, reports, commands = fork_client(port, relay["tls"], data, opts, [master, slave])
        hello = read_report(reports, opts.start_timeout + 5, "after connecting")
        if read_master(master, 1, opts.start_timeout) != b"\x00":
            raise SceneError("the client's first byte came out of the serial side changed")

        # Serial to network.
        cpu0 = cpu_seconds(proc.pid)
        t0 = now()
        taken = flood_master(master, data, opts.stall)
        if taken < total:
            raise SceneError(f"serial -> network: the pty took only {taken} of {total} bytes "
                             f"(no progress for {opts.stall:.0f} s)")
        up = read_report(reports, opts.stall + EXTRA_WAIT + 5, "while reading the flood")
        cpu1 = cpu_seconds(proc.pid)
        wrong = verdict("serial -> network", up, expected_sha256, total)
        if wrong:
            raise SceneError(wrong)

        # Network to serial.
        os.write(commands, b"send\n")
        t1 = now()
        down = drain_master(master, data, opts.stall)
        cpu2 = cpu_seconds(proc.pid)
        sent = read_report(reports, opts.stall + 5, "while sending")
        wrong = verdict("network -> serial", down, expected_sha256, total)
        if wrong:
            raise SceneError(wrong + f" (the client sent {sent['sent']}: {sent['end']})")
        os.write(commands, b"bye\n")

        def per_mb(a, b):
            return None if a is None or b is None else (b - a) / (total / 1e6)

        return {
            "handshake_ms": hello["handshake_s"] * 1000,
            "version": hello.get("version"),
            "cipher": hello.get("cipher"),
            "ser_net_mb_s": total / 1e6 / (up["last"] - t0),
            "net_ser_mb_s": total / 1e6 / (down["last"] - t1),
            "ser_net_cpu_s_per_mb": per_mb(cpu0, cpu1),
            "net_ser_cpu_s_per_mb": per_mb(cpu1, cpu2),
            "ser_net_client_cpu_s_per_mb": up["client_cpu_s"] / (total / 1e6),
            "net_ser_client_cpu_s_per_mb": sent["client_cpu_s"] / (total / 1e6),
        }
    except SceneError as e:
        if proc.poll() is not None:
            raise SceneError(f"{e}; the relay exited with status {proc.returncode}: "
                             f"{log_tail(log_path) or 'it said nothing'}") from None
        raise
    finally:
        if pid is not None:
            # A closed command pipe tells a waiting client to end.
            os.close(commands)
            reports.close()
            reap_client(pid, 3.0)
        stop_relay(proc)
        os.close(master)
        os.close(slave)


def reap_client(pid, seconds):
    """Waits (bounded) for the client to end, and kills it past the bound."""
    deadline = now() + seconds
    while now() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0]:
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
