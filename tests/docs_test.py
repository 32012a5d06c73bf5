"""Runs the manual's examples as a reader would copy them: the sh example
under dash and the cmd.exe batch example under Wine's cmd, each against a
loopback port that answers late, one that refuses and a rejected port.

    docs_test.py --manual sordvane.1 --exe SORDVANE
                 [--wine WINE64 --windows-exe SORDVANE.EXE]
"""

import argparse
import contextlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None


def example(marker):
    """The literal block of the manual that contains marker, unescaped."""
    with open(ARGS.manual) as f:
        page = f.read()
    for block in re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", page, re.M | re.S):
        if marker in block:
            return block.replace("\\e", "\\").replace("\\&", "")
    raise AssertionError(f"no example with {marker!r} in {ARGS.manual}")


def syn_sent_to(port):
    """Whether a socket in this network namespace has sent a SYN to
    127.0.0.1:port and is still waiting for the answer."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[2] == wanted and row[3] == "02" for row in rows)


@contextlib.contextmanager
def late_port():
    """A port whose accept queue is full: the client's first SYN is dropped
    and its retransmission, a second later, gets through, so the example
    sees a set-up of a second or more."""
    with socket.create_server(("127.0.0.1", 0), backlog=0) as listener, \
            socket.create_connection(listener.getsockname()) as filler:
        port = listener.getsockname()[1]

        def drain():
            deadline = time.monotonic() + 30
            while not syn_sent_to(port) and time.monotonic() < deadline:
                time.sleep(0.005)
            # Loopback hands the SYN over at once; the pause only makes sure
            # it met the full queue before the queue is drained.
            time.sleep(0.1)
            listener.settimeout(5)
            for _ in range(2):
                with contextlib.suppress(OSError):
                    listener.accept()[0].close()

        thread = threading.Thread(target=drain)
        thread.start()
        try:
            yield port
        finally:
            thread.join()


@contextlib.contextmanager
def refusing_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


class Examples:
    """The three outcomes each example tells apart."""

    def run_example(self, port):
        raise NotImplementedError

    def test_up(self):
        with late_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^up, [0-9]{4} ms\r?\n$")

    def test_down(self):
        with refusing_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^down or under 1 ms\r?\n$")

    def test_bad_arguments(self):
        # The sh example complains on standard error, the batch one with echo.
        out, err = self.run_example(0)
        self.assertRegex(out + err, r"^bad arguments\r?\n$")


class ShExample(Examples, unittest.TestCase):
    def run_example(self, port):
        script = example("case $?").replace("db.example 5432", f"127.0.0.1 {port}")
        with tempfile.TemporaryDirectory() as bin_dir:
            os.symlink(ARGS.exe, os.path.join(bin_dir, "sordvane"))
            done = subprocess.run(["dash", "-c", script], capture_output=True, text=True,
                                  timeout=30, env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"})
        return done.stdout, done.stderr


class BatchExample(Examples, unittest.TestCase):
    def setUp(self):
        if ARGS.wine is None:
            self.skipTest("no Wine given")

    def run_example(self, port):
        exe = "Z:" + ARGS.windows_exe.replace("/", "\\")
        script = example("set /p").replace("sordvane.exe db.example 5432", f'"{exe}" 127.0.0.1 {port}')
        with tempfile.TemporaryDirectory() as folder:
            batch = os.path.join(folder, "example.bat")
            with open(batch, "w", newline="\r\n") as f:
                f.write("@echo off\n" + script)
            done = subprocess.run([ARGS.wine, "cmd", "/c", "Z:" + batch.replace("/", "\\")],
                                  capture_output=True, text=True, timeout=60)
        return done.stdout, done.stderr


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--manual", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--windows-exe")
    ARGS, rest = parser.parse_known_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
