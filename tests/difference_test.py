"""script/lib/difference.py, which says where two files differ: its own
search (diffoscope off PATH) on small fixtures of bytes, zips and tarballs;
diffoscope's report; bounds on its output and time against a 1 GiB sparse
file and against stand-ins for diffoscope that hang, flood or fail; and
script/reproducible printing its lines under a DIFFERENT file.

    difference_test.py [unittest options]
"""

import gzip
import io
import itertools
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

import suite

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.path.join(TOP, "script", "lib", "difference.py")
LINES = 40
GIB = 1024 * 1024 * 1024
# Far beyond what the bounded runs take, even on a loaded machine.
SLACK = 30


def diffoscope_missing():
    return None if shutil.which("diffoscope") else "diffoscope not found (package diffoscope-minimal)"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def zip_of(path, members, date=(2020, 1, 1, 0, 0, 0)):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return path


def tarball_of(path, members, mtime=0):
    """A .tar.gz whose gzip header is dated mtime."""
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 0
            archive.addfile(info, io.BytesIO(data))
    return write(path, gzip.compress(tar.getvalue(), mtime=mtime))


def corrupted(path, out, member):
    """A copy of the zip at path whose member's deflated data, where its
    local header leaves it, starts with a block type deflate lacks."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.index(member.encode()) + len(member)
    data[at:at + 20] = b"\xff" * 20
    return write(out, bytes(data))


def sparse(path, size, tail=b""):
    """A file of size bytes, holes but for tail at its end."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - len(tail))
        f.write(tail)
    return path


class Helper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        # A PATH with nothing on it: the helper must not need diffoscope.
        cls.empty_bin = os.path.join(cls.work.name, "empty-bin")
        os.mkdir(cls.empty_bin)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def difference(self, *argv, path=None, status=0):
        """The helper's lines, checked as bounded and indented, and its time."""
        env = {**os.environ, "PATH": path or os.environ["PATH"]}
        began = time.monotonic()
        done = subprocess.run([sys.executable, HELPER, *argv], capture_output=True, text=True,
                              env=env, stdin=subprocess.DEVNULL, timeout=300)
        took = time.monotonic() - began
        self.assertEqual(done.returncode, status, done.stderr)
        lines = done.stdout.splitlines()
        if status == 0:
            self.assertEqual(done.stderr, "")
            self.assertTrue(lines)
            self.assertLessEqual(len(lines), LINES, done.stdout)
            for line in lines:
                self.assertTrue(line.startswith("    ") and line.isprintable(), repr(line))
        return lines, took

    def own(self, a, b):
        lines, _ = self.difference(a, b, path=self.empty_bin)
        self.assertEqual(lines[0], "    diffoscope not found; found here:")
        return lines[1:]


class OwnSearch(Helper):
    def test_says_where_files_differ(self):
        base = bytes(range(256)) * 40
        changed = base[:5000] + b"\xff" + base[5001:]
        members = [("one.txt", b"first member\n"), ("two.bin", base)]
        changed_members = [("one.txt", b"first member\n"), ("two.bin", changed)]
        cases = [
            ("bytes", write(self.path("a"), base), write(self.path("b"), changed),
             ["first differing byte at offset 5000 (0x1388), of 10240 and 10240 bytes"]),
            ("a prefix", write(self.path("short"), base[:777]), self.path("a"),
             ["first differing byte at offset 777 (0x309), of 777 and 10240 bytes"]),
            ("zip member", zip_of(self.path("a.zip"), members),
             zip_of(self.path("b.zip"), changed_members),
             ["member 'two.bin' differs at offset 5000 (0x1388) of it"]),
            ("zip member renamed", self.path("a.zip"),
             zip_of(self.path("renamed.zip"), [members[0], ("three.bin", base)]),
             ["member 'two.bin' in the first where the second has 'three.bin'"]),
            ("zip member's date", self.path("a.zip"),
             zip_of(self.path("dated.zip"), members, date=(2021, 1, 1, 0, 0, 0)),
             ["member 'one.txt': dated (2020, 1, 1, 0, 0, 0), attributes 0x1800000, 13 bytes against "
              "dated (2021, 1, 1, 0, 0, 0), attributes 0x1800000, 13 bytes"]),
            ("zip member added", self.path("a.zip"),
             zip_of(self.path("longer.zip"), [*members, ("three.bin", b"")]),
             ["2 members in the first, 3 in the second"]),
            ("tarball member", tarball_of(self.path("a.tar.gz"), members),
             tarball_of(self.path("b.tar.gz"), changed_members),
             ["member 'two.bin' differs at offset 5000 (0x1388) of it"]),
            # gzip's date, bytes 4 to 7 of its header, is all that differs.
            ("tarball's gzip header", self.path("a.tar.gz"),
             tarball_of(self.path("dated.tar.gz"), members, mtime=1),
             ["the members are the same", "first differing byte at offset 4 (0x4), of "]),
            ("a damaged zip", self.path("a.zip"),
             corrupted(self.path("a.zip"), self.path("damaged.zip"), "two.bin"),
             ["not read as an archive: ", "first differing byte at offset "]),
        ]
        for name, a, b, expected in cases:
            with self.subTest(name):
                lines = self.own(a, b)
                self.assertEqual(len(lines), len(expected), lines)
                for line, start in zip(lines, expected):
                    self.assertTrue(line.startswith("    " + start), f"{line!r}, not {start!r}")

    def test_a_file_that_cannot_be_read_is_named(self):
        present = write(self.path("present"), b"x")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # A FIFO would block a reader for ever: it is named, never opened.
        for name, b, expected in [("missing", self.path("gone"), f"{self.path('gone')}: no such file"),
                                  ("a folder", self.work.name, f"{self.work.name}: not a regular file"),
                                  ("a FIFO", fifo, f"{fifo}: not a regular file")]:
            with self.subTest(name):
                lines, _ = self.difference(present, b)
                self.assertEqual(lines, ["    " + expected])

    def test_wrong_calls_get_the_usage_and_status_2(self):
        for argv in ([], ["a"], ["a", "b", "c"], ["--seconds", "soon", "a", "b"],
                     ["--seconds", "0", "a", "b"]):
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, HELPER, *argv], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage:", done.stderr)
                self.assertEqual(done.stdout, "")

    def test_huge_files_are_read_only_so_far(self):
        # 1 GiB each, differing in the last byte: past the byte bound.
        a = sparse(self.path("huge-a"), GIB, b"a")
        b = sparse(self.path("huge-b"), GIB, b"b")
        began = time.monotonic()
        lines = self.own(a, b)
        self.assertLess(time.monotonic() - began, SLACK)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^    no byte differs in the first \d+ bytes$")

    def test_unpacking_is_bounded_across_members(self):
        # Two members of 200 MiB of zeros, each within the byte bound but
        # not both: they are equal, so only a bound on the whole archive
        # stops the search before the last byte, which differs.
        zeros = bytes(200 * 1024 * 1024)
        a = zip_of(self.path("big-a.zip"), [("one", zeros), ("two", zeros + b"a")])
        b = zip_of(self.path("big-b.zip"), [("one", zeros), ("two", zeros + b"b")])
        began = time.monotonic()
        lines = self.own(a, b)
        self.assertLess(time.monotonic() - began, SLACK)
        self.assertRegex(lines[0], r"^    no member differs in the first \d+ bytes unpacked$")

    def test_a_big_zip_is_searched_by_byte_only(self):
        # Past the size at which zipfile's list of members could be forged
        # to fill the memory; incompressible, so that the zip is as big.
        big = os.urandom(17 * 1024 * 1024)
        a = zip_of(self.path("wide-a.zip"), [("one", big), ("two", b"a")])
        b = zip_of(self.path("wide-b.zip"), [("one", big), ("two", b"b")])
        lines = self.own(a, b)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^    first differing byte at offset \d+ ")


class StandIns(Helper):
    """Stand-ins for diffoscope, first on PATH."""
    def stand_in(self, name, script):
        folder = self.path(f"bin-{name}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "diffoscope"), "w") as f:
            f.write(f"#!/bin/sh\n{script}\n")
        os.chmod(os.path.join(folder, "diffoscope"), 0o755)
        return f"{folder}:/usr/bin:/bin"

    def test_a_stand_in_that_hangs_is_stopped_with_what_it_started(self):
        pids = self.path("pids")
        # The sleep it leaves behind holds the report's pipe open.
        path = self.stand_in("hangs", f'sleep 600 & echo $! >"{pids}"; exec sleep 600')
        a, b = write(self.path("a"), b"abc"), write(self.path("b"), b"abd")
        lines, took = self.difference("--seconds", "2", a, b, path=path)
        self.assertLess(took, 2 + SLACK)
        self.assertEqual(lines, ["    diffoscope took over 2 s; found here:",
                                 "    first differing byte at offset 2 (0x2), of 3 and 3 bytes"])
        with open(pids) as f:
            left = int(f.read())
        self.addCleanup(kill_if_alive, left)
        # Killed, then reaped by init; a zombie's state is Z.
        deadline = time.monotonic() + SLACK
        while time.monotonic() < deadline and alive(left):
            time.sleep(0.1)
        self.assertFalse(alive(left), "the stand-in's child outlived it")

    def test_a_stand_in_that_floods_or_fails_is_bounded(self):
        a, b = write(self.path("a"), b"abc"), write(self.path("b"), b"abd")
        cases = [
            ("floods", "exec yes 'a line with \033[31m an escape'", None),
            ("fails", "echo partial; exit 2", "    diffoscope gave no report (exit 2); found here:"),
            ("finds nothing", "exit 0", "    diffoscope gave no report (exit 0); found here:"),
            # Under its cap on memory the allocation fails, and Python exits 1.
            ("takes 5 GiB", f"exec {sys.executable} -c 'bytearray(5 << 30); print(\"allocated\")'",
             "    diffoscope gave no report (exit 1); found here:"),
        ]
        for name, script, first in cases:
            with self.subTest(name):
                lines, took = self.difference(a, b, path=self.stand_in(name.replace(" ", "-"), script))
                self.assertLess(took, SLACK)
                if first is None:
                    self.assertEqual(len(lines), LINES)
                    self.assertEqual(lines[0], "    a line with \\x1b[31m an escape")
                    self.assertRegex(lines[-1], r"^    \.\.\. \d+ more lines left out$")
                else:
                    self.assertEqual(lines[0], first)


def kill_if_alive(pid):
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@suite.needs(diffoscope_missing)
class Diffoscope(Helper):
    def test_its_report_is_shown(self):
        text = b"".join(b"line %d\n" % i for i in range(100))
        a = write(self.path("a.txt"), text)
        b = write(self.path("b.txt"), text.replace(b"line 50\n", b"line fifty\n"))
        lines, _ = self.difference(a, b)
        self.assertEqual(lines[:2], [f"    --- {a}", f"    +++ {b}"])
        self.assertIn("    -line 50", lines)
        self.assertIn("    +line fifty", lines)

    def test_a_long_report_is_cut_and_escapes_are_shown(self):
        a = write(self.path("many-a.txt"), b"".join(b"\x1b[2J%d\n" % i for i in range(2000)))
        b = write(self.path("many-b.txt"), b"".join(b"\x1b[2J%d!\n" % i for i in range(2000)))
        lines, _ = self.difference(a, b)
        self.assertEqual(len(lines), LINES)
        self.assertIn("    -\\x1b[2J0", lines)
        self.assertRegex(lines[-1], r"^    \.\.\. \d+ more lines left out$")

    def test_huge_files_stop_diffoscope_at_its_time(self):
        a = sparse(self.path("huge-a"), GIB, b"a")
        b = sparse(self.path("huge-b"), GIB, b"b")
        lines, took = self.difference("--seconds", "3", a, b)
        self.assertLess(took, 3 + SLACK)
        self.assertEqual(lines[0], "    diffoscope took over 3 s; found here:")
        self.assertRegex(lines[1], r"^    no byte differs in the first \d+ bytes$")


class Reproducible(unittest.TestCase):
    """script/reproducible in a scratch tree of its own: its two "clones"
    are clones of that tree, with a release of two files in build/dist, one
    of them different, and stand-ins for the manifests and the targets."""
    def test_a_different_file_gets_the_helper_s_lines(self):
        suite.require(lambda: None if shutil.which("git") else "git not found (package git)")
        with tempfile.TemporaryDirectory() as work:
            top = os.path.join(work, "tree")
            for name in ("reproducible", os.path.join("lib", "difference.py")):
                os.makedirs(os.path.dirname(os.path.join(top, "script", name)), exist_ok=True)
                shutil.copy2(os.path.join(TOP, "script", name), os.path.join(top, "script", name))
            write(os.path.join(top, "script", "manifests"), b"#!/bin/sh\n")
            os.chmod(os.path.join(top, "script", "manifests"), 0o755)
            os.makedirs(os.path.join(top, "packaging"))
            write(os.path.join(top, "packaging", "release.py"), b"")
            git = ["git", "-c", "user.name=t", "-c", "user.email=t@t.invalid"]
            suite.run(*git, "-C", top, "init", "-q")
            suite.run(*git, "-C", top, "add", ".")
            suite.run(*git, "-C", top, "commit", "-q", "-m", "scratch")
            commit = suite.run("git", "-C", top, "rev-parse", "HEAD").stdout.strip()
            for clone, tail in (("first", b"same\nfirst\n"), ("second", b"same\nsecond\n")):
                where = os.path.join(work, clone)
                suite.run("git", "clone", "-q", top, where)
                dist = os.path.join(where, "build", "dist")
                os.makedirs(dist)
                write(os.path.join(dist, "COMMIT"), commit.encode())
                write(os.path.join(dist, "same.txt"), b"same\n")
                write(os.path.join(dist, "changed.txt"), tail)
                suite.run("sh", "-c", "sha256sum changed.txt same.txt >SHA256SUMS", cwd=dist)
            done = suite.run(os.path.join(top, "script", "reproducible"), os.path.join(work, "first"),
                             os.path.join(work, "second"), check=False)
            changed = [os.path.join(work, clone, "build", "dist", "changed.txt")
                       for clone in ("first", "second")]
            helper = suite.run(sys.executable, HELPER, *changed)
        self.assertEqual(done.returncode, 1, done.stderr)
        out = done.stdout.splitlines()
        self.assertIn("identical: build/dist/same.txt", out)
        at = out.index("DIFFERENT: build/dist/changed.txt")
        shown = list(itertools.takewhile(lambda line: line.startswith("    "), out[at + 1:]))
        self.assertEqual(shown, helper.stdout.splitlines())
        self.assertIn("SHA256SUMS matches the packages", out)


if __name__ == "__main__":
    suite.main()
