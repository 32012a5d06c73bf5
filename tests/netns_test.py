"""The tool against hosts built in network namespaces: a host that never
answers, links with a known delay, and names from a hosts file of the test's
own. Needs root.

    netns_test.py --exe SORDVANE --probe-once PROBE_ONCE [unittest options]
"""

import argparse
import math
import os
import socket
import subprocess
import sys
import time
import unittest

import netlab

EXE = None
PROBE_ONCE = None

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


class DelayedLink(unittest.TestCase):
    def probe_through(self, line, listener):
        port = listener.getsockname()[1]
        out, status, _, err = run_in(line.client, [EXE, netlab.SERVER_ADDR, str(port)])
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(out, rb"^[0-9]+\n$")
        conn, _ = listener.accept()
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


class HostsFile(unittest.TestCase):
    def run_with_hosts(self, text, host, port):
        with netlab.hosts_file(text) as path:
            done = subprocess.run(netlab.with_hosts(path, [EXE, host, str(port)]),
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
    args, rest = parser.parse_known_args()
    EXE, PROBE_ONCE = os.path.abspath(args.exe), os.path.abspath(args.probe_once)
    netlab.require_root()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
