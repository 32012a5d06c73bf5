"""The figures the manual gives for lost SYNs: nft drops exactly that many
SYNs on their way to a loopback listener in a network namespace of the
test's own, whose resend schedule is set through its own
tcp_syn_linear_timeouts. Needs root, iproute2 and nft (package nftables).

    lost_syns_test.py --exe SORDVANE [unittest options]

The kernel's resend timers, not a relay of ours, time these probes, so a
busy machine delays only the tool's wake-up: the suite runs beside others,
and its probes, each in a namespace of its own, side by side.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import netlab  # noqa: E402
import suite  # noqa: E402

EXE = None

# Where the kernel keeps its choice of SYN resend schedule (Linux 6.5 and
# later): the first N resends come 1 s apart, then the wait doubles. Before
# 6.5 there is no such file and every wait doubles.
LINEAR_TIMEOUTS = "/proc/sys/net/ipv4/tcp_syn_linear_timeouts"
# What each schedule prints for a number of lost SYNs: the resends of the
# linear schedule come at 1, 2, 3 and 4 s; those of the doubling one at 1 and
# 3 s, the third at 7 s, past the limit (0). The manual gives these figures
# in a table of its own; tests/docs_test.py holds that table to this one.
SYN_SCHEDULES = {
    "linear": (4, {1: 1000, 2: 2000, 3: 3000, 4: 4000}),
    "doubling": (0, {1: 1000, 2: 3000, 3: 0}),
}


def resend_slack_ms(expected_ms):
    """How late the printed time may come: the kernel's retransmission timer
    sits in a timer wheel that may fire a timer of 1 to 4 s up to an eighth
    of its length late, plus the scheduling of a loaded machine. Still well
    short of the next figure of either schedule."""
    return expected_ms // 8 + 150


def probe_losing(lost, linear_timeouts):
    """(printed ms, SYNs nft dropped, exit status, standard error) for one
    probe whose first `lost` SYNs are dropped, under the given
    tcp_syn_linear_timeouts, or the kernel's only schedule when None."""
    with netlab.namespace() as ns:
        if linear_timeouts is not None:
            subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                            f"echo {linear_timeouts} >{LINEAR_TIMEOUTS}"], check=True)
        with netlab.inside(ns):
            listener = socket.create_server(("127.0.0.1", 0))
        with listener:
            port = listener.getsockname()[1]
            rules = f"""table ip sordvane_test {{
    chain input {{
        type filter hook input priority filter; policy accept;
        tcp dport {port} tcp flags & (syn | ack) == syn numgen inc mod 1000000 < {lost} counter drop
    }}
}}
"""
            suite.run("ip", "netns", "exec", ns, "nft", "-f", "-", input=rules)
            done = subprocess.run(["ip", "netns", "exec", ns, EXE, "127.0.0.1", str(port)],
                                  capture_output=True, timeout=60)
            counted = suite.run("ip", "netns", "exec", ns, "nft", "list", "table", "ip",
                                "sordvane_test").stdout
    dropped = int(re.search(r"counter packets ([0-9]+)", counted).group(1))
    return done.stdout, dropped, done.returncode, done.stderr


@suite.needs(netlab.namespaces_unavailable)
class LostSyns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("nft") is None:
            raise unittest.SkipTest("nft not found (package nftables)")

    def check_schedule(self, name, linear_timeouts):
        figures = SYN_SCHEDULES[name][1]
        with concurrent.futures.ThreadPoolExecutor(len(figures)) as pool:
            probes = {lost: pool.submit(probe_losing, lost, linear_timeouts) for lost in figures}
        for lost, expected in figures.items():
            with self.subTest(name, lost=lost):
                out, dropped, status, err = probes[lost].result()
                self.assertEqual((status, err), (0, b""))
                self.assertRegex(out, rb"^[0-9]+\n$")
                printed = int(out)
                print(f"{name}: {lost} lost, printed {printed}", file=sys.stderr, flush=True)
                self.assertEqual(dropped, lost, "nft did not drop as many SYNs as meant")
                if expected == 0:
                    self.assertEqual(printed, 0, "a connection came after the limit")
                else:
                    self.assertGreaterEqual(printed, expected)
                    self.assertLessEqual(printed, expected + resend_slack_ms(expected))

    def test_doubling_schedule(self):
        # Before Linux 6.5 the kernel's only schedule; from 6.5 on, the one a
        # tcp_syn_linear_timeouts of 0 gives.
        has_setting = os.path.exists(LINEAR_TIMEOUTS)
        self.check_schedule("doubling", SYN_SCHEDULES["doubling"][0] if has_setting else None)

    # A kernel before 6.5 has no linear schedule: it resends on the doubling
    # one alone, which the test above checks. That is no want of anything
    # the suite needs, so it is not a skip, which would mark the whole
    # suite as not run.
    if os.path.exists(LINEAR_TIMEOUTS):
        def test_linear_schedule(self):
            self.check_schedule("linear", SYN_SCHEDULES["linear"][0])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    netlab.require_root()
    suite.main(rest)
