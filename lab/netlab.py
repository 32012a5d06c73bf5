"""Throw-away network fixtures for the tests and the benchmarks.

Everything lives in network namespaces created here and removed on every path,
with addresses from 198.18.0.0/15 (reserved for benchmarking) that exist only
inside those namespaces. Needs root.
"""

import contextlib
import ctypes
import fcntl
import functools
import heapq
import itertools
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77  # the exit status ctest is told means "skipped"

CLIENT_ADDR = "198.18.0.1"
SERVER_ADDR = "198.18.0.2"

_CLONE_NEWNET = 0x40000000
_TUNSETIFF = 0x400454CA
_IFF_TUN = 0x0001
_IFF_NO_PI = 0x1000
_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


def require_all():
    """Whether whatever cannot run here must fail rather than be skipped:
    the project's own CI sets SORDVANE_REQUIRE_ALL, a distribution's build
    does not."""
    return os.environ.get("SORDVANE_REQUIRE_ALL", "").upper() in ("1", "ON", "TRUE", "YES")


def cannot_run(reason):
    """Ends the suite as skipped for reason; with SORDVANE_REQUIRE_ALL, as
    failed."""
    if require_all():
        sys.exit(f"FAIL: {reason}")
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def require_root():
    if os.geteuid() != 0:
        cannot_run("needs root for network namespaces and TUN devices")


# What the fixtures need from the machine, each asked of the machine itself
# before any test runs: the reason it is missing, or None. A package
# builder may give no root, no iproute2, a loopback left down (a fresh
# network namespace) or a chroot where namespaces cannot be made.

@functools.cache
def loopback_unusable():
    """Why no TCP connection from 127.0.0.1 to itself can be made here."""
    try:
        with socket.create_server(("127.0.0.1", 0)) as listener, socket.socket() as client:
            client.settimeout(5)
            client.connect(listener.getsockname())
    except OSError as error:
        return f"127.0.0.1 cannot connect to itself, loopback is down ({error.strerror or error})"
    return None


@functools.cache
def namespaces_unavailable():
    """Why namespace() cannot make a network namespace here."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if shutil.which("ip") is None:
        return "ip not found (package iproute2)"
    name = unique_name("sv")
    done = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if done.returncode != 0:
        return f"no network namespace can be made here: {done.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", name], check=False)
    return None


@functools.cache
def tun_unavailable():
    """Why open_tun cannot make a TUN device here."""
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for TUN devices"
    return namespaces_unavailable()


@functools.cache
def mount_namespace_unavailable():
    """Why with_hosts cannot put a hosts file in place here."""
    if os.geteuid() != 0:
        return "needs root for a mount namespace"
    with hosts_file("") as folder:
        try:
            done = subprocess.run(with_hosts(folder, ["true"]), capture_output=True, text=True)
        except OSError as error:
            return f"unshare cannot run: {error.strerror}"
    if done.returncode != 0:
        return f"no hosts file can be bound in a mount namespace here: {done.stderr.strip()}"
    return None


def unique_name(prefix):
    """Short enough for an interface name, unique across parallel tests."""
    return f"{prefix}{os.getpid() % 100000}x{next(_names)}"


def _ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError(f"ip {' '.join(args)} exited {done.returncode}: {done.stderr.strip()}")


@contextlib.contextmanager
def namespace():
    name = unique_name("sv")
    _ip("netns", "add", name)
    try:
        _ip("-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


@contextlib.contextmanager
def inside(ns):
    """Runs the block (in this thread) inside namespace ns; sockets made
    there stay in it."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)


def open_tun(ns, local, peer):
    """A TUN device in ns with a point-to-point route from local to peer.
    Packets sent to peer arrive on the returned descriptor."""
    name = unique_name("tn")
    with inside(ns):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, _TUNSETIFF, struct.pack("16sH22x", name.encode(), _IFF_TUN | _IFF_NO_PI))
    _ip("-n", ns, "addr", "add", local, "peer", peer, "dev", name)
    _ip("-n", ns, "link", "set", name, "up")
    return fd


@contextlib.contextmanager
def silent_host():
    """A namespace from which SERVER_ADDR is routed into a TUN device that
    nobody reads: a SYN sent there is never answered."""
    with namespace() as ns:
        fd = open_tun(ns, CLIENT_ADDR, SERVER_ADDR)
        try:
            yield ns
        finally:
            os.close(fd)


def _handshake_part(packet):
    """('syn', client port) for a client's opening SYN, ('synack', client
    port) for the server's answer to it, or None for anything else."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 6:
        return None
    header = (packet[0] & 0x0F) * 4
    if len(packet) < header + 14:
        return None
    source, destination = struct.unpack_from("!HH", packet, header)
    flags = packet[header + 13] & 0x12
    if flags == 0x02:
        return "syn", source
    if flags == 0x12:
        return "synack", destination
    return None


class DelayLine:
    """Two namespaces joined by a relay that holds every packet for hold_s
    seconds in each direction, so a TCP handshake takes about 2 * hold_s.

    For each connection the relay notes when it first saw the client's SYN
    and when it released the first SYN-ACK to it; handshake_s is the time
    between, for the connection opened last."""

    def __init__(self, hold_s):
        self.hold_s = hold_s
        self._syn_seen = {}         # client port -> monotonic time
        self._synack_released = {}  # client port -> monotonic time
        self._last_port = None
        self.syns = 0               # SYNs from the client, resent ones too
        self._stop = threading.Event()
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        try:
            self.client = self._stack.enter_context(namespace())
            self.server = self._stack.enter_context(namespace())
            self._client_fd = open_tun(self.client, CLIENT_ADDR, SERVER_ADDR)
            self._stack.callback(os.close, self._client_fd)
            self._server_fd = open_tun(self.server, SERVER_ADDR, CLIENT_ADDR)
            self._stack.callback(os.close, self._server_fd)
            self._thread = threading.Thread(target=self._relay, daemon=True)
            self._thread.start()
            self._stack.callback(self._thread.join)
            self._stack.callback(self._stop.set)
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self._stack.close()

    @property
    def handshake_s(self):
        released = self._synack_released.get(self._last_port)
        if released is None:
            return None
        return released - self._syn_seen[self._last_port]

    def listen(self, port=0):
        """A listening socket on SERVER_ADDR inside the server namespace."""
        with inside(self.server):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((SERVER_ADDR, port))
        sock.listen(16)
        return sock

    def _note(self, fd, packet, when):
        # Called for packets read from a device and for packets written to
        # one: the client side sees the SYN read and the SYN-ACK written.
        if fd != self._client_fd:
            return
        part = _handshake_part(packet)
        if part is None:
            return
        kind, port = part
        if kind == "syn":
            self.syns += 1
        # A SYN on a port whose handshake is over opens a new connection; a
        # SYN on a port still waiting is a retransmission of the first.
        if kind == "syn" and (port not in self._syn_seen or port in self._synack_released):
            self._syn_seen[port] = when
            self._synack_released.pop(port, None)
            self._last_port = port
        elif kind == "synack":
            self._synack_released.setdefault(port, when)

    def _relay(self):
        due = []  # (release time, sequence, destination fd, packet)
        sequence = itertools.count()
        other = {self._client_fd: self._server_fd, self._server_fd: self._client_fd}
        while not self._stop.is_set():
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, destination, packet = heapq.heappop(due)
                self._note(destination, packet, time.monotonic())
                os.write(destination, packet)
            wait = min(due[0][0] - now, 0.05) if due else 0.05
            ready, _, _ = select.select(list(other), [], [], max(wait, 0))
            for fd in ready:
                packet = os.read(fd, 65536)
                self._note(fd, packet, time.monotonic())
                heapq.heappush(due, (time.monotonic() + self.hold_s, next(sequence), other[fd], packet))


@contextlib.contextmanager
def hosts_file(text):
    """A folder with a hosts file and an nsswitch.conf that reads nothing
    but it, to bind over /etc in a private mount namespace: a name the file
    lacks fails there and then instead of going on to DNS."""
    with tempfile.TemporaryDirectory(prefix="sordvane-hosts-") as folder:
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write(text)
        with open(os.path.join(folder, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\n")
        yield folder


def with_hosts(folder, argv):
    """argv run in a mount namespace of its own where the files of folder
    are /etc/hosts and /etc/nsswitch.conf."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0/hosts" /etc/hosts && mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf'
            ' && exec "$@"', folder, *argv]
