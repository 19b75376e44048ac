"""Moving and checking bytes through a relay: the network ends the harness
holds, the transfer both ways at once (one poll() loop over the pty master
and the socket), the bare pty with no relay, and the latency rounds.

Every chunk that arrives is compared with the bytes expected at its offset,
so data must come byte-exact and in order; a byte more than was sent fails,
and after a transfer 0.1 s more must stay silent.
"""

import json
import os
import select
import signal
import socket
import time

READ_SIZE = 1 << 18
PTY_WRITE = 1 << 16
TCP_WRITE = 1 << 18
POLLIN, POLLOUT = select.POLLIN, select.POLLOUT
POLLBAD = select.POLLERR | select.POLLHUP | select.POLLNVAL
TAIL = 0.1  # how long nothing more may come after a transfer
now = time.perf_counter


class CheckFailed(Exception):
    """Wrong, missing or extra bytes, a timeout, or a relay that died."""


def read_ready(fd, what):
    """What a non-blocking descriptor has now (b"" when nothing); a read
    error fails the check, naming `what`."""
    try:
        return os.read(fd, READ_SIZE)
    except BlockingIOError:
        return b""
    except OSError as e:
        raise CheckFailed(f"reading {what}: {e}") from None


def check(expected, offset, chunk, what):
    n = len(chunk)
    if offset + n > len(expected):
        raise CheckFailed(f"{what}: {offset + n - len(expected)} byte(s) more than the "
                          f"{len(expected)} sent")
    if expected[offset:offset + n] != chunk:
        want = expected[offset:offset + n]
        i = next(i for i in range(n) if want[i] != chunk[i])
        raise CheckFailed(f"{what}: byte {offset + i} is {chunk[i]:#04x}, "
                          f"not the {want[i]:#04x} sent")


class FdEnd:
    """The pty slave as the far end: the bare pty, no relay."""

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)

    def fileno(self):
        return self.fd

    def send(self, view):
        return os.write(self.fd, view[:PTY_WRITE])

    def recv(self):
        return os.read(self.fd, READ_SIZE)

    def close(self):
        pass


class TcpEnd:
    datagrams = False

    def __init__(self, sock):
        self.sock = sock
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def fileno(self):
        return self.sock.fileno()

    def send(self, view):
        return self.sock.send(view[:TCP_WRITE])

    def recv(self):
        chunk = self.sock.recv(READ_SIZE)
        if not chunk:
            raise CheckFailed("the relay closed the TCP connection")
        return chunk

    def close(self):
        self.sock.close()


class UdpEnd:
    datagrams = True

    def __init__(self, sock, relay_address, datagram_size):
        self.sock, self.relay_address, self.size = sock, relay_address, datagram_size
        sock.setblocking(False)

    def fileno(self):
        return self.sock.fileno()

    def send(self, view):
        n = min(len(view), self.size)
        self.sock.sendto(view[:n], self.relay_address)
        return n

    def recv(self):
        return self.sock.recvfrom(65536)[0]

    def close(self):
        self.sock.close()


def transfer(master, net, to_net, to_serial, timeout, stall, window=None):
    """Writes `to_net` into the pty master and `to_serial` into the network
    end at once, and reads and checks both sides. `window` (UDP, which has no
    flow control) bounds the bytes in flight each way. Returns the time of
    the first write and of the last byte in each direction."""
    up, down = memoryview(to_net), memoryview(to_serial)
    up_sent = up_got = down_sent = down_got = 0
    datagrams = getattr(net, "datagrams", False)
    poller = select.poll()
    poller.register(master, POLLIN)
    poller.register(net.fileno(), POLLIN)
    wanted = {master: POLLIN, net.fileno(): POLLIN}
    t0 = now()
    deadline, progress = t0 + timeout, t0
    up_done = t0 if not up else None
    down_done = t0 if not down else None

    def room(sent, got, total):
        return sent < total and (window is None or sent - got < window)

    for _ in range(100_000_000):  # bounded; the deadline ends it first
        for fd, events in ((master, POLLIN | (POLLOUT if room(up_sent, up_got, len(up)) else 0)),
                           (net.fileno(),
                            POLLIN | (POLLOUT if room(down_sent, down_got, len(down)) else 0))):
            if wanted[fd] != events:
                poller.modify(fd, events)
                wanted[fd] = events
        for fd, events in poller.poll(100):
            if fd == master:
                if events & (POLLIN | POLLBAD):
                    chunk = read_ready(master, "the pty master")
                    if chunk:
                        check(to_serial, down_got, chunk, "net->ser")
                        down_got += len(chunk)
                        progress = now()
                        if down_got == len(down):
                            down_done = progress
                if events & POLLOUT and up_sent < len(up):
                    try:
                        up_sent += os.write(master, up[up_sent:up_sent + PTY_WRITE])
                    except BlockingIOError:
                        pass
                continue
            if events & (POLLIN | POLLBAD):
                for _k in range(64 if datagrams else 1):
                    try:
                        chunk = net.recv()
                    except (BlockingIOError, InterruptedError):
                        break
                    except ConnectionError as e:
                        raise CheckFailed(f"network receive: {e}") from None
                    check(to_net, up_got, chunk, "ser->net")
                    up_got += len(chunk)
                    progress = now()
                    if up_got == len(up):
                        up_done = progress
            if events & POLLOUT:
                for _k in range(64 if datagrams else 1):
                    if not room(down_sent, down_got, len(down)):
                        break
                    try:
                        down_sent += net.send(down[down_sent:])
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError as e:
                        raise CheckFailed(f"network send: {e}") from None
        if up_got == len(up) and down_got == len(down):
            break
        t = now()
        where = f"ser->net {up_got}/{len(up)}, net->ser {down_got}/{len(down)} bytes"
        if t > deadline:
            raise CheckFailed(f"timeout after {timeout:.0f} s: {where}")
        if t - progress > stall:
            raise CheckFailed(f"no progress for {stall:.0f} s: {where}"
                              + (" (a datagram lost?)" if datagrams else ""))
    end = now() + TAIL
    while now() < end:
        for fd, _events in poller.poll(max(1, int((end - now()) * 1000))):
            try:
                chunk = os.read(master, READ_SIZE) if fd == master else net.recv()
            except (BlockingIOError, InterruptedError):
                continue
            if fd == master:
                check(to_serial, down_got, chunk, "net->ser")
            else:
                check(to_net, up_got, chunk, "ser->net")
    return t0, up_done, down_done


def bare_pty_end(fd, to_write, expected, timeout, stall, what):
    """One side of the bare pty: writes `to_write` into fd while reading and
    checking `expected` from it. Returns when the last expected byte came."""
    out = memoryview(to_write)
    written = got = 0
    poller = select.poll()
    poller.register(fd, POLLIN)
    wanted = POLLIN
    t0 = now()
    deadline, progress = t0 + timeout, t0
    done = t0 if not expected else None
    for _ in range(100_000_000):  # bounded; the deadline ends it first
        events_wanted = POLLIN | (POLLOUT if written < len(out) else 0)
        if events_wanted != wanted:
            poller.modify(fd, events_wanted)
            wanted = events_wanted
        for _fd, events in poller.poll(100):
            if events & (POLLIN | POLLBAD):
                chunk = read_ready(fd, "the pty")
                if chunk:
                    check(expected, got, chunk, what)
                    got += len(chunk)
                    progress = now()
                    if got == len(expected):
                        done = progress
            if events & POLLOUT and written < len(out):
                try:
                    written += os.write(fd, out[written:written + PTY_WRITE])
                    progress = now()
                except BlockingIOError:
                    pass
        if got == len(expected) and written == len(out):
            break
        t = now()
        if t > deadline:
            raise CheckFailed(f"timeout after {timeout:.0f} s: {what} {got}/{len(expected)} bytes")
        if t - progress > stall:
            raise CheckFailed(f"no progress for {stall:.0f} s: {what} {got}/{len(expected)} bytes")
    end = now() + TAIL
    while now() < end:
        if poller.poll(max(1, int((end - now()) * 1000))):
            try:
                check(expected, got, os.read(fd, READ_SIZE), what)
            except BlockingIOError:
                continue
    return done


def bare_pty(master, slave, to_net, to_serial, timeout, stall):
    """The ceiling of this set-up: this process drives the master, a forked
    child the slave, as a relay would from a process of its own. Returns the
    times as transfer() does, and both processes' CPU seconds."""
    result_rd, result_wr = os.pipe()
    go_rd, go_wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        result = {"ok": False, "error": "the slave side ended early"}
        try:
            os.close(result_rd)
            os.close(go_wr)
            os.read(go_rd, 1)
            result = {"ok": True, "t": bare_pty_end(slave, to_serial, to_net,
                                                    timeout, stall, "ser->net")}
        except CheckFailed as e:
            result = {"ok": False, "error": str(e)}
        except BaseException as e:  # noqa: BLE001 - never fall back into the parent's code
            result = {"ok": False, "error": repr(e)}
        finally:
            try:
                os.write(result_wr, json.dumps(result).encode())
            finally:
                os._exit(0)
    os.close(result_wr)
    os.close(go_rd)
    before = os.times()
    t0 = now()
    raw = b""
    try:
        os.write(go_wr, b"g")
        down_done = bare_pty_end(master, to_net, to_serial, timeout, stall, "net->ser")
        if select.select([result_rd], [], [], timeout)[0]:
            raw = os.read(result_rd, 65536)
    finally:
        reap(pid)
        os.close(result_rd)
        os.close(go_wr)
    after = os.times()
    if not raw:
        raise CheckFailed("bare pty: the slave side gave no result within the timeout")
    result = json.loads(raw)
    if not result["ok"]:
        raise CheckFailed(result["error"])
    cpu = sum(after[:4]) - sum(before[:4])  # user, system, children's user and system
    return t0, result["t"], down_done, cpu


def reap(pid):
    """Collects the child, killing it past a bound of 3 s."""
    for _ in range(300):
        if os.waitpid(pid, os.WNOHANG) != (0, 0):
            return
        time.sleep(0.01)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    os.waitpid(pid, 0)


def _wait_for(read, fd, expected, deadline, what):
    got = b""
    poller = select.poll()
    poller.register(fd, POLLIN)
    for _ in range(1_000_000):
        if len(got) >= len(expected):
            break
        left = deadline - now()
        if left <= 0:
            raise CheckFailed(f"latency {what}: {len(got)}/{len(expected)} bytes in time")
        if poller.poll(max(1, int(left * 1000))):
            try:
                chunk = read()
            except (BlockingIOError, InterruptedError):
                continue
            check(expected, len(got), chunk, f"latency {what}")
            got += chunk
    return now()


def _send_all(send, data, deadline, what):
    view, sent = memoryview(data), 0
    for _ in range(1_000_000):
        if sent >= len(data):
            return
        if now() > deadline:
            raise CheckFailed(f"latency {what}: could not send in time")
        try:
            sent += send(view[sent:])
        except BlockingIOError:
            time.sleep(0.0005)


def latency(master, net, rounds, size, per_round):
    """Each round sends `size` bytes into the network end and times their
    way out of the master (net->ser), then at once writes other bytes into
    the master, as a device answering at once would, and times them to the
    network end (ser->net). Returns (net->ser, ser->net, round trip) a round."""
    samples = []
    for _ in range(rounds):
        request, answer = os.urandom(size), os.urandom(size)
        t0 = now()
        deadline = t0 + per_round
        _send_all(net.send, request, deadline, "net->ser")
        t1 = _wait_for(lambda: os.read(master, READ_SIZE), master, request, deadline, "net->ser")
        _send_all(lambda view: os.write(master, view), answer, deadline, "ser->net")
        t2 = _wait_for(net.recv, net.fileno(), answer, deadline, "ser->net")
        samples.append((t1 - t0, t2 - t1, t2 - t0))
    return samples
