"""The two slow failures of the README's table of how long a call took,
each in network namespaces of the test's own with no route out of them,
timed against the figure the table gives:

- a machine missing from the local network: the client's address and the
  target's share a veth's subnet, and nothing answers ARP for the target;
  the call prints 0 once the kernel's ARP requests go unanswered;
- a dead resolver: in a mount namespace of the call's own, resolv.conf
  names an address on that subnet whose namespace drops every packet it is
  sent, and the name is in no hosts file; the call prints 0 once the
  resolver gives up.

Needs root, iproute2 and nft (package nftables).

    slow_failures_test.py --exe SORDVANE [unittest options]
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import netlab  # noqa: E402
import suite  # noqa: E402

EXE = None
# The subnet the two namespaces share, within netlab's benchmarking range:
# the client, the resolver that never answers, and an address nobody has.
CLIENT = "198.18.7.1"
RESOLVER = "198.18.7.2"
MISSING = "198.18.7.9"
# The tool's run is timed where it runs, inside the namespaces' wrappers,
# whose start-up took seconds on a busy machine: what is timed is the
# kernel's or the resolver's timers, the tool's start and, on a busy
# machine, a wake-up that came 1.5 s late. Each case's latest time keeps it
# apart from what a fault would show.
# Runs its arguments and writes how long they took last on standard error.
TIMER = ("import subprocess, sys, time\n"
         "started = time.monotonic()\n"
         "done = subprocess.run(sys.argv[1:])\n"
         "print(f'took {time.monotonic() - started:.3f}', file=sys.stderr)\n"
         "sys.exit(done.returncode)\n")


def table_figure(words):
    """The seconds the README's table of call times gives on the row whose
    text holds words: its first cell, "about N s"."""
    with open(os.path.join(HERE, "..", "README.md")) as f:
        rows = [line for line in f.read().splitlines() if line.startswith("| about ") and words in line]
    assert len(rows) == 1, f"not one row of the README's table mentions {words!r}"
    return float(re.match(r"\| about ([0-9]+) s", rows[0]).group(1))


@contextlib.contextmanager
def shared_subnet():
    """A client namespace and a peer namespace joined by a veth on a /24;
    the peer's end has no address until a test gives it one."""
    with netlab.namespace() as client, netlab.namespace() as peer:
        here, there = netlab.unique_name("vc"), netlab.unique_name("vp")
        subprocess.run(["ip", "link", "add", here, "netns", client, "type", "veth", "peer", "name", there,
                        "netns", peer], check=True, capture_output=True)
        subprocess.run(["ip", "-n", client, "addr", "add", f"{CLIENT}/24", "dev", here], check=True)
        for ns, name in ((client, here), (peer, there)):
            subprocess.run(["ip", "-n", ns, "link", "set", name, "up"], check=True)
        yield client, peer, there


def timed(wrapper, *argv):
    """What the tool, run with argv inside the wrapper's namespaces, wrote
    and how long it took there."""
    done = subprocess.run([*wrapper, sys.executable, "-c", TIMER, EXE, *argv], capture_output=True, timeout=60)
    *err, took = done.stderr.decode().splitlines() or [""]
    return done.returncode, done.stdout, "\n".join(err), float(took.split()[-1]) if took.startswith("took ") else None


class SlowFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        suite.require(netlab.namespaces_unavailable, netlab.mount_namespace_unavailable)
        if shutil.which("nft") is None:
            raise unittest.SkipTest("nft not found (package nftables)")

    def assert_slow_zero(self, wrapper, argv, figure, latest):
        status, out, err, took = timed(wrapper, *argv)
        self.assertEqual((status, out, err), (0, b"0\n", ""))
        print(f"took {took:.2f} s", file=sys.stderr, flush=True)
        self.assertGreaterEqual(took, figure - 0.5, "sooner than the README's table says")
        self.assertLess(took, latest, f"later than the README's table says ({figure:g} s)")

    def test_machine_missing_from_the_local_network(self):
        figure = table_figure("ARP")
        with shared_subnet() as (client, _, _):
            # And so before the tool's own 5 s limit, which a call that
            # missed the ARP failure would wait out.
            self.assert_slow_zero(["ip", "netns", "exec", client], [MISSING, "80"], figure, figure + 1.9)

    def test_name_whose_resolver_never_answers(self):
        figure = table_figure("resolver did not answer")
        with shared_subnet() as (client, peer, there), tempfile.TemporaryDirectory() as etc:
            subprocess.run(["ip", "-n", peer, "addr", "add", f"{RESOLVER}/24", "dev", there], check=True)
            # It answers ARP, so that the queries are sent, and drops them.
            subprocess.run(["ip", "netns", "exec", peer, "nft", "-f", "-"], check=True,
                           input=b"table inet dead {\n chain input { type filter hook input priority 0; policy drop; }\n}\n")
            for name, text in (("resolv.conf", f"nameserver {RESOLVER}\n"), ("hosts", "127.0.0.1 localhost\n"),
                               ("nsswitch.conf", "hosts: files dns\n")):
                with open(os.path.join(etc, name), "w") as f:
                    f.write(text)
            binds = " && ".join(f'mount --bind "$0/{name}" /etc/{name}'
                                for name in ("resolv.conf", "hosts", "nsswitch.conf"))
            wrapper = ["ip", "netns", "exec", client, "unshare", "--mount", "--propagation", "private",
                       "sh", "-c", f'{binds} && exec "$@"', etc]
            # Well before a third try of the resolver's would end.
            self.assert_slow_zero(wrapper, ["db.internal", "5432"], figure, figure + 3)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    suite.main(rest)
