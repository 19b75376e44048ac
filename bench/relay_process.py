"""One relay under test in the comparison: its command line filled in for one
test, its process, and the CPU time its whole process tree has used.

In a command, {pty} is the pty slave path, {port} the relay's network port,
{peer} the harness's own UDP port and {host} the address; {config:FILE} is
replaced by the path of a copy of FILE (absolute, or relative to the current
directory) with those placeholders filled in, for configuration files such as
ser2net's. The command is split as a shell would split it, but no shell runs
it: give `sh -c '...'` for shell features.
"""

import os
import re
import shlex
import tempfile

from clients_scene import start_relay, stop_relay

CONFIG = re.compile(r"\{config:([^}]+)\}")
PLACEHOLDER = re.compile(r"\{([a-z]+)(?::[^}]*)?\}")
KNOWN = {"pty", "port", "peer", "host", "config"}


class RelayCommandError(Exception):
    """A relay's command line cannot be used; the message says why."""


class Relay:
    def __init__(self, name, command, workdir):
        self.name, self.command, self.workdir = name, command, workdir
        self.proc = None
        self.log_path = None
        try:
            words = shlex.split(command)
        except ValueError as e:
            raise RelayCommandError(f"relay {name}: cannot split its command: {e}") from None
        if not words:
            raise RelayCommandError(f"relay {name}: the command is empty")
        for word in words:
            for unknown in set(PLACEHOLDER.findall(word)) - KNOWN:
                raise RelayCommandError(f"relay {name}: unknown placeholder {{{unknown}}} "
                                        f"(known: {', '.join(sorted(KNOWN))})")
            for path in CONFIG.findall(word):
                if not os.path.isfile(path):
                    raise RelayCommandError(f"relay {name}: no configuration file {path}")
        self.words = words

    def argv(self, fill):
        def filled(text):
            for key, value in fill.items():
                text = text.replace("{" + key + "}", value)
            return text

        def config_copy(match):
            with open(match.group(1)) as f:
                text = filled(f.read())
            fd, path = tempfile.mkstemp(dir=self.workdir,
                                        suffix="-" + os.path.basename(match.group(1)))
            with os.fdopen(fd, "w") as f:
                f.write(text)
            return path

        return [filled(CONFIG.sub(config_copy, word)) for word in self.words]

    def start(self, fill, tag):
        """Starts the relay in its own process group, its output in a log of
        its own for this test."""
        self.log_path = os.path.join(self.workdir, re.sub(r"\W", "_", f"{self.name}-{tag}") + ".log")
        argv = self.argv(fill)
        with open(self.log_path, "w") as log:
            log.write("$ " + " ".join(shlex.quote(a) for a in argv) + "\n")
        self.proc = start_relay(argv, self.log_path + ".out")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def cpu_seconds(self):
        """On-CPU time of the relay and all its descendants (a wrapper such
        as peak_rss.py starts the relay as its child)."""
        if not self.alive():
            return 0.0
        return sum(task_cpu_ns(pid) for pid in process_tree(self.proc.pid)) / 1e9

    def stop(self):
        if self.proc is not None:
            stop_relay(self.proc)
            self.proc = None

    def log_tail(self, lines=6):
        try:
            with open(self.log_path + ".out", "rb") as f:
                return f.read().decode(errors="replace").splitlines()[-lines:]
        except (OSError, TypeError):
            return []


def task_cpu_ns(pid):
    """Nanoseconds on the CPU, summed over the process's threads from
    schedstat, which counts exactly; clock ticks where schedstat is missing."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    if total == 0:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total = (int(fields[11]) + int(fields[12])) * 1e9 / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            pass
    return total


def process_tree(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(name))
    tree, todo = [], [root]
    while todo and len(tree) < 10_000:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, ()))
    return tree
