#!/usr/bin/python3
"""velmaro-headless as an RFC 2217 server, driven by pyserial's own RFC 2217
client (Debian's python3-serial): line settings as the pseudo-terminal sees
them, 1 MiB of random bytes both ways with every 0xFF value, purge, DTR/RTS
and break answered on a device without modem lines, the modem lines readable
at once after opening, a second client waiting for the first, a raw TCP
client that never negotiates, the start settings back after each client and
after SIGTERM with a client connected, captures that hold the wire and
port bytes, and two clients and a monitor at once (one controls the port).

Usage: rfc2217_pyserial.py PATH-TO-velmaro-headless
"""
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

import serial

RELAY = sys.argv[1]
MIB = 1 << 20
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def telnet_data(stream):
    """The data bytes of a Telnet stream: commands dropped, IAC IAC as 0xFF."""
    out = bytearray()
    i, n = 0, len(stream)
    while i < n:
        b = stream[i]
        if b != 0xFF:
            out.append(b)
            i += 1
            continue
        verb = stream[i + 1]
        if verb == 0xFF:
            out.append(0xFF)
            i += 2
        elif 251 <= verb <= 254:
            i += 3
        elif verb == 250:  # SB ... IAC SE
            i += 2
            while not (stream[i] == 0xFF and stream[i + 1] == 240):
                i += 2 if stream[i] == 0xFF else 1
            i += 2
        else:
            i += 2
    return bytes(out)


class Port:
    """The pseudo-terminal's master: the far side of the serial port."""

    def __init__(self, keep_slave=False):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        tty.setraw(slave)
        # A descriptor of the slave held open keeps its termios readable
        # after the relay closed its own.
        self.slave = slave if keep_slave else None
        if not keep_slave:
            os.close(slave)
        os.set_blocking(self.master, False)
        self.received = bytearray()  # everything the relay wrote to the port
        self.sent = bytearray()      # everything written into the port

    def line(self):
        # On Linux the master's termios calls act on the slave's settings.
        attrs = termios.tcgetattr(self.master if self.slave is None else self.slave)
        return attrs[5], bool(attrs[2] & termios.CSTOPB)  # output speed code, 2 stop bits

    def write(self, data, bound=30):
        deadline = time.monotonic() + bound
        view = memoryview(data)
        while view:
            try:
                done = os.write(self.master, view[:65536])
                self.sent += view[:done]
                view = view[done:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError("the port took no more bytes")
                select.select([], [self.master], [], 0.05)

    def read_until(self, count, bound=60):
        """Reads until `count` more bytes came; returns them."""
        start = len(self.received)
        deadline = time.monotonic() + bound
        while len(self.received) - start < count and time.monotonic() < deadline:
            select.select([self.master], [], [], 0.05)
            try:
                self.received += os.read(self.master, 65536)
            except BlockingIOError:
                pass
        return bytes(self.received[start:])


def wait_for(predicate, bound=10):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def read_exactly(client, count, bound=120):
    got = bytearray()
    deadline = time.monotonic() + bound
    while len(got) < count and time.monotonic() < deadline:
        got += client.read(min(65536, count - len(got)))
    return bytes(got)


def recv_exactly(sock, count, bound=10):
    """Reads a plain socket until `count` bytes came or `bound` seconds passed."""
    got = b""
    deadline = time.monotonic() + bound
    while len(got) < count and time.monotonic() < deadline:
        part = sock.recv(count - len(got))
        if not part:
            break
        got += part
    return got


def stop_relay_and_port(relay, port):
    """Ends a relay still running and gives the pseudo-terminal back."""
    if relay.poll() is None:
        relay.kill()
        relay.communicate()
    os.close(port.slave)
    os.close(port.master)


def main():
    folder = tempfile.mkdtemp(prefix="velmaro-rfc2217-")
    port = Port()
    streams = ["serial-rx", "net-tx", "net-rx", "serial-tx"]
    args = [RELAY, "--port", port.path, "--baud", "115200", "--protocol", "rfc2217-server",
            "--local-ip", "127.0.0.1", "--local-port", "0", "--flush-ms", "5"]
    for stream in streams:
        args += ["--capture", "%s=%s/%s.dat" % (stream, folder, stream)]
    err = open(os.path.join(folder, "relay.err"), "w+")
    relay = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err)
    try:
        run(relay, port, err)
    finally:
        if relay.poll() is None:
            relay.send_signal(signal.SIGTERM)
    try:
        out = relay.communicate(timeout=30)[0].decode()
    except subprocess.TimeoutExpired:
        relay.kill()
        out = relay.communicate()[0].decode()
        check(False, "the relay did not end after SIGTERM")
    check(relay.returncode == 0, "relay exit status %s" % relay.returncode)
    err.seek(0)
    print("relay stderr:\n" + err.read(), flush=True)

    captures = {s: open("%s/%s.dat" % (folder, s), "rb").read() for s in streams}
    check(captures["serial-tx"] == bytes(port.received),
          "serial-tx capture holds exactly the bytes the port was given")
    check(captures["serial-rx"] == bytes(port.sent),
          "serial-rx capture holds exactly the bytes the port sent")
    check(telnet_data(captures["net-rx"]) == captures["serial-tx"],
          "net-rx capture is the Telnet stream whose data went to the port")
    check(telnet_data(captures["net-tx"]) == captures["serial-rx"],
          "net-tx capture is the Telnet stream carrying the port's bytes")
    check(b"\xff\xfa\x2c\x0c\x01\xff\xf0" in captures["net-rx"],
          "net-rx capture holds the client's PURGE-DATA request as sent")
    counts = "serial-rx=%d net-tx=%d net-rx=%d serial-tx=%d" % tuple(
        len(captures[s]) for s in streams)
    check(counts in out, "the counts at exit match the captures: %r in %r" % (counts, out))
    shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def start_relay(args, stderr):
    """Starts the relay; returns it and its RFC 2217 port once it relays."""
    relay = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr)
    try:
        return relay, relaying_port(relay, stderr)
    except BaseException:
        relay.kill()
        relay.communicate()
        raise


def relaying_port(relay, stderr):
    """The RFC 2217 port from the line the relay writes to standard error
    once both sides are up; `stderr` is the file the relay writes to."""
    text = ""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        # pread: the relay shares this file's offset, which must not move.
        text = os.pread(stderr.fileno(), 1 << 20, 0).decode(errors="replace")
        line = [l for l in text.splitlines() if "relaying " in l and ", listening" in l]
        if line:
            # "... rfc2217-server local 127.0.0.1:PORT, listening[ for up to N clients][, ...]"
            return int(line[0].split(" local ")[1].split(",")[0].rsplit(":", 1)[1])
        if relay.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("the relay did not start: " + text)


def run(relay, port, stderr):
    tcp_port = relaying_port(relay, stderr)
    url = "rfc2217://127.0.0.1:%d?timeout=20" % tcp_port
    start_line = port.line()
    check(start_line == (termios.B115200, False), "the port starts at 115200 with 1 stop bit")

    # Line settings, read back on the port side.
    client = serial.serial_for_url(url, baudrate=57600, timeout=1)
    check(port.line() == (termios.B57600, False), "57600 baud reached the port")
    # pyserial reads the lines from the server's last notification, unasked.
    try:
        lines = (client.cts, client.dsr, client.ri, client.cd)
        check(lines == (False, False, False, False),
              "a pseudo-terminal has no modem lines up: %r" % (lines,))
    except serial.SerialException as error:
        check(False, "modem lines unreadable right after opening: %r" % error)
    client.baudrate = 9600
    client.stopbits = serial.STOPBITS_TWO
    check(port.line() == (termios.B9600, True), "9600 baud and 2 stop bits reached the port")

    # 1 MiB each way at once, every 0xFF value included (and runs of them).
    rng = random.Random(2217)
    to_port = bytes(rng.getrandbits(8) for _ in range(MIB - 4096)) + b"\xff" * 4096
    to_client = b"\xff" * 4096 + bytes(rng.getrandbits(8) for _ in range(MIB - 4096))
    writer = threading.Thread(target=client.write, args=(to_port,))
    port_reader_result = {}
    port_reader = threading.Thread(
        target=lambda: port_reader_result.setdefault("got", port.read_until(len(to_port))))
    port_feeder = threading.Thread(target=port.write, args=(to_client,))
    for thread in (writer, port_reader, port_feeder):
        thread.start()
    at_client = read_exactly(client, len(to_client))
    for thread in (writer, port_reader, port_feeder):
        thread.join(120)
    check(port_reader_result.get("got") == to_port, "1 MiB client-to-port arrived exactly")
    check(at_client == to_client, "1 MiB port-to-client arrived exactly")

    # Purge, modem lines, break: each waits for the server's answer and
    # raises when it does not come or differs.
    for name, action in [
        ("reset_input_buffer", client.reset_input_buffer),
        ("reset_output_buffer", client.reset_output_buffer),
        ("DTR off", lambda: setattr(client, "dtr", False)),
        ("DTR on", lambda: setattr(client, "dtr", True)),
        ("RTS off", lambda: setattr(client, "rts", False)),
        ("RTS on", lambda: setattr(client, "rts", True)),
        ("break", lambda: client.send_break(0.05)),
    ]:
        try:
            action()
        except Exception as error:  # pylint: disable=broad-except
            check(False, "%s was not answered as asked: %r" % (name, error))
    port.write(b"after purge \xff\n")
    check(read_exactly(client, 14, 10) == b"after purge \xff\n", "bytes flow after a purge")

    # A second client waits in the backlog while the first holds the port.
    second = {}

    def open_second():
        try:
            second["client"] = serial.serial_for_url(url, baudrate=57600, timeout=1)
        except Exception as error:  # pylint: disable=broad-except
            second["error"] = error

    opener = threading.Thread(target=open_second)
    opener.start()
    time.sleep(1.5)
    check(not second, "the second client waits while the first is connected")
    client.write(b"first \xff")
    check(port.read_until(7, 10) == b"first \xff", "the first client still owns the port")
    client.close()
    opener.join(30)
    check("client" in second, "the second client gets the port once the first leaves: %r" %
          second.get("error"))
    if "client" in second:
        other = second["client"]
        check(port.line() == (termios.B57600, False), "the second client's settings applied")
        other.stopbits = serial.STOPBITS_TWO
        other.write(b"second \xff\x00")
        check(port.read_until(9, 10) == b"second \xff\x00", "second client to port")
        port.write(b"\xffback\xff")
        check(read_exactly(other, 6, 10) == b"\xffback\xff", "port to second client")
        other.close()
    check(wait_for(lambda: port.line() == start_line),
          "the start settings are back after the client left: %r" % (port.line(),))

    # A raw TCP client that never negotiates: no Telnet commands reach it,
    # and 0xFF is doubled both ways.
    raw = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
    raw.sendall(b"raw \xff\xff!")
    check(port.read_until(6, 10) == b"raw \xff!", "a raw client's doubled 0xFF reaches the port once")
    port.write(b"\x00\xff\x01")
    got = recv_exactly(raw, 4)
    check(got == b"\x00\xff\xff\x01", "a raw client gets only the port's bytes, 0xFF doubled: %r" % got)
    raw.close()
    check(wait_for(lambda: port.line() == start_line), "the start settings after the raw client")


def start_settings_after_sigterm():
    """SIGTERM while a client holds the port at its own settings: the port
    gets back the start ones before the relay lets it go."""
    port = Port(keep_slave=True)
    err = tempfile.TemporaryFile(mode="w+")
    relay, tcp_port = start_relay(
        [RELAY, "--port", port.path, "--baud", "115200", "--protocol", "rfc2217-server",
         "--local-ip", "127.0.0.1", "--local-port", "0"], err)
    try:
        client = serial.serial_for_url("rfc2217://127.0.0.1:%d?timeout=20" % tcp_port,
                                       baudrate=9600, stopbits=serial.STOPBITS_TWO, timeout=1)
        check(port.line() == (termios.B9600, True), "the client's 9600 baud and 2 stop bits")
        relay.send_signal(signal.SIGTERM)
        try:
            relay.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            check(False, "the relay did not end after SIGTERM with a client connected")
        check(relay.returncode == 0, "relay exit status %s after SIGTERM" % relay.returncode)
        check(port.line() == (termios.B115200, False),
              "115200 baud and 1 stop bit after SIGTERM: %r" % (port.line(),))
        try:
            client.close()
        except serial.SerialException:
            pass  # the server went first
    finally:
        stop_relay_and_port(relay, port)


def several_clients():
    """Two pyserial clients and a monitor at once: the first to agree the
    option controls the port; pyserial's second client, asking for another
    rate, is told the port's own (and refuses to open, as it should), while
    one asking for the port's rate shares it; both write to the port, all
    three get its bytes, and the start settings come back when the first
    leaves."""
    port = Port(keep_slave=True)
    err = tempfile.TemporaryFile(mode="w+")
    relay, tcp_port = start_relay(
        [RELAY, "--port", port.path, "--baud", "115200", "--protocol", "rfc2217-server",
         "--local-ip", "127.0.0.1", "--local-port", "0", "--flush-ms", "5",
         "--max-clients", "3", "--monitor-port", "0"], err)
    try:
        text = os.pread(err.fileno(), 1 << 20, 0).decode(errors="replace")
        monitor_port = int(text.split("monitor port ")[1].split()[0])
        url = "rfc2217://127.0.0.1:%d?timeout=20" % tcp_port
        first = serial.serial_for_url(url, baudrate=57600, timeout=1)
        check(port.line() == (termios.B57600, False), "the first client set 57600 baud")
        try:
            serial.serial_for_url(url, baudrate=9600, timeout=1)
            check(False, "a second client's 9600 baud was taken while the first controls the port")
        except (serial.SerialException, ValueError) as error:
            # pyserial raises ValueError here, naming the option.
            check("rejected" in str(error), "the second client is told the rate was refused: %r"
                  % error)
        check(port.line() == (termios.B57600, False), "the port kept the first client's rate")
        second = serial.serial_for_url(url, baudrate=57600, timeout=1)
        monitor = socket.create_connection(("127.0.0.1", monitor_port), timeout=10)
        check(wait_for(lambda: "monitor 127.0.0.1:" in
                       os.pread(err.fileno(), 1 << 20, 0).decode(errors="replace")),
              "the monitor was taken")
        monitor.sendall(b"never to the port")
        first.write(b"one \xff;")
        check(port.read_until(7, 10) == b"one \xff;", "the first client writes to the port")
        second.write(b"two;")
        check(port.read_until(4, 10) == b"two;", "the second client writes to the port")
        port.write(b"\xffall\xff")
        check(read_exactly(first, 5, 10) == b"\xffall\xff", "port to the first client")
        check(read_exactly(second, 5, 10) == b"\xffall\xff", "port to the second client")
        got = recv_exactly(monitor, 7)
        check(got == b"\xff\xffall\xff\xff", "the monitor gets the port's stream: %r" % got)
        first.close()
        check(wait_for(lambda: port.line() == (termios.B115200, False)),
              "the start settings are back once the controlling client left")
        second.baudrate = 19200
        check(port.line() == (termios.B19200, False), "the second client took control")
        second.close()
        monitor.close()
        check(port.read_until(1, 0.5) == b"", "nothing the monitor sent reached the port")
        relay.send_signal(signal.SIGTERM)
        relay.communicate(timeout=30)
        check(relay.returncode == 0, "relay exit status %s" % relay.returncode)
        text = os.pread(err.fileno(), 1 << 20, 0).decode(errors="replace")
        check("controls the port" in text and "asked for 9600 baud" in text,
              "standard error tells who controls the port and what was refused")
    finally:
        stop_relay_and_port(relay, port)


if __name__ == "__main__":
    start_settings_after_sigterm()
    several_clients()
    main()
