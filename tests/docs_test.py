"""Keeps the README and the manual true to the tool and to the release.

- Every example of the README (its console, sh, bat, powershell and cmd
  blocks) stands word for word in the manual as it ships, and the other way
  round, so the two cannot drift apart.
- Each console transcript runs as written: a loopback address in a network
  namespace of its own, a name through a hosts file to a test host as many
  milliseconds away as the transcript shows (needs root).
- The sh example runs under dash and the batch example under Wine's cmd, as
  a reader would copy them, against a loopback port that answers late, one
  that refuses, and a rejected port. The batch example also runs as an
  agent runs it, several copies started at once, each of which must read its
  own result, and from a caller's batch file, whose variables it must
  neither read nor change. PowerShell cannot run here.
- The README names every file that packaging/targets ships, with VERSION
  for the version, so that raising the version does not touch it; the
  changelog starts with the project's version and names every file too.

    docs_test.py --source DIR --manual BUILT_MANUAL --version X.Y.Z --exe SORDVANE
                 [--wine WINE64 --windows-exe SORDVANE.EXE]
"""

import argparse
import contextlib
import glob
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(TESTS, "..", "lab"))
sys.path.insert(0, os.path.join(TESTS, "..", "packaging"))
import netlab  # noqa: E402
import suite  # noqa: E402
import release  # noqa: E402

ARGS = None
EXAMPLE_KINDS = ("console", "sh", "bat", "powershell", "cmd")
# A transcript that shows a time runs through a link that slow, where the
# time printed also holds the wake-ups of the relay and the tool: on a busy
# machine a run can come out a few milliseconds over. Each run must print at
# least the time shown, and one in this many the time shown or a millisecond
# more. With both cores busy 6 runs in 10 did; with them three times
# oversubscribed, 25 tries out of 25 got there within 7 runs.
TRANSCRIPT_RUNS = 40


def readme_blocks():
    """[(kind, text)] for the README's fenced blocks of an example kind."""
    with open(os.path.join(ARGS.source, "README.md")) as f:
        found = re.findall(r"^```(\w*)\n(.*?)^```$", f.read(), re.M | re.S)
    return [(kind, text) for kind, text in found if kind in EXAMPLE_KINDS]


def manual_blocks():
    """The literal blocks of the manual as it ships, as a reader sees them,
    with the version written VERSION as the README writes it."""
    with open(ARGS.manual) as f:
        page = f.read()
    strings = dict(re.findall(r"^\.ds (\S+) (.*)$", page, re.M))
    blocks = []
    for block in re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", page, re.M | re.S):
        block = re.sub(r"\\\*\[([^]]+)\]", lambda m: strings[m.group(1)], block)
        block = block.replace("\\e", "\\").replace("\\&", "")
        blocks.append(block.replace(f"-{ARGS.version}", "-VERSION").replace(f"_{ARGS.version}_", "_VERSION_"))
    return blocks


def examples(kind):
    blocks = [text for k, text in readme_blocks() if k == kind]
    if not blocks:
        raise AssertionError(f"README.md has no {kind} example")
    return blocks


def calling_elsewhere(script, call):
    """script with its one call of sordvane HOST PORT made through call(port)."""
    calls = re.findall(r"\bsordvane \S+ [0-9]+", script)
    if len(calls) != 1:
        raise AssertionError(f"expected one call of sordvane HOST PORT in:\n{script}")
    return lambda port: script.replace(calls[0], call(port))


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
            socket.create_connection(listener.getsockname()):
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


class Agreement(unittest.TestCase):
    """What the two documents say alike, and what they say of the release."""

    def test_readme_and_manual_show_the_same_examples(self):
        readme = [text for _, text in readme_blocks()]
        manual = manual_blocks()
        only_readme = [text for text in readme if text not in manual]
        only_manual = [text for text in manual if text not in readme]
        self.assertEqual(only_readme, [], "in README.md but not in docs/sordvane.1")
        self.assertEqual(only_manual, [], "in docs/sordvane.1 but not in README.md")

    def test_readme_names_no_version(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            named = set(re.findall(r"sordvane[-_]([0-9]+\.[0-9]+\.[0-9]+)", f.read()))
        self.assertEqual(named, set(), "README.md writes file names with VERSION for the version")

    def test_changelog_starts_with_the_projects_version(self):
        self.assertEqual(re.match(r"sordvane \(([^)]+)\)", self.changelog_entry()).group(1), ARGS.version,
                         f"add an entry for {ARGS.version} to docs/changelog")

    def test_readme_and_changelog_name_every_file_released(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            readme = f.read()
        with open(os.path.join(ARGS.source, "docs", "changelog")) as f:
            changelog = f.read()
        for artifact in [release.source(), *release.artifacts()]:
            with self.subTest(artifact):
                generic = artifact.replace(ARGS.version, "VERSION")
                self.assertIn(generic, readme, "README.md does not say what this file is for")
                # Named in the entry of the version that first shipped it.
                any_version = re.escape(generic).replace("VERSION", r"[0-9]+\.[0-9]+\.[0-9]+")
                self.assertRegex(changelog, any_version, "docs/changelog does not say when it first shipped")

    def test_upgrade_code_is_the_packages(self):
        # Deployment tools detect the installation by it; the MSIs take it
        # from the WiX source.
        with open(os.path.join(ARGS.source, "packaging", "windows", "sordvane.wxs")) as f:
            code = re.search(r'UpgradeCode="([0-9A-F-]+)"', f.read()).group(1)
        for name in ("README.md", os.path.join("docs", "sordvane.1")):
            with open(os.path.join(ARGS.source, name)) as f:
                named = set(re.findall(r"\{([0-9A-F]{8}(?:-[0-9A-F]{4}){3}-[0-9A-F]{12})\}", f.read()))
            self.assertEqual(named, {code}, f"{name} names another upgrade code than sordvane.wxs")

    @staticmethod
    def changelog_entry():
        with open(os.path.join(ARGS.source, "docs", "changelog")) as f:
            return f.read().split("\n -- ", 1)[0]


class Transcripts(unittest.TestCase):
    """Each console transcript, run as written against a host that answers
    as the transcript says."""

    @classmethod
    def setUpClass(cls):
        suite.require(netlab.tun_unavailable, netlab.mount_namespace_unavailable)

    def transcripts(self):
        found = []
        for block in examples("console"):
            for command, output in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M):
                found.append((shlex.split(command), output))
        self.assertTrue(found)
        return found

    def test_transcripts_print_what_they_show(self):
        for argv, output in self.transcripts():
            with self.subTest(" ".join(argv)):
                self.assertEqual(argv[0], "sordvane")
                self.assertEqual(len(argv), 3)
                host, port = argv[1], int(argv[2])
                self.assertRegex(output, r"^[0-9]+\n$", "a transcript shows one time")
                shown = int(output)
                if re.fullmatch(r"127\.[0-9.]+", host):
                    self.run_on_loopback(host, port, shown)
                else:
                    self.run_through_delay(host, port, shown)

    def run_on_loopback(self, host, port, shown):
        with netlab.namespace() as ns:
            with netlab.inside(ns):
                listener = socket.create_server((host, port))
            with listener:
                self.runs_show(["ip", "netns", "exec", ns, ARGS.exe, host, str(port)], listener, shown)

    def run_through_delay(self, host, port, shown):
        with netlab.DelayLine(shown / 2000) as line, line.listen(port) as listener, \
                netlab.hosts_file(f"{netlab.SERVER_ADDR} {host}\n") as hosts:
            argv = netlab.with_hosts(hosts, [ARGS.exe, host, str(port)])
            self.runs_show(["ip", "netns", "exec", line.client, *argv], listener, shown)

    def runs_show(self, argv, listener, shown):
        wanted = {shown, shown + 1} if shown else {0}
        listener.settimeout(5)
        printed = []
        for _ in range(TRANSCRIPT_RUNS):
            done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertRegex(done.stdout, r"^[0-9]+\n$")
            # A refusal prints 0 too: only the listener can tell that the
            # connection was made.
            try:
                listener.accept()[0].close()
            except socket.timeout:
                self.fail("the probe never reached the test host")
            printed.append(int(done.stdout))
            self.assertGreaterEqual(printed[-1], shown, "less than the transcript shows")
            if printed[-1] in wanted:
                return
        self.fail(f"shown {shown}, printed {printed}")


class Scripts:
    """The three outcomes each script example tells apart."""

    def run_example(self, port):
        raise NotImplementedError

    def test_up(self):
        suite.require(netlab.loopback_unusable)
        with late_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^up, [0-9]{4} ms\r?\n$")

    def test_down(self):
        suite.require(netlab.loopback_unusable)
        with refusing_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^down or under 1 ms\r?\n$")

    def test_bad_arguments(self):
        out, err = self.run_example(0)
        self.assertEqual(out, "")
        self.assertRegex(err, r"^bad arguments\r?\n$")


class ShExample(Scripts, unittest.TestCase):
    def run_example(self, port):
        # The one that calls the tool; another checks a download.
        (script,) = [block for block in examples("sh") if "sordvane " in block]
        script = calling_elsewhere(script, lambda p: f"sordvane 127.0.0.1 {p}")(port)
        with tempfile.TemporaryDirectory() as bin_dir:
            os.symlink(ARGS.exe, os.path.join(bin_dir, "sordvane"))
            done = subprocess.run(["dash", "-c", script], capture_output=True, text=True,
                                  timeout=30, env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"})
        return done.stdout, done.stderr


class BatchExample(Scripts, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if ARGS.wine is None:
            raise unittest.SkipTest("no Wine given")
        # Where the example writes its result file, as the prefix's cmd sees
        # it: C:\ is the prefix's drive_c.
        temp = subprocess.run([ARGS.wine, "cmd", "/c", "echo", "%TEMP%"], capture_output=True,
                              text=True, timeout=60).stdout.strip()
        drive, _, folder = temp.partition(":\\")
        assert drive.upper() == "C", f"%TEMP% is {temp!r}"
        cls.temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", *folder.split("\\"))

    def run_example(self, port):
        (out, err), = self.run_copies([port])
        return out, err

    def run_copies(self, ports):
        """[(stdout, stderr)] of one copy of the example per port, all
        started at once, as an agent starts probes side by side."""
        exe = "Z:" + ARGS.windows_exe.replace("/", "\\")
        (script,) = examples("bat")
        script = calling_elsewhere(script, lambda p: f'"{exe}" 127.0.0.1 {p}')
        with tempfile.TemporaryDirectory() as folder:
            batches = []
            for i, port in enumerate(ports):
                batches.append(os.path.join(folder, f"example{i}.bat"))
                with open(batches[-1], "w", newline="\r\n") as f:
                    f.write(script(port))
            before = self.result_files()
            copies = [subprocess.Popen([ARGS.wine, "cmd", "/c", "Z:" + batch.replace("/", "\\")],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for batch in batches]
            results = [copy.communicate(timeout=120) for copy in copies]
        self.assertEqual(self.result_files() - before, set(), "the example left its result behind")
        return results

    def result_files(self):
        return set(glob.glob(os.path.join(self.temp, "sordvane-*")))

    def test_copies_started_at_once_each_read_their_own(self):
        # cmd seeds %RANDOM% from the clock in whole seconds, so copies
        # started together draw the same numbers; each must still read its
        # own result. Copies of each outcome, interleaved: a copy that read
        # another's file, or lost its own to another's removal, answers
        # wrongly or complains.
        with contextlib.ExitStack() as stack:
            late = [stack.enter_context(late_port()) for _ in range(3)]
            refusing = [stack.enter_context(refusing_port()) for _ in range(3)]
            wanted = {}
            for up, down in zip(late, refusing):
                wanted[up] = (r"^up, [0-9]{4} ms\r?\n$", r"^$")
                wanted[down] = (r"^down or under 1 ms\r?\n$", r"^$")
            ports = [port for pair in zip(late, refusing) for port in pair] + [0, 0]
            results = self.run_copies(ports)
        wanted[0] = (r"^$", r"^bad arguments\r?\n$")
        wrong = [(port, out, err) for port, (out, err) in zip(ports, results)
                 if not (re.match(wanted[port][0], out) and re.match(wanted[port][1], err))]
        self.assertEqual(wrong, [], f"{len(wrong)} of {len(ports)} copies answered wrongly")

    def test_the_callers_variables_are_left_alone(self):
        # Called from a batch file of the caller's with ms already set, and
        # a tool that wrote nothing (exit 0, no line): set /p leaves ms as it
        # was when the file is empty, so the example must not read the
        # caller's value as its result, nor change the caller's variables.
        (script,) = examples("bat")
        script = calling_elsewhere(script, lambda _: "cmd /c exit 0")(0)
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "example.bat"), "w", newline="\r\n") as f:
                f.write(script)
            caller = os.path.join(folder, "caller.bat")
            with open(caller, "w", newline="\r\n") as f:
                f.write("@echo off\nset ms=1234\nset out=mine\ncall \"%~dp0example.bat\"\n"
                        "echo ms=%ms% out=%out%\n")
            before = self.result_files()
            done = subprocess.run([ARGS.wine, "cmd", "/c", "Z:" + caller.replace("/", "\\")],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(self.result_files() - before, set(), "the example left its result behind")
        self.assertRegex(done.stdout, r"^down or under 1 ms\r?\nms=1234 out=mine\r?\n$")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--windows-exe")
    ARGS, rest = parser.parse_known_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    suite.main(rest)
