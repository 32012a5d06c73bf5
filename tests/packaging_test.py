"""What a user installs: the manual page, an install into a prefix, the
Debian packages (amd64 from the tree under test, each other platform's
from its own tree) as lintian judges them, the hardening and the glibc
needs of the binary inside each, and the Windows zips.

    packaging_test.py --source DIR --build DIR --version VERSION
                      [--windows-build DIR ...] [--deb PLATFORM=DIR ...]
"""

import argparse
import gzip
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import suite
from suite import run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging"))
import platforms  # noqa: E402
import release  # noqa: E402

ARGS = None


class Manual(unittest.TestCase):
    def test_mandoc_finds_nothing_wrong(self):
        page = os.path.join(ARGS.source, "docs", "sordvane.1")
        done = subprocess.run(["mandoc", "-Tlint", page], capture_output=True, text=True)
        # Cross-references are checked against the manuals this machine has
        # installed, which says nothing about the page itself.
        messages = [line for line in (done.stdout + done.stderr).splitlines()
                    if not re.search(r"lacks \S+ entry|referenced manual not found", line)]
        self.assertEqual(messages, [])


class Install(unittest.TestCase):
    def test_installs_binary_manual_and_licence(self):
        with tempfile.TemporaryDirectory() as prefix:
            run("cmake", "--install", ARGS.build, "--prefix", prefix)
            binary = os.path.join(prefix, "bin", "sordvane")
            self.assertTrue(os.access(binary, os.X_OK))
            done = subprocess.run([binary], capture_output=True)
            self.assertEqual((done.stdout, done.returncode), (b"Usage: sordvane <host/ip> <port>\n", 1))
            with gzip.open(os.path.join(prefix, "share", "man", "man1", "sordvane.1.gz"), "rt") as f:
                self.assertIn(".Dt SORDVANE 1", f.read())
            with open(os.path.join(prefix, "share", "doc", "sordvane", "copyright")) as f:
                copyright_file = f.read()
        with open(os.path.join(ARGS.source, "LICENSE")) as f:
            licence = f.read()
        self.assertIn("Copyright: 2026 The sordvane authors\nLicense: Expat\n", copyright_file)
        # The licence text, as a copyright file indents it.
        words = lambda text: re.sub(r"\s+\.?\s*", " ", text).strip()
        self.assertIn(words(licence.split("\n\n", 2)[2]), words(copyright_file))


class DebianPackage(unittest.TestCase):
    """The amd64 package, from the tree under test; each --deb adds a
    subclass for its platform's, from its own tree."""
    architecture = "amd64"

    @classmethod
    def tree(cls):
        return ARGS.build

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(cls.tree(), "CMakeCache.txt")):
            raise unittest.SkipTest(f"{cls.tree()} is not built")
        cls.out = tempfile.TemporaryDirectory()
        run("cpack", "-G", "DEB", "-B", cls.out.name, cwd=cls.tree())
        debs = [name for name in os.listdir(cls.out.name) if name.endswith(".deb")]
        assert len(debs) == 1, os.listdir(cls.out.name)
        cls.deb = os.path.join(cls.out.name, debs[0])
        root = os.path.join(cls.out.name, "root")
        run("dpkg-deb", "--extract", cls.deb, root)
        cls.root = root
        cls.binary = os.path.join(root, "usr", "bin", "sordvane")

    @classmethod
    def tearDownClass(cls):
        cls.out.cleanup()

    def test_holds_binary_manual_changelog_copyright_and_monitoring_files(self):
        contents = run("dpkg-deb", "--contents", self.deb).stdout
        for path in ("usr/bin/sordvane", "usr/share/man/man1/sordvane.1.gz",
                     "usr/share/doc/sordvane/changelog.gz", "usr/share/doc/sordvane/copyright"):
            self.assertRegex(contents, rf"\./{re.escape(path)}\n")
        # Every one of packaging/monitoring's but the Windows agents', with
        # its mode, as in the tree.
        listed = {line.split()[-1][len("./usr/share/sordvane/"):]: line.split()[0]
                  for line in contents.splitlines() if line.split()[-1].startswith("./usr/share/sordvane/")
                  and not line.startswith("d")}
        self.assertEqual(listed, {path: "-" + stat.filemode(mode)[1:] for path, mode in
                                  release.monitoring_files().items()})
        for path in release.monitoring_files():
            with self.subTest(path), open(os.path.join(self.root, "usr", "share", "sordvane", path), "rb") as f, \
                    open(os.path.join(ARGS.source, "packaging", "monitoring", path), "rb") as source:
                self.assertEqual(f.read(), source.read())

    def test_architecture_is_the_binary_s(self):
        self.assertEqual(run("dpkg-deb", "--field", self.deb, "Architecture").stdout.strip(),
                         self.architecture)
        self.assertTrue(self.deb.endswith(f"_{self.architecture}.deb"), self.deb)

    def test_dependencies_come_from_the_binary(self):
        depends = run("dpkg-deb", "--field", self.deb, "Depends").stdout
        self.assertRegex(depends, r"\blibc6 \(>= [0-9.]+\)")
        self.assertNotIn("libstdc++", depends)

    def test_lintian_reports_no_error_or_warning(self):
        # Informational tags (I:) and pedantic ones (P:) are left to judgement.
        # lintian leaves temporary databases in TMPDIR.
        with tempfile.TemporaryDirectory(prefix="sordvane-lintian-") as scratch:
            done = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                  capture_output=True, text=True, env={**os.environ, "TMPDIR": scratch})
        tags = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((tags, done.returncode), ([], 0), done.stdout + done.stderr)

    def test_binary_is_hardened(self):
        dynamic = run("readelf", "--dynamic", self.binary).stdout
        segments = run("readelf", "--program-headers", self.binary).stdout
        symbols = run("readelf", "--dyn-syms", "--wide", self.binary).stdout
        # The instruction the platform's control-flow flag puts in the code:
        # x86's CET landing pads, arm64's signed return addresses (whose BTI
        # note cannot be set while the static C++ runtime lacks it).
        platform = platforms.platforms()[self.architecture]
        if platform["marker"] != "-":
            code = run(f"{platform['triplet']}-objdump", "--disassemble", self.binary).stdout
            self.assertIsNotNone(re.search(rf"\b{platform['marker']}\b", code),
                                 f"no {platform['marker']} in the code")
        self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: NOW PIE", "not PIE with immediate binding")
        self.assertIn("BIND_NOW", dynamic)
        self.assertIn("GNU_RELRO", segments)
        self.assertIn("__stack_chk_fail", symbols, "no stack protector")

    def test_runs_on_glibc_2_34(self):
        # The Red Hat family 9 and Amazon Linux 2023 have glibc 2.34. Only
        # glibc is loaded: a shared libgcc or libstdc++ would cost
        # start-up.
        dynamic = run("readelf", "--dynamic", self.binary).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        self.assertEqual([name for name in needed if name != "libc.so.6" and not name.startswith("ld-linux")],
                         [])
        versions = run("readelf", "--version-info", "--wide", self.binary).stdout
        wanted = re.findall(r"Name: GLIBC_([0-9.]+)", versions.split("Version needs section", 1)[-1])
        self.assertTrue(wanted, versions)
        newest = max(wanted, key=lambda v: tuple(map(int, v.split("."))))
        self.assertLessEqual(tuple(map(int, newest.split("."))), (2, 34), f"needs GLIBC_{newest}")


def platform_package(platform, tree):
    """The DebianPackage checks for the package of PLATFORM's tree."""
    return type(f"{platform.capitalize()}Package", (DebianPackage,),
                {"architecture": platform, "tree": classmethod(lambda cls: tree)})


class WindowsZip(unittest.TestCase):
    def test_zip_holds_exe_readme_licence_and_monitoring_files_sorted_and_dated(self):
        if not ARGS.windows_build:
            self.skipTest("no Windows build tree given")
        for build in ARGS.windows_build:
            # A tree is build/windows-<arch>, named after its preset.
            with self.subTest(build):
                if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
                    self.skipTest(f"{build} is not built")
                self.check_zip(build, os.path.basename(os.path.normpath(build)).split("-", 1)[1])

    def check_zip(self, build, arch):
        epoch = 1765584000  # 2025-12-13 00:00:00 UTC
        folder = f"sordvane-{ARGS.version}-Windows-{arch}"
        with tempfile.TemporaryDirectory() as out:
            tree = os.path.join(out, "tree")
            output = os.path.join(out, f"{folder}.zip")
            run("cmake", "--install", build, "--prefix", tree)
            run(sys.executable, os.path.join(ARGS.source, "packaging", "windows", "zip.py"), tree, output,
                env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch)})
            with zipfile.ZipFile(output) as archive:
                members = archive.infolist()
                readme = archive.read(f"{folder}/README.txt")
        self.assertEqual([m.filename for m in members],
                         sorted([f"{folder}/LICENSE", f"{folder}/README.txt", f"{folder}/sordvane.exe",
                                 *(f"{folder}/monitoring/{name}" for name in release.monitoring_files(windows=True))]))
        self.assertEqual({m.date_time for m in members}, {time.gmtime(epoch)[:6]})
        # The manual as plain text for Notepad: CR LF throughout, no
        # terminal overstrikes, and the usage line as the tool prints it,
        # in the table of outcomes, whose cell wraps it after the name.
        lines = readme.split(b"\r\n")
        self.assertGreater(len(lines), 50)
        self.assertNotIn(b"\n", b"".join(lines))
        self.assertNotIn(b"\x08", readme)
        self.assertRegex(readme, rb"Usage: sordvane +[0-9]\r\n.* <host/ip> <port>\r\n")
        # The Windows page's blocks, which the docs suite runs or lists as
        # needing real Windows, stand in it as written, to be copied.
        text = readme.decode().replace("\r\n", "\n")
        with open(os.path.join(ARGS.source, "docs", "windows.md")) as f:
            blocks = re.findall(r"^```[a-z]+\n(.*?)^```$", f.read(), re.M | re.S)
        self.assertTrue(blocks)
        for block in blocks:
            self.assertIn(block, text, "README.txt changed a block of docs/windows.md")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windows-build", action="append", default=[])
    parser.add_argument("--deb", action="append", default=[], metavar="PLATFORM=DIR")
    ARGS, rest = parser.parse_known_args()
    # Each class by its name alone, for unittest to find once.
    globals().update((cls.__name__, cls) for cls in (platform_package(*given.split("=", 1)) for given in ARGS.deb))
    suite.main(rest)
