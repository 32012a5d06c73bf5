#!/usr/bin/env python3
"""Says where two files differ, in indented lines for a caller to print
under its own line naming the file:

    difference.py [--seconds N | --own] A B

diffoscope's text report when it answers within N seconds (60 unless told),
else (and with --own, always) the first differing byte, found here; for two zips or two tarballs, the
first member that differs, by name, and where in it. Either file may be a
download that an attacker wrote: the output is at most LINES lines of
printable characters, diffoscope runs in a process group of its own that is
killed at the end, with caps on its memory and on each file it writes, and
the search here reads at most BYTES_MAX bytes of each file. Exits 0 once it
has said what it could, 2 on a wrong call.
"""

import gzip
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

INDENT = "    "
LINES = 40
LINE_WIDTH = 160
SECONDS = 60
# Far more than 40 lines of diffoscope's report.
REPORT_MAX = 64 * 1024
# The search here stops after this much of each file (or of each archive's
# unpacked members): a few seconds' reading, and far more than a release
# file holds.
BYTES_MAX = 256 * 1024 * 1024
CHUNK = 1024 * 1024
# zipfile reads a zip's whole list of members at once, and a forged one
# can list millions: a zip over this size, far more than a release's, is
# searched by byte only.
ZIP_MAX = 16 * 1024 * 1024
# diffoscope unpacks archives into its temporary folder: a cap on each
# file it writes, and on the memory of each process it runs, well above
# what it takes on a release's files.
WRITTEN_MAX = 1024 * 1024 * 1024
MEMORY_MAX = 4 * 1024 * 1024 * 1024
USAGE = "usage: difference.py [--seconds N | --own] A B"


class TooLong(Exception):
    """A side's budget of bytes is spent."""


def printable(line):
    """The line with every character a terminal would act on written as an
    escape, cut to LINE_WIDTH."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in line)
    return shown if len(shown) <= LINE_WIDTH else shown[:LINE_WIDTH - 3] + "..."


def problem(path):
    """Why path cannot be compared, or None for a regular file."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return f"{path}: no such file"
    except OSError as error:
        return f"{path}: {error.strerror}"
    # A FIFO or a device would block the reads, or never end.
    return None if stat.S_ISREG(mode) else f"{path}: not a regular file"


def limit_diffoscope():
    resource.setrlimit(resource.RLIMIT_FSIZE, (WRITTEN_MAX, WRITTEN_MAX))
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_MAX, MEMORY_MAX))


def read_until(fd, deadline):
    """At most REPORT_MAX bytes from fd, up to its end or the deadline;
    None when the deadline came first."""
    out = bytearray()
    while len(out) < REPORT_MAX:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, REPORT_MAX - len(out))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def exited_by(pid, deadline):
    """Whether pid has exited by the deadline. It is left unreaped, so that
    its process group cannot be another's when it is killed."""
    while time.monotonic() < deadline:
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
            return True
        time.sleep(0.05)
    return False


def diffoscope(a, b, seconds):
    """diffoscope's report lines, or (None, why not)."""
    program = shutil.which("diffoscope")
    if program is None:
        return None, "diffoscope not found"
    deadline = time.monotonic() + seconds
    work = tempfile.mkdtemp(prefix="sordvane-difference-")
    try:
        process = subprocess.Popen(
            [program, "--no-progress", "--text", "-", "--text-color", "never",
             f"--max-text-report-size={REPORT_MAX}", f"--max-report-size={REPORT_MAX}",
             "--max-diff-block-lines=20", "--max-container-depth=5", "--", a, b],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env={**os.environ, "TMPDIR": work}, start_new_session=True,
            preexec_fn=limit_diffoscope)
    except OSError as error:
        shutil.rmtree(work, ignore_errors=True)
        return None, f"diffoscope did not start ({error.strerror})"
    try:
        report = read_until(process.stdout.fileno(), deadline)
        # A report as long as is read is enough: it need not be waited for.
        done = report is not None and (len(report) == REPORT_MAX
                                       or exited_by(process.pid, deadline))
    finally:
        # Whatever it started goes with it, done or not.
        os.killpg(process.pid, signal.SIGKILL)
        process.stdout.close()
        status = process.wait()
        shutil.rmtree(work, ignore_errors=True)
    if not done:
        return None, f"diffoscope took over {seconds:g} s"
    # 1: a report of the differences; 0 would say there are none.
    if (len(report) < REPORT_MAX and status != 1) or not report.strip():
        return None, f"diffoscope gave no report (exit {status})"
    return report.decode(errors="replace").splitlines(), None


class Budget:
    """The bytes left to read of one side, across all its streams."""
    def __init__(self):
        self.left = BYTES_MAX


class Bounded:
    """A stream whose reads are charged to a budget, and stop with TooLong
    once it is spent."""
    def __init__(self, stream, budget):
        self.stream, self.budget = stream, budget

    def read(self, size=-1):
        if self.budget.left <= 0:
            raise TooLong
        size = self.budget.left if size < 0 else min(size, self.budget.left)
        data = self.stream.read(size)
        self.budget.left -= len(data)
        return data


def read_full(stream, size):
    """size bytes, fewer only at the end: a decompressing stream may
    return less than asked for before it ends."""
    data = bytearray()
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def first_difference(stream_a, stream_b):
    """The offset of the first byte at which two streams differ, or at
    which the shorter ends; None when they are the same."""
    offset = 0
    while True:
        chunk_a, chunk_b = read_full(stream_a, CHUNK), read_full(stream_b, CHUNK)
        if chunk_a != chunk_b:
            same = next((i for i, (x, y) in enumerate(zip(chunk_a, chunk_b)) if x != y),
                        min(len(chunk_a), len(chunk_b)))
            return offset + same
        if not chunk_a:
            return None
        offset += len(chunk_a)


def bytes_lines(a, b):
    with open(a, "rb") as file_a, open(b, "rb") as file_b:
        try:
            offset = first_difference(Bounded(file_a, Budget()), Bounded(file_b, Budget()))
        except TooLong:
            return [f"no byte differs in the first {BYTES_MAX} bytes"]
    if offset is None:
        return ["no byte differs"]
    sizes = f"{os.path.getsize(a)} and {os.path.getsize(b)} bytes"
    return [f"first differing byte at offset {offset} (0x{offset:x}), of {sizes}"]


def member_line(first, second):
    """What differs between two members, each (name, details, opener or
    None for one without data), or None when nothing does."""
    (name_a, details_a, open_a), (name_b, details_b, open_b) = first, second
    if name_a != name_b:
        return f"member {name_a!r} in the first where the second has {name_b!r}"
    if details_a != details_b:
        return f"member {name_a!r}: {details_a} against {details_b}"
    if open_a is None:
        return None
    with open_a() as member_a, open_b() as member_b:
        offset = first_difference(member_a, member_b)
    if offset is None:
        return None
    return f"member {name_a!r} differs at offset {offset} (0x{offset:x}) of it"


class Unpacked(Bounded):
    """A member's data, charged to its side's budget, closed with it."""
    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stream.close()


def zip_member(archive, info, budget):
    details = f"dated {info.date_time}, attributes {info.external_attr:#x}, {info.file_size} bytes"
    opener = None if info.is_dir() else (lambda: Unpacked(archive.open(info), budget))
    return info.filename, details, opener


def zip_lines(a, b):
    """The first member that differs, or None when none does."""
    budget_a, budget_b = Budget(), Budget()
    with zipfile.ZipFile(a) as zip_a, zipfile.ZipFile(b) as zip_b:
        members_a, members_b = zip_a.infolist(), zip_b.infolist()
        for info_a, info_b in zip(members_a, members_b):
            said = member_line(zip_member(zip_a, info_a, budget_a),
                               zip_member(zip_b, info_b, budget_b))
            if said:
                return said
    if len(members_a) != len(members_b):
        return f"{len(members_a)} members in the first, {len(members_b)} in the second"
    return None


def tar_member(archive, member):
    details = (f"type {member.type.decode(errors='replace')}, mode {member.mode:o}, "
               f"owner {member.uid}:{member.gid}, dated {member.mtime}, {member.size} bytes")
    opener = (lambda: archive.extractfile(member)) if member.isfile() else None
    return member.name, details, opener


def tar_lines(a, b):
    """The first member that differs, or None when none does. Read as a
    stream, through the budget: each member's data is unpacked once,
    whether compared or passed over."""
    with gzip.open(a) as gzip_a, gzip.open(b) as gzip_b, \
            tarfile.open(fileobj=Bounded(gzip_a, Budget()), mode="r|") as tar_a, \
            tarfile.open(fileobj=Bounded(gzip_b, Budget()), mode="r|") as tar_b:
        while True:
            member_a, member_b = tar_a.next(), tar_b.next()
            if member_a is None or member_b is None:
                break
            said = member_line(tar_member(tar_a, member_a), tar_member(tar_b, member_b))
            if said:
                return said
    if member_a is None and member_b is None:
        return None
    longer = "first" if member_a is not None else "second"
    return f"the {longer} goes on after the other's last member"


def archive_reader(a, b):
    small = max(os.path.getsize(a), os.path.getsize(b)) <= ZIP_MAX
    if small and zipfile.is_zipfile(a) and zipfile.is_zipfile(b):
        return zip_lines
    if a.endswith((".tar.gz", ".tgz")) and b.endswith((".tar.gz", ".tgz")):
        return tar_lines
    return None


def own_lines(a, b):
    """The search done here: by member for two archives of one kind, then
    by byte."""
    reader = archive_reader(a, b)
    if reader is None:
        return bytes_lines(a, b)
    try:
        said = reader(a, b)
    except TooLong:
        return [f"no member differs in the first {BYTES_MAX} bytes unpacked"]
    # A damaged or hostile archive is compared by byte only.
    except (OSError, EOFError, ValueError, RuntimeError, NotImplementedError,
            zipfile.BadZipFile, tarfile.TarError, zlib.error) as error:
        return [f"not read as an archive: {error}", *bytes_lines(a, b)]
    if said:
        return [said]
    return ["the members are the same", *bytes_lines(a, b)]


def lines(a, b, seconds):
    """seconds None: the search here alone."""
    missing = [said for said in (problem(a), problem(b)) if said]
    if missing:
        return missing
    if seconds is None:
        return own_lines(a, b)
    report, why_not = diffoscope(a, b, seconds)
    if report is not None:
        return report
    return [f"{why_not}; found here:", *own_lines(a, b)]


def arguments(argv):
    """(A, B, seconds, or None with --own), or None for a wrong call."""
    seconds = SECONDS
    if argv[:1] == ["--own"]:
        seconds = None
        argv = argv[1:]
    elif argv[:1] == ["--seconds"] and len(argv) >= 2:
        try:
            seconds = float(argv[1])
        except ValueError:
            return None
        argv = argv[2:]
        if not 0 < seconds <= 3600:
            return None
    if len(argv) != 2:
        return None
    return argv[0], argv[1], seconds


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    called = arguments(argv)
    if called is None:
        print(USAGE, file=sys.stderr)
        return 2
    said = [printable(line) for line in lines(*called)]
    if len(said) > LINES:
        said = said[:LINES - 1] + [f"... {len(said) - LINES + 1} more lines left out"]
    for line in said:
        print(INDENT + line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
