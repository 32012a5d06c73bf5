"""What the Python suites share: running a command with its output shown
when it fails, ending the suite with the status ctest reads, and what the
release suites do to release files."""

import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import netlab  # noqa: E402

# Enough of a failed build's output to show its error, not the whole log.
SHOWN = 3000


def _tail(stream):
    if isinstance(stream, bytes):
        stream = stream.decode(errors="replace")
    return stream[-SHOWN:]


def run(*argv, check=True, text=True, **kwargs):
    """Runs argv; with check, a failure raises with the end of its output."""
    done = subprocess.run(argv, capture_output=True, text=text, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited {done.returncode}:\n"
                             f"{_tail(done.stdout)}{_tail(done.stderr)}")
    return done


def remove_tree(path):
    """shutil.rmtree, but for a file that goes while it runs: a gpg-agent
    told to stop removes its own sockets after gpgconf has returned."""
    def gone_already(function, name, excinfo):
        if not issubclass(excinfo[0], FileNotFoundError):
            raise excinfo[1]
    shutil.rmtree(path, onerror=gone_already)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def listed_sums(dist):
    """{file name: SHA-256}, in SHA256SUMS's order, from a release's
    SHA256SUMS."""
    with open(os.path.join(dist, "SHA256SUMS")) as f:
        return {name.lstrip("*"): digest for digest, name in (line.split() for line in f)}


def flip_a_byte(path):
    """Changes one bit of the byte in the middle of path."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(f.name) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x01]))


def later(version):
    """The next patch release after version."""
    major, minor, patch = (int(part) for part in version.split("."))
    return f"{major}.{minor}.{patch + 1}"


def require(*checks):
    """Skips the test, or from setUpClass the class, with the reason of the
    first of checks (netlab's, which return a reason or None) that this
    machine fails."""
    for check in checks:
        reason = check()
        if reason:
            raise unittest.SkipTest(reason)


def needs(*checks):
    """A class decorator: require(*checks) before the class's tests run."""
    def decorate(case):
        inherited = case.setUpClass

        def set_up_class(cls):
            require(*checks)
            inherited.__func__(cls)
        case.setUpClass = classmethod(set_up_class)
        return case
    return decorate


def main(argv=()):
    """Runs the calling script's tests with unittest's arguments argv. When
    tests are skipped because this machine lacks what they need, the suite
    is skipped if none ran and passed if the rest did, saying which were
    left out; with SORDVANE_REQUIRE_ALL it fails (netlab.cannot_run)."""
    result = unittest.main(argv=[sys.argv[0], *argv], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.skipped:
        sys.exit(0)
    reasons = "; ".join(sorted({reason for _, reason in result.skipped}))
    # testsRun counts a test skipped on its own, not those of a class skipped
    # in setUpClass, nor a test once for each skipped subTest.
    ran = result.testsRun - sum(type(test).__name__ != "_SubTest" for test, _ in result.skipped
                                if isinstance(test, unittest.TestCase))
    if netlab.require_all() or ran == 0:
        netlab.cannot_run(reasons)
    print(f"RAN: {ran} test{'s' if ran > 1 else ''}; left out: {reasons}")
    sys.exit(0)
