#!/usr/bin/env python3
"""The stream test's counts, on which its loss figures rest: where each
datagram lands in the stream, what the harness's own socket dropped, and a
whole stream through a small relay that throws datagrams away on purpose.
Real pseudo-terminals and sockets on 127.0.0.1; no timing is checked."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clients_scene import open_raw_pty  # noqa: E402
from relay_transfer import CheckFailed, reap  # noqa: E402
from udp_stream import StreamTally, enlarge_receive_buffer, socket_drops, stream  # noqa: E402

DATA = os.urandom(4096)


def cuts(*bounds):
    return [DATA[a:b] for a, b in zip(bounds, bounds[1:])]


class TallyTest(unittest.TestCase):
    def test_counts(self):
        cases = [
            # name, datagrams that arrive, lost (in gaps), missing (all), gaps, unplaced
            ("whole", cuts(0, 100, 1000, 4096), 0, 0, 0, 0),
            ("one skipped", cuts(0, 100) + cuts(600, 4096), 500, 500, 1, 0),
            ("end missing", cuts(0, 100, 3000), 0, 1096, 0, 0),
            ("start missing", cuts(10, 4096), 10, 10, 1, 0),
            # Too short to place: its 4 bytes count among the 104 skipped.
            ("short piece after a gap", cuts(0, 100) + [DATA[200:204]] + cuts(204, 4096),
             104, 104, 1, 4),
        ]
        for name, datagrams, lost, missing, gaps, unplaced in cases:
            with self.subTest(name):
                tally = StreamTally(DATA)
                for datagram in datagrams:
                    tally.place(datagram)
                self.assertEqual((tally.lost, tally.missing(), tally.gaps, tally.unplaced),
                                 (lost, missing, gaps, unplaced))
                self.assertEqual(tally.datagrams, len(datagrams))

    def test_bytes_that_fit_nowhere_ahead_fail(self):
        changed = bytearray(DATA[100:200])
        changed[50] ^= 0xFF
        cases = [
            ("changed", cuts(0, 100) + [bytes(changed)]),
            ("duplicated", cuts(0, 100, 200) + cuts(100, 200)),
            ("reordered", cuts(0, 100) + cuts(200, 300) + cuts(100, 200)),
            ("beyond the end", [DATA, DATA[:100]]),
        ]
        for name, datagrams in cases:
            with self.subTest(name):
                tally = StreamTally(DATA)
                with self.assertRaises(CheckFailed):
                    for datagram in datagrams:
                        tally.place(datagram)


class SocketDropsTest(unittest.TestCase):
    def test_overflow_of_a_small_buffer_is_counted(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            receiver.bind(("127.0.0.1", 0))
            self.assertEqual(socket_drops(receiver), 0)
            for _ in range(64):
                sender.sendto(b"x" * 1000, receiver.getsockname())
            self.assertGreater(socket_drops(receiver), 0)

    def test_the_buffer_asked_for_is_granted_at_least(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            granted = enlarge_receive_buffer(sock, 16 << 20)
            limit = int(open("/proc/sys/net/core/rmem_max").read())
            # Past rmem_max only with CAP_NET_ADMIN; the kernel reports double.
            self.assertGreaterEqual(granted, 2 * min(16 << 20, limit))


class StreamThroughALossyRelayTest(unittest.TestCase):
    """A relay in a child process sends what it reads from the pty slave in
    1000-byte datagrams and throws every fourth away: the tally must find
    exactly the bytes it threw away missing, and every other byte in place."""

    def test_missing_bytes_are_the_ones_thrown_away(self):
        data = os.urandom(300_000)
        master, slave, _ = open_raw_pty()
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        enlarge_receive_buffer(receiver, 8 << 20)
        receiver.bind(("127.0.0.1", 0))
        receiver.setblocking(False)
        report_rd, report_wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            thrown = 0
            try:
                os.close(master)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                    pending, pieces = b"", 0
                    for _ in range(1_000_000):
                        if pieces * 1000 >= len(data):
                            break
                        pending += os.read(slave, 4096)
                        while len(pending) >= 1000:
                            piece, pending = pending[:1000], pending[1000:]
                            pieces += 1
                            if pieces % 4 == 0:
                                thrown += len(piece)
                            else:
                                out.sendto(piece, receiver.getsockname())
            finally:
                os.write(report_wr, str(thrown).encode())
                os._exit(0)
        os.close(report_wr)
        try:
            tally, t0, sent_at, last = stream(master, receiver, data, timeout=30, stall=10,
                                              quiet=0.3)
            thrown = int(os.read(report_rd, 64))
        finally:
            for fd in (master, slave, report_rd):
                os.close(fd)
            reap(pid)
        drops = socket_drops(receiver)
        receiver.close()
        self.assertGreater(thrown, 0)
        self.assertEqual(drops, 0)
        self.assertEqual(tally.missing(), thrown)
        self.assertEqual(tally.arrived, len(data) - thrown)
        self.assertLessEqual(t0, sent_at)
        self.assertLessEqual(t0, last)


if __name__ == "__main__":
    unittest.main()
