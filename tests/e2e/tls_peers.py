#!/usr/bin/python3
"""velmaro-headless over TLS with real peers: Python's ssl module and the
openssl command-line tool, against certificates this script makes with
openssl (a CA, a server and a client certificate it signed, and another CA
with a client and a server certificate of its own).

Covered: a mutual-TLS tcp-server with 1 MiB each way and a net-tx capture
that holds the cleartext; two TLS clients at once (--max-clients 2); a
refusal table (no client certificate, another CA's certificate, plain TCP
bytes, a source outside the allow list), with one client and with a witness
client connected beside, where no refused peer's byte reaches the port nor
a byte of the port reaches it, each refusal told on standard error and
counted in refused=; openssl s_client with and without a certificate; the
tcp-client role against a Python TLS server (a good server, a wrong
--tls-name, another CA's server, retries with --wait and after a first good
connection); option errors (a key others may read, a key of another
certificate, TLS with udp); rfc2217-server over TLS; the monitor port over
TLS.

Usage: tls_peers.py PATH-TO-velmaro-headless
"""
import os
import queue
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import tty

RELAY = sys.argv[1]
MIB = 1 << 20
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def wait_for(predicate, bound=10):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# ---------------------------------------------------------------- certificates

class Certs:
    """Made with openssl in `folder`: EC P-256 keys, mode 600."""

    def __init__(self, folder):
        self.folder = folder
        self.ca, self.ca_key = self.authority("ca", "Velmaro test CA")
        self.other_ca, self.other_ca_key = self.authority("other-ca", "Another test CA")
        san = "subjectAltName=IP:127.0.0.1,DNS:localhost"
        self.server, self.server_key = self.leaf("server", "localhost", self.ca, self.ca_key, san)
        self.client, self.client_key = self.leaf("client", "velmaro client", self.ca,
                                                 self.ca_key, None)
        self.other_client, self.other_client_key = self.leaf(
            "other-client", "another client", self.other_ca, self.other_ca_key, None)
        self.other_server, self.other_server_key = self.leaf(
            "other-server", "localhost", self.other_ca, self.other_ca_key, san)

    def path(self, name):
        return os.path.join(self.folder, name)

    def openssl(self, *args):
        result = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        if result.returncode != 0:
            raise SystemExit("openssl %s failed: %s" % (" ".join(args), result.stdout.decode()))

    def key(self, name):
        key = self.path(name + ".key")
        self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", key)
        os.chmod(key, 0o600)
        return key

    def authority(self, name, subject):
        key = self.key(name)
        cert = self.path(name + ".pem")
        self.openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
                     "-subj", "/CN=" + subject,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def leaf(self, name, subject, ca, ca_key, san):
        key = self.key(name)
        request = self.path(name + ".csr")
        cert = self.path(name + ".pem")
        self.openssl("req", "-new", "-key", key, "-out", request, "-subj", "/CN=" + subject)
        extensions = self.path(name + ".ext")
        with open(extensions, "w") as out:
            out.write("basicConstraints=CA:FALSE\n")
            if san:
                out.write(san + "\nextendedKeyUsage=serverAuth\n")
            else:
                out.write("extendedKeyUsage=clientAuth\n")
        self.openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions)
        return cert, key

    def server_args(self, with_ca=True):
        args = ["--tls-cert", self.server, "--tls-key", self.server_key]
        return args + (["--tls-ca", self.ca] if with_ca else [])

    def client_context(self, cert=None, key=None):
        """A Python TLS client that checks the server against our CA."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.ca)
        if cert:
            context.load_cert_chain(cert, key)
        return context

    def good_client(self):
        return self.client_context(self.client, self.client_key)

    def server_context(self, cert, key):
        """A Python TLS server that requires a client certificate of our CA."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.load_verify_locations(self.ca)
        context.verify_mode = ssl.CERT_REQUIRED
        return context


# ------------------------------------------------------------ pseudo-terminal

class Port:
    """The pseudo-terminal's master: the far side of the serial port."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        tty.setraw(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.received = bytearray()  # everything the relay wrote to the port
        self.sent = bytearray()      # everything written into the port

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

    def drain(self):
        try:
            while True:
                self.received += os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            pass

    def read_until(self, count, bound=20):
        """Reads until `count` more bytes came; returns them."""
        start = len(self.received)
        deadline = time.monotonic() + bound
        while len(self.received) - start < count and time.monotonic() < deadline:
            select.select([self.master], [], [], 0.05)
            self.drain()
        return bytes(self.received[start:])

    def close(self):
        os.close(self.master)


# ---------------------------------------------------------------------- relay

class Relay:
    """velmaro-headless with its standard output and error in files."""

    def __init__(self, args, port, folder, name):
        self.port = port
        self.err = open(os.path.join(folder, name + ".err"), "w+")
        self.out = open(os.path.join(folder, name + ".out"), "w+")
        self.args = [RELAY, "--port", port.path, "--baud", "115200"] + args
        self.process = subprocess.Popen(self.args, stdout=self.out, stderr=self.err)

    def stderr(self):
        # pread: the relay shares this file's offset, which must not move.
        return os.pread(self.err.fileno(), 1 << 22, 0).decode(errors="replace")

    def stdout(self):
        return os.pread(self.out.fileno(), 1 << 22, 0).decode(errors="replace")

    def relaying(self, bound=30):
        """The relaying line, once the relay wrote it."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            lines = [l for l in self.stderr().splitlines() if ": relaying " in l]
            if lines:
                return lines[0]
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise SystemExit("the relay did not start: %s\n%s" % (" ".join(self.args),
                                                              self.stderr()))

    def listening_port(self):
        line = self.relaying()
        return int(line.split(" local ")[1].split(",")[0].rsplit(":", 1)[1])

    def monitor_port(self):
        return int(self.relaying().split("monitor port ")[1].split(",")[0].split()[0])

    def refused(self):
        """refused= of the last statistics line, or None."""
        counts = re.findall(r" refused=(\d+)", self.stdout())
        return int(counts[-1]) if counts else None

    def wait_refused(self, count, bound=15):
        return wait_for(lambda: self.refused() == count, bound)

    def wait_stderr(self, text, bound=15):
        return wait_for(lambda: text in self.stderr(), bound)

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            check(False, "the relay did not end after SIGTERM: %s" % " ".join(self.args))
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def start_relay(args, port, folder, name):
    relay = Relay(args, port, folder, name)
    relay.relaying()
    return relay


# ------------------------------------------------------------ network helpers

def connect(tcp_port, source="127.0.0.1", bound=10):
    return socket.create_connection(("127.0.0.1", tcp_port), timeout=bound,
                                    source_address=(source, 0))


def connect_tls(tcp_port, context, source="127.0.0.1", bound=10):
    raw = connect(tcp_port, source, bound)
    try:
        return context.wrap_socket(raw, server_hostname="127.0.0.1")
    except BaseException:
        raw.close()
        raise


def local_name(sock):
    host, number = sock.getsockname()
    return "%s:%d" % (host, number)


def recv_exactly(sock, count, bound=20):
    got = bytearray()
    deadline = time.monotonic() + bound
    sock.settimeout(1)
    while len(got) < count and time.monotonic() < deadline:
        try:
            part = sock.recv(min(65536, count - len(got)))
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        if not part:
            break
        got += part
    return bytes(got)


def read_to_end(sock, bound=15):
    """Everything a peer is given until the relay closes it (or an error
    ends it); returns (bytes, how it ended)."""
    got = bytearray()
    deadline = time.monotonic() + bound
    sock.settimeout(1)
    while time.monotonic() < deadline:
        try:
            part = sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (ssl.SSLError, OSError) as error:
            return bytes(got), "error: %r" % error
        if not part:
            return bytes(got), "end"
        got += part
    return bytes(got), "still open after %d s" % bound


def pump(port, to_port, expect_at_port, peers, bound=120):
    """Moves bytes both ways at once in one thread (a TLS socket must not
    be read and written from two threads): `to_port` into the port while
    reading `expect_at_port` bytes from it, and for each peer [socket,
    bytes to send, count to receive] its sends and receives. Returns the
    bytes the port got and each peer's received bytes."""
    deadline = time.monotonic() + bound
    start = len(port.received)
    port_out = memoryview(to_port)
    state = []
    for sock, out, expect in peers:
        sock.setblocking(False)
        state.append({"sock": sock, "out": memoryview(out), "expect": expect,
                      "got": bytearray(), "ended": False})

    def done():
        return (not port_out and len(port.received) - start >= expect_at_port and
                all(not s["out"] and (len(s["got"]) >= s["expect"] or s["ended"])
                    for s in state))

    while not done() and time.monotonic() < deadline:
        readable = [port.master] + [s["sock"] for s in state if not s["ended"]]
        writable = [s["sock"] for s in state if s["out"] and not s["ended"]]
        if port_out:
            writable.append(port.master)
        select.select(readable, writable, [], 0.05)
        port.drain()
        if port_out:
            try:
                done_bytes = os.write(port.master, port_out[:65536])
                port.sent += port_out[:done_bytes]
                port_out = port_out[done_bytes:]
            except BlockingIOError:
                pass
        for s in state:
            if s["ended"]:
                continue
            sock = s["sock"]
            while s["out"]:
                try:
                    sent = sock.send(s["out"][:16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    break
                except (ssl.SSLError, OSError):
                    s["ended"] = True
                    break
                s["out"] = s["out"][sent:]
            while not s["ended"]:
                try:
                    part = sock.recv(65536)
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    break
                except (ssl.SSLError, OSError):
                    s["ended"] = True
                    break
                if not part:
                    s["ended"] = True
                    break
                s["got"] += part
    for s in state:
        s["sock"].setblocking(True)
    port.drain()
    return bytes(port.received[start:]), [bytes(s["got"]) for s in state]


def random_bytes(count, seed, no_ff=False):
    data = random.Random(seed).randbytes(count)
    return data.replace(b"\xff", b"\xfe") if no_ff else data


def announce(title):
    print("--", title, flush=True)


# --------------------------------------------------------------------- scenes

def mutual_tls_exchange(certs, folder):
    """1. A mutual-TLS one-client server: 1 MiB each way, net-tx capture
    holds the cleartext the client received."""
    announce("mutual TLS, one client, 1 MiB each way")
    port = Port()
    capture = os.path.join(folder, "net-tx.dat")
    relay = start_relay(["--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                         "--local-port", "0", "--flush-ms", "5",
                         "--capture", "net-tx=" + capture] + certs.server_args(),
                        port, folder, "mutual")
    try:
        line = relay.relaying()
        check(line.endswith(", over TLS with client certificates"),
              "the relaying line says TLS with client certificates: %r" % line)
        tcp_port = relay.listening_port()
        client = connect_tls(tcp_port, certs.good_client())
        check(client.version() in ("TLSv1.2", "TLSv1.3"), "TLS version %s" % client.version())
        # The probe reaching the port shows the relay took the client: from
        # then on the port's bytes go to it.
        client.sendall(b"probe\n")
        check(port.read_until(6) == b"probe\n", "the probe reached the port")
        to_port = random_bytes(MIB, 1)
        to_client = random_bytes(MIB, 2)
        started = time.monotonic()
        at_port, (at_client,) = pump(port, to_client, len(to_port),
                                     [[client, to_port, len(to_client)]])
        print("   1 MiB each way in %.2f s" % (time.monotonic() - started), flush=True)
        check(at_port == to_port, "1 MiB client-to-port arrived exactly (%d of %d bytes)"
              % (len(at_port), len(to_port)))
        check(at_client == to_client, "1 MiB port-to-client arrived exactly (%d of %d bytes)"
              % (len(at_client), len(to_client)))
        client.close()
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
        with open(capture, "rb") as data:
            captured = data.read()
        check(captured == at_client,
              "the net-tx capture is the cleartext the client received (%d bytes, client got %d)"
              % (len(captured), len(at_client)))
    finally:
        relay.kill()
        port.close()


def two_tls_clients(certs, folder):
    """1b. --max-clients 2: two TLS clients both get the port's bytes, and
    both reach the port."""
    announce("mutual TLS, two clients")
    port = Port()
    relay = start_relay(["--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                         "--local-port", "0", "--flush-ms", "5", "--max-clients", "2"]
                        + certs.server_args(), port, folder, "two")
    try:
        tcp_port = relay.listening_port()
        clients = [connect_tls(tcp_port, certs.good_client()) for _ in range(2)]
        for client in clients:
            check(relay.wait_stderr("client %s connected" % local_name(client)),
                  "the relay tells client %s connected" % local_name(client))
        to_clients = random_bytes(128 * 1024, 3)
        to_port = [random_bytes(64 * 1024, 4), random_bytes(64 * 1024, 5)]
        at_port, received = pump(port, to_clients, 0,
                                 [[c, b"", len(to_clients)] for c in clients])
        for number, got in enumerate(received):
            check(got == to_clients, "client %d got the port's 128 KiB exactly (%d bytes)"
                  % (number + 1, len(got)))
        check(at_port == b"", "nothing reached the port unasked")
        for number, client in enumerate(clients):
            at_port, _ = pump(port, b"", len(to_port[number]), [[client, to_port[number], 0]])
            check(at_port == to_port[number], "client %d's 64 KiB reached the port exactly"
                  % (number + 1))
        for client in clients:
            client.close()
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        port.close()


def refusal_table(certs, folder, witness_beside):
    """2. Refused peers: none of their bytes reach the port, none of the
    port's reach them; each refusal is told and counted."""
    announce("refusals, %s" % ("a witness client beside (--max-clients 2)" if witness_beside
                               else "one-client server"))
    cases = [
        # name, source, how it speaks, what standard error says
        ("no client certificate", "127.0.0.3", "tls-nocert",
         "the TLS handshake failed: peer did not return a certificate"),
        ("another CA's certificate", "127.0.0.4", "tls-other",
         "the client's certificate was not accepted"),
        ("plain TCP bytes", "127.0.0.5", "plain", "the TLS handshake failed"),
        ("outside the allow list", "127.0.0.2", "tls-good", "not in the allow list"),
    ]
    port = Port()
    args = ["--protocol", "tcp-server", "--local-ip", "127.0.0.1", "--local-port", "0",
            "--flush-ms", "5", "--stats", "1", "--allow", "127.0.0.1/32", "--allow",
            "127.0.0.3", "--allow", "127.0.0.4/32", "--allow", "127.0.0.5"]
    if witness_beside:
        args += ["--max-clients", "2"]
    relay = start_relay(args + certs.server_args(), port, folder,
                        "refusals-%d" % witness_beside)
    witness = None
    try:
        tcp_port = relay.listening_port()
        check(wait_for(lambda: relay.refused() == 0), "refused=0 before any refusal: %r"
              % relay.refused())
        if witness_beside:
            witness = connect_tls(tcp_port, certs.good_client())
            check(relay.wait_stderr("client %s connected" % local_name(witness)),
                  "the witness client was taken")
        expected_at_port = bytearray()
        for number, (name, source, how, reason) in enumerate(cases):
            attempt = ("REFUSED PEER %s " % name).encode() * 64
            from_port = ("PORT BYTES WHILE %s " % name).encode() * 16
            raw = connect(tcp_port, source)
            peer_name = local_name(raw)
            peer = raw
            handshake = "none"
            try:
                if how.startswith("tls"):
                    context = {"tls-nocert": certs.client_context(),
                               "tls-other": certs.client_context(certs.other_client,
                                                                 certs.other_client_key),
                               "tls-good": certs.good_client()}[how]
                    try:
                        peer = context.wrap_socket(raw, server_hostname="127.0.0.1")
                        handshake = "done on the client's side"
                    except (ssl.SSLError, OSError) as error:
                        # The socket went with the failed handshake.
                        peer = None
                        handshake = "failed: %r" % error
                if peer is not None:
                    try:
                        peer.sendall(attempt)
                    except (ssl.SSLError, OSError):
                        pass
                # The port speaks while the refused peer's socket is open.
                port.write(from_port)
                got, ending = read_to_end(peer) if peer is not None else (b"", "no handshake")
                print("   %s: handshake %s; the peer's socket: %s" % (name, handshake, ending),
                      flush=True)
                if how == "plain":
                    # At most a TLS alert record (type 21), never port bytes.
                    check(got == b"" or (got[:1] == b"\x15" and len(got) <= 7),
                          "%s: the peer got no bytes but an alert: %r" % (name, got[:64]))
                else:
                    check(got == b"", "%s: the peer got no application bytes: %r"
                          % (name, got[:64]))
                check(not ending.startswith("still open"),
                      "%s: the relay closed the refused peer (%s; handshake %s)"
                      % (name, ending, handshake))
            finally:
                (peer or raw).close()
            check(relay.wait_refused(number + 1),
                  "%s: refused=%d counted: last is %r" % (name, number + 1, relay.refused()))
            told = "TCP server: refused a connection from %s: %s" % (peer_name, reason)
            check(relay.wait_stderr(told), "%s: standard error tells %r" % (name, told))
            if witness is not None:
                got = recv_exactly(witness, len(from_port))
                check(got == from_port, "%s: the witness got the port's bytes meanwhile"
                      % name)
                marker = ("WITNESS AFTER %s;" % name).encode()
                witness.sendall(marker)
                expected_at_port += marker
                check(port.read_until(len(marker)) == marker,
                      "%s: only the witness's marker reached the port, none of the "
                      "refused peer's bytes" % name)
        if witness is None:
            # Nobody was served meanwhile: a good client's marker is the
            # first the port gets.
            good = connect_tls(tcp_port, certs.good_client())
            good.sendall(b"GOOD CLIENT AFTER THE TABLE;")
            expected_at_port += b"GOOD CLIENT AFTER THE TABLE;"
            port.read_until(len(expected_at_port))
            good.close()
        else:
            witness.close()
        port.read_until(1, 0.3)
        check(bytes(port.received) == bytes(expected_at_port),
              "the port got only the good clients' bytes: %r" % bytes(port.received[:200]))
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        port.close()


def read_process_output(process, count, bound=15):
    got = bytearray()
    deadline = time.monotonic() + bound
    fd = process.stdout.fileno()
    while len(got) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            part = os.read(fd, 65536)
            if not part:
                break
            got += part
    return bytes(got)


def s_client(tcp_port, certs, with_cert):
    args = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % tcp_port,
            "-CAfile", certs.ca, "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet"]
    if with_cert:
        args += ["-cert", certs.client, "-key", certs.client_key]
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()


def openssl_s_client(certs, folder):
    """3. openssl s_client: a line each way; without a certificate, refused."""
    announce("openssl s_client")
    port = Port()
    relay = start_relay(["--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                         "--local-port", "0", "--flush-ms", "5", "--stats", "1"]
                        + certs.server_args(), port, folder, "s_client")
    client = None
    try:
        tcp_port = relay.listening_port()
        client = s_client(tcp_port, certs, True)
        client.stdin.write(b"a line from s_client\n")
        client.stdin.flush()
        got = port.read_until(21)
        check(got == b"a line from s_client\n", "s_client's line reached the port: %r" % got)
        port.write(b"a line from the port\n")
        got = read_process_output(client, 21)
        check(got == b"a line from the port\n", "the port's line reached s_client: %r" % got)
        stop_process(client)

        client = s_client(tcp_port, certs, False)
        try:
            client.stdin.write(b"never to the port\n")
            client.stdin.flush()
        except BrokenPipeError:
            pass
        check(relay.wait_refused(1), "s_client without a certificate is counted: refused=%r"
              % relay.refused())
        check(relay.wait_stderr("peer did not return a certificate"),
              "s_client without a certificate is told refused")
        port.write(b"not for the refused s_client\n")
        try:
            client.wait(timeout=10)
            check(client.returncode != 0, "the refused s_client ends in failure: %s"
                  % client.returncode)
        except subprocess.TimeoutExpired:
            check(False, "the refused s_client did not end")
        got = read_process_output(client, 1 << 20, 1)
        check(got == b"", "the refused s_client got nothing: %r" % got)
        stop_process(client)
        check(port.read_until(1, 0.3) == b"", "nothing of the refused s_client reached the port")
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        if client is not None:
            stop_process(client)
        relay.kill()
        port.close()


class TlsServer:
    """A Python TLS server on 127.0.0.1 that requires the runner's client
    certificate; each accepted connection is handshaken with the next
    context of `contexts` (the last one repeats) and put on `results`."""

    def __init__(self, contexts):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.contexts = list(contexts)
        self.results = queue.Queue()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        index = 0
        while not self.stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            context = self.contexts[min(index, len(self.contexts) - 1)]
            index += 1
            raw.settimeout(10)
            try:
                self.results.put(("ok", context.wrap_socket(raw, server_side=True)))
            except (ssl.SSLError, OSError) as error:
                raw.close()
                self.results.put(("failed", error))

    def next(self, bound=20):
        try:
            return self.results.get(timeout=bound)
        except queue.Empty:
            return ("none", None)

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def tcp_client_role(certs, folder):
    """4. --protocol tcp-client over TLS against a Python server."""
    announce("tcp-client against a Python TLS server")
    good = certs.server_context(certs.server, certs.server_key)
    other = certs.server_context(certs.other_server, certs.other_server_key)
    client_args = ["--tls-ca", certs.ca, "--tls-cert", certs.client, "--tls-key",
                   certs.client_key]

    def args(server, extra=()):
        return (["--protocol", "tcp-client", "--remote-ip", "127.0.0.1", "--remote-port",
                 str(server.port), "--flush-ms", "5"] + client_args + list(extra))

    # A good server: bytes both ways.
    port = Port()
    server = TlsServer([good])
    relay = Relay(args(server), port, folder, "client-good")
    try:
        line = relay.relaying()
        check(line.endswith(", over TLS"), "the tcp-client relaying line says TLS: %r" % line)
        kind, conn = server.next()
        if check(kind == "ok", "the runner's client certificate was taken: %s %r"
                 % (kind, conn)):
            conn.sendall(b"probe\n")
            check(port.read_until(6) == b"probe\n", "server to port: the probe")
            to_port = random_bytes(256 * 1024, 6)
            to_server = random_bytes(256 * 1024, 7)
            at_port, (at_server,) = pump(port, to_server, len(to_port),
                                         [[conn, to_port, len(to_server)]])
            check(at_port == to_port, "256 KiB server-to-port arrived exactly")
            check(at_server == to_server, "256 KiB port-to-server arrived exactly")
            conn.close()
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        server.close()
        port.close()

    # Refused at start without --wait: exit 1 and the reason.
    for name, contexts, extra, reason in [
        ("--tls-name wrong.example", [good], ["--tls-name", "wrong.example"],
         "the server's certificate was not accepted: hostname mismatch"),
        ("a server certificate of another CA", [other], [],
         "the server's certificate was not accepted: "),
    ]:
        port = Port()
        server = TlsServer(contexts)
        relay = Relay(args(server, extra), port, folder, "client-refused")
        try:
            try:
                status = relay.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            text = relay.stderr()
            check(status == 1, "%s: the runner exits 1 at start (%s): %s" % (name, status, text))
            expected = "no TLS with 127.0.0.1:%d: %s" % (server.port, reason)
            check(expected in text, "%s: standard error says %r: %r" % (name, expected, text))
            check(port.read_until(1, 0.2) == b"", "%s: nothing reached the port" % name)
        finally:
            relay.kill()
            server.close()
            port.close()

    # --wait: the other CA's server first, then a good one.
    port = Port()
    server = TlsServer([other, good])
    relay = Relay(args(server, ["--wait"]), port, folder, "client-wait")
    try:
        kind, _ = server.next()
        check(kind == "failed", "--wait: the runner refused the other CA's server first")
        check(relay.wait_stderr("the server's certificate was not accepted: unable to get local "
                                "issuer certificate; retrying"),
              "--wait: the refusal is retried: %r" % relay.stderr())
        check("the server's certificate was not accepted" in relay.stderr(),
              "--wait: the reason is told: %r" % relay.stderr())
        kind, conn = server.next(30)
        if check(kind == "ok", "--wait: the good server was connected later: %s" % kind):
            relay.relaying()
            conn.sendall(b"after wait\n")
            check(port.read_until(11) == b"after wait\n", "--wait: server to port")
            port.write(b"back after wait\n")
            check(recv_exactly(conn, 16) == b"back after wait\n", "--wait: port to server")
            conn.close()
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        server.close()
        port.close()

    # After a first good connection (no --wait): a refused server is retried.
    port = Port()
    server = TlsServer([good, other, good])
    relay = Relay(args(server), port, folder, "client-retry")
    try:
        relay.relaying()
        kind, conn = server.next()
        if check(kind == "ok", "retry: the first connection: %s %r" % (kind, conn)):
            conn.sendall(b"first\n")
            check(port.read_until(6) == b"first\n", "retry: server to port, first connection")
            conn.close()
            kind, error = server.next(30)
            check(kind == "failed", "retry: the runner refused the other CA's server: %s"
                  % kind)
            check(relay.wait_stderr("the server's certificate was not accepted"),
                  "retry: the refusal is told: %r" % relay.stderr())
            told = [l for l in relay.stderr().splitlines() if "not accepted" in l]
            check(told and "reconnecting in" in told[0],
                  "retry: the refusal line says it reconnects: %r" % told)
            kind, conn = server.next(30)
            if check(kind == "ok", "retry: a good server is connected again: %s" % kind):
                check(relay.wait_stderr("connected to 127.0.0.1:%d again" % server.port),
                      "retry: standard error tells the connection again")
                conn.sendall(b"again\n")
                check(port.read_until(6) == b"again\n", "retry: server to port again")
                port.write(b"back again\n")
                check(recv_exactly(conn, 11) == b"back again\n", "retry: port to server again")
                conn.close()
        check(relay.process.poll() is None, "retry: the runner still runs")
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        server.close()
        port.close()


def option_errors(certs, folder):
    """5. Options refused before anything opens: exit 2, one line."""
    announce("option errors")
    loose_key = os.path.join(folder, "loose.key")
    shutil.copyfile(certs.server_key, loose_key)
    os.chmod(loose_key, 0o644)
    server = ["--protocol", "tcp-server", "--local-ip", "127.0.0.1", "--local-port", "0"]
    table = [
        ("a key others may read", server + ["--tls-cert", certs.server, "--tls-key", loose_key],
         ["the private key %s may be read by group or others (mode 0644)" % loose_key]),
        # OpenSSL itself refuses a key of another certificate as it loads it
        # ("key values mismatch"); the runner's own check would say "does
        # not belong": either names the key file.
        ("a key of another certificate",
         server + ["--tls-cert", certs.server, "--tls-key", certs.client_key],
         ["the private key %s" % certs.client_key, "mismatch|does not belong"]),
        ("TLS with udp", ["--protocol", "udp", "--local-port", "0", "--remote-port", "9",
                          "--tls-cert", certs.server, "--tls-key", certs.server_key],
         ["--tls-*: TLS is for the TCP links"]),
    ]
    port = Port()
    try:
        for name, args, expected in table:
            result = subprocess.run([RELAY, "--port", port.path] + args,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            text = result.stderr.decode(errors="replace")
            check(result.returncode == 2, "%s: exit status 2, not %s" % (name, result.returncode))
            says = all(any(part in text for part in wanted.split("|")) for wanted in expected)
            check(len(text.splitlines()) == 1 and says,
                  "%s: one line saying %r: %r" % (name, expected, text))
    finally:
        port.close()


def rfc2217_over_tls(certs, folder):
    """6. rfc2217-server over TLS: plain bytes (no 0xFF) both ways."""
    announce("rfc2217-server over TLS")
    port = Port()
    relay = start_relay(["--protocol", "rfc2217-server", "--local-ip", "127.0.0.1",
                         "--local-port", "0", "--flush-ms", "5"] + certs.server_args(),
                        port, folder, "rfc2217")
    try:
        line = relay.relaying()
        check("RFC 2217 server" in line and line.endswith(", over TLS with client certificates"),
              "the rfc2217 relaying line says TLS: %r" % line)
        client = connect_tls(relay.listening_port(), certs.good_client())
        client.sendall(b"probe\n")
        check(port.read_until(6) == b"probe\n", "rfc2217: the probe reached the port")
        to_port = random_bytes(256 * 1024, 8, no_ff=True)
        to_client = random_bytes(256 * 1024, 9, no_ff=True)
        at_port, (at_client,) = pump(port, to_client, len(to_port),
                                     [[client, to_port, len(to_client)]])
        check(at_port == to_port, "rfc2217: 256 KiB client-to-port arrived exactly")
        check(at_client == to_client, "rfc2217: 256 KiB port-to-client arrived exactly (%d)"
              % len(at_client))
        client.close()
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        port.close()


def monitor_over_tls(certs, folder):
    """7. The monitor port speaks TLS: a monitor with a certificate gets
    the port's bytes, one without is refused."""
    announce("monitor port over TLS")
    port = Port()
    relay = start_relay(["--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                         "--local-port", "0", "--flush-ms", "5", "--stats", "1",
                         "--max-clients", "2", "--monitor-port", "0"] + certs.server_args(),
                        port, folder, "monitor")
    try:
        monitor_port = relay.monitor_port()
        monitor = connect_tls(monitor_port, certs.good_client())
        check(relay.wait_stderr("monitor %s connected" % local_name(monitor)),
              "the TLS monitor was taken")
        monitor.sendall(b"never to the port")
        data = random_bytes(64 * 1024, 10)
        port.write(data)
        got = recv_exactly(monitor, len(data))
        check(got == data, "the TLS monitor got the port's 64 KiB exactly (%d)" % len(got))

        refused = connect_tls(monitor_port, certs.client_context())
        got, ending = read_to_end(refused)
        check(got == b"" and not ending.startswith("still open"),
              "a monitor without a certificate gets nothing and is closed: %r %s"
              % (got[:64], ending))
        refused.close()
        check(relay.wait_refused(1), "the monitor refusal is counted: %r" % relay.refused())
        check(relay.wait_stderr("TCP server: refused a monitor connection from"),
              "the monitor refusal is told")
        monitor.close()
        check(port.read_until(1, 0.3) == b"", "nothing the monitor sent reached the port")
        check(relay.stop() == 0, "relay exit status %s" % relay.process.returncode)
    finally:
        relay.kill()
        port.close()


def main():
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="velmaro-tls-")
    try:
        certs = Certs(folder)
        for scene in (mutual_tls_exchange, two_tls_clients,
                      lambda c, f: refusal_table(c, f, False),
                      lambda c, f: refusal_table(c, f, True),
                      openssl_s_client, tcp_client_role, option_errors, rfc2217_over_tls,
                      monitor_over_tls):
            before = len(failures)
            try:
                scene(certs, folder)
            except Exception as error:  # pylint: disable=broad-except
                traceback.print_exc()
                check(False, "scene raised %r" % error)
            if len(failures) != before:
                # What the relays said, to read the failure by.
                for name in sorted(os.listdir(folder)):
                    if name.endswith(".err"):
                        with open(os.path.join(folder, name)) as text:
                            print("[%s]\n%s" % (name, text.read()), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("took %.1f s" % (time.monotonic() - started))
    if failures:
        print("%d check(s) failed:" % len(failures))
        for failure in failures:
            print("  " + failure)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
