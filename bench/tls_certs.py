"""A throwaway certificate authority, a server certificate for 127.0.0.1 and a
client certificate, all with P-256 keys, made with the `openssl` tool in a
folder the caller owns and removes.

The keys are made private to their owner (0600): velmaro-headless refuses a
key that its group or others can read.
"""

import os
import subprocess

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


class CertError(Exception):
    """openssl failed; the message carries what it said."""


def _openssl(args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise CertError(f"openssl {' '.join(args[:2])} failed ({done.returncode}): "
                        f"{done.stderr.strip()}")


def _signed(folder, name, subject, extensions):
    """A key and a certificate for `name`, signed by the folder's CA."""
    with open(os.path.join(folder, f"{name}.ext"), "w") as f:
        f.write("\n".join(extensions) + "\n")
    _openssl(["req", *CURVE, "-keyout", f"{name}.key", "-out", f"{name}.csr",
              "-subj", subject], folder)
    _openssl(["x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-days", "2", "-sha256", "-out", f"{name}.pem",
              "-extfile", f"{name}.ext"], folder)


def make_certificates(folder):
    """Returns the paths: ca, server_cert, server_key, client_cert, client_key."""
    _openssl(["req", "-x509", *CURVE, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
              "-subj", "/CN=velmaro bench CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    leaf = ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature"]
    # The client checks the server's name against the address it dialled.
    _signed(folder, "server", "/CN=127.0.0.1",
            leaf + ["extendedKeyUsage=serverAuth", "subjectAltName=IP:127.0.0.1"])
    _signed(folder, "client", "/CN=velmaro bench client", leaf + ["extendedKeyUsage=clientAuth"])
    paths = {}
    for name in ("ca", "server", "client"):
        key = os.path.join(folder, f"{name}.key")
        os.chmod(key, 0o600)
        paths[f"{name}_key"] = key
        paths[f"{name}_cert"] = os.path.join(folder, f"{name}.pem")
    return {"ca": paths["ca_cert"], "server_cert": paths["server_cert"],
            "server_key": paths["server_key"], "client_cert": paths["client_cert"],
            "client_key": paths["client_key"]}
