"""The tool against hosts built in network namespaces: a host that never
answers, links with a known delay, and names from a hosts file of the
test's own. Needs root. The lost SYNs have a suite of their own,
lost_syns_test.py.

    netns_test.py --exe SORDVANE --probe-once PROBE_ONCE
                  [--wine WINE --windows-exe EXE] [unittest options]

With --wine, the refusal and hosts-file cases also run the Windows exe under
that Wine loader. Wine resolves names in the loader's process, through the
host's resolver, so a hosts file applies to it as to the native tool; but its
sockets are made by the Wine server, so a case inside a network namespace
starts a server of its own there, on a copy of the prefix.
"""

import argparse
import atexit
import contextlib
import math
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import netlab  # noqa: E402
import suite  # noqa: E402

EXE = None
PROBE_ONCE = None
# (name, argv that runs the tool, line ending) for each build under test.
RUNNERS = []
WINESERVER = None

# How much later than the relay's record of the handshake the tool may see
# it: the wake-ups between the SYN-ACK leaving the relay and the tool reading
# its clock. Measured on a 2-core machine with both cores kept busy: at most
# 12 ms over 140 probes (5 ms when idle). A probe that counted a round trip
# too many would still be caught at 80 ms and 1200 ms.
SCHEDULING_SLACK_MS = 50


def run_in(ns, argv):
    """Runs argv inside ns; returns (stdout bytes, exit status, wall seconds)."""
    start = time.monotonic()
    done = subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, timeout=60)
    return done.stdout, done.returncode, time.monotonic() - start, done.stderr


@contextlib.contextmanager
def runners_in(ns):
    """RUNNERS, made ready to run inside ns: a Windows runner gets a Wine
    server started there, on a prefix no server outside serves, so that its
    sockets belong to ns and could not reach past it."""
    if len(RUNNERS) == 1:
        yield RUNNERS
        return
    with tempfile.TemporaryDirectory(prefix="sordvane-wine-") as folder:
        prefix = os.path.join(folder, "prefix")
        shutil.copytree(os.environ["WINEPREFIX"], prefix, symlinks=True)
        env = ["env", f"WINEPREFIX={prefix}"]
        subprocess.run(["ip", "netns", "exec", ns, *env, WINESERVER, "-p"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runners = [(name, (env + tool) if name == "windows" else tool, eol)
                   for name, tool, eol in RUNNERS]
        try:
            # The first program the server runs brings up Wine's own services,
            # which stay for the session holding that program's output: here
            # a usage line into /dev/null, not a test's pipes.
            subprocess.run(["ip", "netns", "exec", ns, *runners[1][1]], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            yield runners
        finally:
            # As a session ends: the server, what still runs on the copy,
            # and the folder the server kept its socket in.
            subprocess.run([*env, os.path.join(HERE, "wine_session.sh"), "stop", WINESERVER],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@suite.needs(netlab.tun_unavailable)
class SilentHost(unittest.TestCase):
    def test_tool_gives_up_after_five_seconds(self):
        with netlab.silent_host() as ns:
            out, status, wall, err = run_in(ns, [EXE, netlab.SERVER_ADDR, "80"])
        self.assertEqual((out, status, err), (b"0\n", 0, b""))
        self.assertGreaterEqual(wall, 5.0)
        self.assertLess(wall, 6.0)

    def test_probe_honours_a_shorter_limit(self):
        with netlab.silent_host() as ns:
            out, status, wall, _ = run_in(ns, [PROBE_ONCE, netlab.SERVER_ADDR, "80", "1"])
        self.assertEqual((out, status), (b"0\n", 0))
        self.assertGreaterEqual(wall, 1.0)
        self.assertLess(wall, 2.0)


@suite.needs(netlab.tun_unavailable)
class DelayedLink(unittest.TestCase):
    def probe_through(self, line, listener):
        port = listener.getsockname()[1]
        out, status, _, err = run_in(line.client, [EXE, netlab.SERVER_ADDR, str(port)])
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(out, rb"^[0-9]+\n$")
        listener.settimeout(10)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            self.fail("the tool printed a number but no connection reached the listener")
        conn.settimeout(5)
        self.assertEqual(conn.recv(64), b"", "the tool sent bytes or did not close")
        conn.close()
        handshake_ms = line.handshake_s * 1000
        return int(out), handshake_ms

    def test_printed_value_is_the_handshake_time(self):
        for hold_s in (0.004, 0.040):
            with self.subTest(round_trip_ms=hold_s * 2000), netlab.DelayLine(hold_s) as line, \
                    line.listen() as listener:
                for _ in range(3):
                    printed, handshake_ms = self.probe_through(line, listener)
                    self.assertGreaterEqual(handshake_ms, 2000 * hold_s)
                    self.assertGreaterEqual(printed, math.floor(handshake_ms))
                    self.assertLessEqual(printed, handshake_ms + SCHEDULING_SLACK_MS)

    def test_over_a_second_prints_plain_digits(self):
        with netlab.DelayLine(0.6) as line, line.listen() as listener:
            printed, handshake_ms = self.probe_through(line, listener)
        self.assertGreaterEqual(printed, 1200)
        self.assertGreaterEqual(printed, math.floor(handshake_ms))
        self.assertLessEqual(printed, handshake_ms + SCHEDULING_SLACK_MS)

    def test_refusal_across_the_link_gives_zero(self):
        # On loopback a refusal taken for a connection would print 0 as
        # well; 80 ms of round trip tell the two apart.
        with netlab.DelayLine(0.040) as line:
            with netlab.inside(line.server):
                closed = socket.socket()
            with closed, runners_in(line.client) as runners:
                closed.bind((netlab.SERVER_ADDR, 0))
                port = str(closed.getsockname()[1])
                for name, tool, eol in runners:
                    with self.subTest(name):
                        syns = line.syns
                        out, status, wall, err = run_in(line.client, [*tool, netlab.SERVER_ADDR, port])
                        self.assertEqual((out, status, err), (b"0" + eol, 0, b""))
                        self.assertGreater(line.syns, syns, "no SYN crossed the link")
                        self.assertLess(wall, 5.0, "the refusal was waited out")


@suite.needs(netlab.mount_namespace_unavailable, netlab.loopback_unusable)
class HostsFile(unittest.TestCase):
    def run_with_hosts(self, text, host, port, tool=None):
        with netlab.hosts_file(text) as path:
            done = subprocess.run(netlab.with_hosts(path, [*(tool or [EXE]), host, str(port)]),
                                  capture_output=True, timeout=30)
        # The tool writes nothing to standard error; unshare and mount do.
        self.assertEqual(done.stderr, b"", done.stderr.decode(errors="replace"))
        return done.stdout, done.returncode

    def test_only_the_first_address_is_tried(self):
        # 127.0.0.2 refuses; 127.0.0.3 would answer, but must never be asked.
        with socket.create_server(("127.0.0.3", 0)) as listener:
            port = listener.getsockname()[1]
            hosts = "127.0.0.2 multi.sordvane.test\n127.0.0.3 multi.sordvane.test\n" \
                    "127.0.0.3 single.sordvane.test\n"
            self.assertEqual(self.run_with_hosts(hosts, "multi.sordvane.test", port), (b"0\n", 0))
            listener.settimeout(0.3)
            self.assertRaises(socket.timeout, listener.accept)
            # The same listener is reachable by name, so the silence above
            # comes from the address choice and not from a broken set-up.
            out, status = self.run_with_hosts(hosts, "single.sordvane.test", port)
            self.assertEqual(status, 0)
            self.assertRegex(out, rb"^[0-9]+\n$")
            listener.settimeout(2)
            listener.accept()[0].close()

    def test_ipv4_address_is_used_when_ipv6_sorts_first(self):
        # The IPv4 line comes first in the file, yet address sorting puts
        # ::1 ahead of it for a lookup of either family; checked below, or a
        # probe that asked for any family would pass by luck.
        hosts = "127.0.0.1 dual.sordvane.test\n::1 dual.sordvane.test\n"
        with netlab.hosts_file(hosts) as path:
            first = subprocess.run(netlab.with_hosts(path, [
                sys.executable, "-c",
                "import socket; print(socket.getaddrinfo('dual.sordvane.test', 9, "
                "type=socket.SOCK_STREAM)[0][4][0])"]), capture_output=True, text=True, timeout=30)
        self.assertEqual(first.stdout, "::1\n", first.stderr)
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            listener.settimeout(10)
            for name, tool, eol in RUNNERS:
                with self.subTest(name):
                    out, status = self.run_with_hosts(hosts, "dual.sordvane.test", port, tool)
                    self.assertEqual(status, 0)
                    # On loopback the set-up may well print 0: only the
                    # listener can tell whether the probe came.
                    self.assertRegex(out, rb"^[0-9]+" + eol + rb"$")
                    try:
                        listener.accept()[0].close()
                    except socket.timeout:
                        self.fail("the probe never reached the IPv4 listener")

    def test_name_with_only_ipv6_addresses_gives_zero(self):
        # Not ::1: for an IPv4 lookup glibc's hosts file reading turns ::1
        # into 127.0.0.1. A listener on every local address, in both
        # families, must see nothing.
        with socket.create_server(("::", 0), family=socket.AF_INET6, dualstack_ipv6=True) as listener:
            port = listener.getsockname()[1]
            start = time.monotonic()
            out = self.run_with_hosts("fd53:7276::1 six.sordvane.test\n", "six.sordvane.test", port)
            self.assertEqual(out, (b"0\n", 0))
            self.assertLess(time.monotonic() - start, 5.0, "a connection was attempted and waited out")
            listener.settimeout(0.3)
            self.assertRaises(socket.timeout, listener.accept)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--probe-once", required=True)
    parser.add_argument("--binfmt", help="the binfmt_misc entry that runs --exe")
    parser.add_argument("--runner", help="a program that runs --exe: RUNNER EXE ARGS...")
    parser.add_argument("--wine")
    parser.add_argument("--wineserver")
    parser.add_argument("--windows-exe")
    args, rest = parser.parse_known_args()
    EXE, PROBE_ONCE = os.path.abspath(args.exe), os.path.abspath(args.probe_once)
    if args.runner:
        # A shipped binary run elsewhere than in place, such as in a root of
        # its own (tests/in_root.sh): a script in the binary's stead runs it
        # so in every case.
        if subprocess.run([args.runner, "--version"], capture_output=True).returncode != 0:
            netlab.cannot_run(f"{args.runner} cannot run here")
        if not os.path.exists(EXE):
            netlab.cannot_run(f"{EXE} is not built")
        folder = tempfile.mkdtemp(prefix="sordvane-runner-")
        atexit.register(shutil.rmtree, folder)
        with open(os.path.join(folder, "sordvane"), "w") as f:
            f.write(f'#!/bin/sh\nexec {shlex.quote(args.runner)} {shlex.quote(EXE)} "$@"\n')
        os.chmod(os.path.join(folder, "sordvane"), 0o755)
        EXE = os.path.join(folder, "sordvane")
    if args.binfmt:
        # A build for another machine runs through the emulator that this
        # binfmt_misc entry starts for it.
        try:
            with open(f"/proc/sys/fs/binfmt_misc/{args.binfmt}") as f:
                entry = f.read().splitlines()
        except OSError:
            entry = []
        interpreter = [line[12:] for line in entry[1:] if line.startswith("interpreter ")]
        if entry[:1] != ["enabled"] or not interpreter:
            netlab.cannot_run(f"{args.binfmt} is not registered with binfmt_misc")
        print(f"RAN: under {interpreter[0]}", flush=True)
    try:
        subprocess.run([EXE], capture_output=True, check=False)
    except OSError as error:
        # A build for another machine runs only through an emulator
        # registered with binfmt_misc, and a cross-built tree may be missing.
        netlab.cannot_run(f"{EXE} cannot run here: {error.strerror}")
    RUNNERS.append(("native", [EXE], b"\n"))
    # A 32-bit loader runs here only where the kernel runs 32-bit x86
    # programs (script/lib/packages.sh); the Wine suites report the same.
    windows_missing = args.wine and (
        f"{args.wine} cannot run here"
        if subprocess.run([args.wine, "--version"], capture_output=True).returncode != 0 else
        f"{args.windows_exe} is not built" if not os.path.exists(args.windows_exe) else None)
    if windows_missing:
        if netlab.require_all():
            sys.exit(f"FAIL: {windows_missing}")
        print(f"{windows_missing}: the Windows exe's cases are left out", flush=True)
    elif args.wine:
        WINESERVER = args.wineserver
        RUNNERS.append(("windows", [args.wine, os.path.abspath(args.windows_exe)], b"\r\n"))
    netlab.require_root()
    suite.main(rest)
