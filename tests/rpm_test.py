"""An RPM as installed by install_package.sh into a scratch root: what rpmlint
says of it, what it requires, the files and modes it installs, and that its
binary is the one in the .deb of the same build, or the one the build
installs where its platform ships no .deb.

    rpm_test.py --source DIR --tree DIR --root DIR --arch ARCH --version VERSION
"""

import argparse
import glob
import hashlib
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "lab"))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import netlab  # noqa: E402
import release  # noqa: E402
import suite  # noqa: E402
from suite import run  # noqa: E402

ARGS = None
# The glibc of the Red Hat family 9 and of Amazon Linux 2023.
GLIBC_FLOOR = (2, 34)


def rpm_query(*args):
    return run("rpm", "--root", ARGS.root, "--dbpath", "/var/lib/rpm", *args).stdout


def digest(path):
    """What a comparison of two files shows when they differ."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Rpm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        (cls.rpm,) = glob.glob(os.path.join(f"{ARGS.root}.rpm", "*.rpm"))

    def test_named_as_packaging_targets_says(self):
        self.assertIn(os.path.basename(self.rpm), release.artifacts())
        self.assertEqual(os.path.basename(self.rpm), f"sordvane-{ARGS.version}-1.{ARGS.arch}.rpm")

    def test_rpmlint_reports_no_error_or_warning(self):
        done = subprocess.run(["rpmlint", "-c", os.path.join(ARGS.source, "packaging", "linux", "rpmlint.toml"),
                               self.rpm], capture_output=True, text=True)
        tags = [line for line in done.stdout.splitlines() if re.search(r": [EW]: ", line)]
        self.assertEqual((tags, done.returncode), ([], 0), done.stdout + done.stderr)
        self.assertIn("0 errors, 0 warnings", done.stdout)

    def test_requires_nothing_beyond_glibc_2_34(self):
        requires = run("rpm", "-qp", "--requires", self.rpm).stdout.splitlines()
        glibc = re.compile(r"(libc\.so\.6|ld-linux-[\w-]+\.so\.\d)\((GLIBC_([0-9.]+))?\)\(64bit\)$")
        versions = []
        for requirement in requires:
            # /bin/sh: the monitoring files' scripts, which rpmbuild reads.
            if requirement.startswith("rpmlib(") or requirement in ("rtld(GNU_HASH)", "/bin/sh"):
                continue
            match = glibc.match(requirement)
            self.assertTrue(match, f"requires more than glibc: {requirement}")
            if match.group(3):
                versions.append(tuple(map(int, match.group(3).split("."))))
        self.assertIn("libc.so.6()(64bit)", requires)
        self.assertLessEqual(max(versions), GLIBC_FLOOR, requires)

    def test_installs_its_files_with_their_modes(self):
        self.assertEqual(rpm_query("-qa", "--queryformat", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n"),
                         f"sordvane-{ARGS.version}-1.{ARGS.arch}\n")
        listed = rpm_query("-ql", "sordvane").split()
        expected = {
            "/usr/bin/sordvane": stat.S_IFREG | 0o755,
            "/usr/share/doc/sordvane": stat.S_IFDIR | 0o755,
            "/usr/share/doc/sordvane/changelog.gz": stat.S_IFREG | 0o644,
            "/usr/share/licenses/sordvane": stat.S_IFDIR | 0o755,
            "/usr/share/licenses/sordvane/LICENSE": stat.S_IFREG | 0o644,
            "/usr/share/man/man1/sordvane.1.gz": stat.S_IFREG | 0o644,
            "/usr/share/sordvane": stat.S_IFDIR | 0o755,
        }
        # packaging/monitoring but the Windows agents' files, with their
        # folders.
        for path, mode in release.monitoring_files().items():
            expected[f"/usr/share/sordvane/{path}"] = stat.S_IFREG | mode
            folder = os.path.dirname(path)
            while folder:
                expected[f"/usr/share/sordvane/{folder}"] = stat.S_IFDIR | 0o755
                folder = os.path.dirname(folder)
        self.assertEqual(sorted(listed), sorted(expected))
        for path, mode in expected.items():
            with self.subTest(path):
                status = os.lstat(ARGS.root + path)
                self.assertEqual((oct(status.st_mode), status.st_uid, status.st_gid), (oct(mode), 0, 0))
        # The licence is marked as such, for tools that collect licences.
        self.assertEqual(rpm_query("-qL", "sordvane").split(), ["/usr/share/licenses/sordvane/LICENSE"])
        # Digests, sizes, modes, owners and dates as the package recorded them.
        rpm_query("--verify", "--nodeps", "sordvane")

    def test_carries_the_deb_s_binary_the_manual_and_the_licence(self):
        (target,) = {release.package(name).target for name in release.artifacts()
                     if name == os.path.basename(self.rpm)}
        ships_deb = any(name.endswith(".deb") for name_of_target, _, names in release.targets()
                        if name_of_target == target for name in names)
        with tempfile.TemporaryDirectory() as out:
            if ships_deb:
                run("cpack", "-G", "DEB", "-B", out, cwd=ARGS.tree)
                (deb,) = glob.glob(os.path.join(out, "*.deb"))
                run("dpkg-deb", "--extract", deb, os.path.join(out, "root"))
            else:
                run("cmake", "--install", ARGS.tree, "--prefix", os.path.join(out, "root", "usr"))
            other = digest(os.path.join(out, "root", "usr", "bin", "sordvane"))
        self.assertEqual(digest(os.path.join(ARGS.root, "usr", "bin", "sordvane")), other,
                         "the RPM's binary is not the .deb's" if ships_deb else "the RPM's binary is not the build's")
        self.assertEqual(digest(os.path.join(ARGS.root, "usr", "share", "man", "man1", "sordvane.1.gz")),
                         digest(os.path.join(ARGS.tree, "docs", "sordvane.1.gz")))
        self.assertEqual(digest(os.path.join(ARGS.root, "usr", "share", "licenses", "sordvane", "LICENSE")),
                         digest(os.path.join(ARGS.source, "LICENSE")))

    def test_packing_again_gives_the_same_bytes(self):
        # Nothing in the package may come from the clock or the build folder.
        time.sleep(1.1)
        with tempfile.TemporaryDirectory() as out:
            run("cpack", "-G", "RPM", "-B", out, cwd=ARGS.tree)
            (again,) = glob.glob(os.path.join(out, "*.rpm"))
            self.assertEqual(digest(again), digest(self.rpm))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    if not glob.glob(os.path.join(f"{ARGS.root}.rpm", "*.rpm")):
        netlab.cannot_run(f"no RPM was installed from {ARGS.tree}")
    suite.main(rest)
