"""Serial to network over UDP as a streaming device drives it: the harness
writes the pty master as fast as the pty takes the bytes, with no window and
no waiting for what arrived, and counts what reaches its UDP socket and what
never does.

UDP has no flow control, so a relay that cannot keep up, or that drops a
datagram its socket would not take, loses bytes: that is the figure. The
harness's own socket must not be the cause, so its receive buffer is made
large enough to hold the whole stream (SO_RCVBUFFORCE when allowed), and the
kernel's count of datagrams that socket dropped is read after the test: a
drop there fails the test, since the loss would then be the harness's.

Arrival times are the kernel's receive timestamps (SO_TIMESTAMPNS), not the
moment the harness got round to reading, so a harness that reads late does
not make a relay look slow.

Each datagram must be a piece of the stream at or after the point where the
previous one ended; the bytes skipped in between are counted as lost. The
data is random, so a datagram of 8 bytes or more matches in one place only; a
shorter one that does not continue the stream where expected is counted as
unplaced rather than guessed at. Bytes that match nowhere ahead (changed,
duplicated, reordered, or beyond the end) fail the test.
"""

import os
import select
import socket
import struct
import time

from relay_transfer import PTY_WRITE, TAIL, CheckFailed

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux, asm-generic
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
TIMESPEC = struct.Struct("qq")
SHORTEST_PLACEABLE = 8
DATAGRAM_MAX = 65536


def realtime():
    return time.clock_gettime(time.CLOCK_REALTIME)


def enlarge_receive_buffer(sock, wanted):
    """Asks for `wanted` bytes of receive buffer, past net.core.rmem_max when
    the process may (CAP_NET_ADMIN). Returns what the kernel granted (it
    reports twice the size asked for, its bookkeeping included)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, wanted)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, wanted)
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def socket_drops(sock):
    """Datagrams the kernel dropped at this socket for want of buffer room:
    the last column of its line in /proc/net/udp, found by inode."""
    inode = str(os.fstat(sock.fileno()).st_ino)
    try:
        with open("/proc/net/udp") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 12 and fields[9] == inode:
                    return int(fields[-1])
    except OSError:
        pass
    return None


class StreamTally:
    """Places each datagram in the stream and counts what arrived, what was
    skipped and what could not be placed."""

    def __init__(self, data):
        self.data = data
        self.offset = 0  # where the next datagram should start
        self.arrived = self.lost = self.unplaced = self.datagrams = self.gaps = 0

    def place(self, chunk):
        n = len(chunk)
        self.datagrams += 1
        self.arrived += n
        if self.data[self.offset:self.offset + n] == chunk:
            self.offset += n
            return
        if n < SHORTEST_PLACEABLE:
            self.unplaced += n
            return
        at = self.data.find(chunk, self.offset)
        if at < 0:
            raise CheckFailed(f"ser->net stream: a {n}-byte datagram is not a piece of the "
                              f"stream after byte {self.offset} (changed, duplicated, "
                              f"reordered or more than was sent)")
        self.lost += at - self.offset
        self.gaps += 1
        self.offset = at + n

    def missing(self):
        """Bytes that never came: the gaps, and whatever the end lacks."""
        return len(self.data) - (self.arrived - self.unplaced)


def stream(master, sock, data, timeout, stall, quiet):
    """Floods `data` into the master and tallies what reaches `sock` (bound,
    non-blocking, with SO_TIMESTAMPNS on). The stream is over once the pty
    has taken everything and either every byte is accounted for or nothing
    has come for `quiet` seconds. Returns the tally, the realtime of the
    first write, of the last byte the pty took and of the last arrival."""
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    tally = StreamTally(data)
    view = memoryview(data)
    buffer = bytearray(DATAGRAM_MAX)
    ancillary = socket.CMSG_SPACE(TIMESPEC.size)
    poller = select.poll()
    poller.register(master, select.POLLOUT)
    poller.register(sock.fileno(), select.POLLIN)
    sent = 0
    t0 = realtime()
    deadline, progress = t0 + timeout, t0
    sent_at = last_arrival = None
    for _ in range(100_000_000):  # bounded; the deadline ends it first
        for fd, events in poller.poll(50):
            if fd == master:
                try:
                    sent += os.write(master, view[sent:sent + PTY_WRITE])
                    progress = realtime()
                except BlockingIOError:
                    continue
                if sent == len(data):
                    sent_at = progress
                    poller.unregister(master)
                continue
            for _k in range(256):
                try:
                    n, cmsgs, _flags, _peer = sock.recvmsg_into([buffer], ancillary)
                except (BlockingIOError, InterruptedError):
                    break
                tally.place(buffer[:n])
                progress = realtime()
                for level, kind, payload in cmsgs:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = TIMESPEC.unpack(payload[:TIMESPEC.size])
                        last_arrival = seconds + nanoseconds / 1e9
                if last_arrival is None or last_arrival < t0:
                    last_arrival = progress  # no stamp: the time it was read
        t = realtime()
        if sent_at is not None and (tally.offset == len(data) or t - progress > quiet):
            break
        if t > deadline:
            raise CheckFailed(f"ser->net stream: timeout after {timeout:.0f} s, the pty took "
                              f"{sent} of {len(data)} bytes")
        if sent_at is None and t - progress > stall:
            raise CheckFailed(f"ser->net stream: the pty took only {sent} of {len(data)} bytes "
                              f"(no progress for {stall:.0f} s)")
    end = realtime() + TAIL
    while realtime() < end:
        if poller.poll(max(1, int((end - realtime()) * 1000))):
            try:
                n = sock.recv_into(buffer)
            except BlockingIOError:
                continue
            tally.place(buffer[:n])
    return tally, t0, sent_at, last_arrival


def stream_result(tally, t0, sent_at, last_arrival, drops, receive_buffer):
    """The figures of one stream test; raises CheckFailed when they are not
    the relay's own."""
    total = len(tally.data)
    if drops:
        raise CheckFailed(f"ser->net stream: the harness's socket dropped {drops} datagrams "
                          f"(receive buffer {receive_buffer} bytes), so the loss would be the "
                          f"harness's, not the relay's: give a larger --stream-buffer")
    if tally.arrived == 0:
        raise CheckFailed(f"ser->net stream: none of the {total} bytes arrived")
    delivered = tally.arrived - tally.unplaced
    seconds = last_arrival - t0
    return {
        "bytes": delivered,
        "seconds": seconds,
        "mbps": delivered / 1e6 / seconds,
        "sent_mbps": total / 1e6 / (sent_at - t0),
        "missing_bytes": tally.missing(),
        "missing_fraction": tally.missing() / total,
        "gaps": tally.gaps,
        "unplaced_bytes": tally.unplaced,
        "datagrams": tally.datagrams,
        "mean_datagram": tally.arrived / tally.datagrams,
        "harness_drops": drops,
        "receive_buffer": receive_buffer,
    }
