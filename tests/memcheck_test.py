"""Runs the tool under valgrind memcheck through each way it can end: a
connection made (where loopback can make one), a connection refused, a rejected port and a usage error.
Each must be free of memory errors and leaks and leave no descriptor open.

    memcheck_test.py --valgrind VALGRIND --exe SORDVANE --suppressions FILE
"""

import argparse
import re
import socket
import subprocess
import tempfile
import unittest

import suite
import netlab  # noqa: E402  (suite puts lab/ on the path)

ARGS = None


def memcheck(args):
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        done = subprocess.run(
            [ARGS.valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
             "--errors-for-leak-kinds=all", "--track-fds=yes", "--error-exitcode=99",
             f"--suppressions={ARGS.suppressions}", f"--log-file={log.name}", ARGS.exe, *args],
            capture_output=True, timeout=120)
        return done.stdout, done.returncode, log.read()


class Memcheck(unittest.TestCase):
    def check(self, args, out, status):
        got_out, got_status, log = memcheck(args)
        self.assertEqual(got_status, status, log)
        self.assertRegex(got_out, out)
        self.assertIn("ERROR SUMMARY: 0 errors", log)
        # Descriptors the test harness handed in are listed as inherited; one
        # the tool opened and never closed is listed with where it was made.
        opened_here = [name for name, origin in
                       re.findall(r"Open (.*)\n==\d+==\s+(.*)\n", log)
                       if origin != "<inherited from parent>"]
        self.assertEqual(opened_here, [], log)

    def test_connection_made(self):
        # With loopback down the connect fails at once and prints 0, which
        # would pass the pattern below without a connection ever made.
        suite.require(netlab.loopback_unusable)
        with socket.create_server(("127.0.0.1", 0)) as listener:
            self.check(["127.0.0.1", str(listener.getsockname()[1])], rb"^[0-9]+\n$", 0)

    def test_every_other_way_out_is_clean(self):
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            cases = [
                ([str(refusing.getsockname()[1])], rb"^0\n$", 0),
                (["0x50"], rb"^0\n$", 1),
                ([], rb"^Usage: sordvane <host/ip> <port>\n$", 1),
            ]
            for port, out, status in cases:
                with self.subTest(port=port):
                    self.check(["127.0.0.1", *port], out, status)

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--valgrind", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--suppressions", required=True)
    ARGS, rest = parser.parse_known_args()
    suite.main(rest)
