#!/usr/bin/env python3
"""vnc_shows_window.py PROGRAM: the window seen from afar through Qt's own VNC
platform, as README tells users without a desktop. Starts PROGRAM with no
display at all on `-platform vnc` (port 0: the system picks a free one, read
back from the process's listening socket), speaks RFB to it on 127.0.0.1 and
passes when the screen has the asked size and what it shows is not one flat
colour (the form was painted). Every wait is bounded."""
import os
import socket
import struct
import subprocess
import sys
import time

WIDTH, HEIGHT = 1300, 800
BOUND = 30.0


def listening_port(pid):
    """The TCP port the process listens on, from /proc; None while it has none."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    return int(fields[1].split(":")[1], 16)
    return None


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        piece = connection.recv(size - len(data))
        if not piece:
            raise RuntimeError(f"the server closed after {len(data)} of {size} bytes")
        data += piece
    return data


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def main():
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.pop("QT_QPA_PLATFORM", None)
    program = subprocess.Popen(
        [sys.argv[1], "-platform", f"vnc:size={WIDTH}x{HEIGHT}:port=0"],
        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + BOUND
        port = None
        while port is None and program.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
            port = listening_port(program.pid)
        if port is None:
            fail(f"no VNC port; status {program.poll()}")
        with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as vnc:
            version = read_exactly(vnc, 12)
            if not version.startswith(b"RFB 003."):
                fail(f"not an RFB server: {version!r}")
            vnc.sendall(b"RFB 003.003\n")
            (security,) = struct.unpack(">I", read_exactly(vnc, 4))
            if security != 1:  # 1: no authentication, the only kind 3.3 offers here
                fail(f"security type {security}")
            vnc.sendall(b"\x01")  # ClientInit, shared
            width, height = struct.unpack(">HH", read_exactly(vnc, 4))
            pixel_format = read_exactly(vnc, 16)
            (name_length,) = struct.unpack(">I", read_exactly(vnc, 4))
            read_exactly(vnc, name_length)
            if (width, height) != (WIDTH, HEIGHT):
                fail(f"screen {width}x{height}, asked {WIDTH}x{HEIGHT}")
            bytes_per_pixel = pixel_format[0] // 8
            # As viewers do: the pixel format first (the server's own; Qt's
            # server reads past its buffer when an update is asked without
            # one), then raw pixels only, the encoder it takes from this list.
            vnc.sendall(b"\x00\x00\x00\x00" + pixel_format)
            vnc.sendall(struct.pack(">BBHi", 2, 0, 1, 0))
            # The form is painted once shown: ask for the whole screen until
            # it holds more than one colour.
            colours = set()
            while len(colours) < 2 and time.monotonic() < deadline:
                vnc.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, WIDTH, HEIGHT))
                kind, _, rectangles = struct.unpack(">BBH", read_exactly(vnc, 4))
                if kind != 0:
                    fail(f"server message {kind}, expected a framebuffer update")
                for _ in range(rectangles):
                    _, _, w, h, encoding = struct.unpack(">HHHHi", read_exactly(vnc, 12))
                    if encoding != 0:
                        fail(f"encoding {encoding}, asked raw")
                    pixels = read_exactly(vnc, w * h * bytes_per_pixel)
                    step = bytes_per_pixel * 97  # a sample is enough
                    colours.update(pixels[i:i + bytes_per_pixel] for i in range(0, len(pixels), step))
                if len(colours) < 2:
                    time.sleep(0.2)
            if len(colours) < 2:
                fail("the screen stayed one flat colour: nothing was painted")
        print(f"ok: {WIDTH}x{HEIGHT} over RFB on port {port}, {len(colours)} colours sampled")
    finally:
        program.kill()
        program.wait(timeout=BOUND)


if __name__ == "__main__":
    main()
