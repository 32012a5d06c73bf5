"""What a user installs: the manual page, an install into a prefix, and the
Debian package.

    packaging_test.py --source DIR --build DIR [--windows-build DIR]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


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
    def test_installs_binary_and_manual(self):
        with tempfile.TemporaryDirectory() as prefix:
            run("cmake", "--install", ARGS.build, "--prefix", prefix)
            binary = os.path.join(prefix, "bin", "sordvane")
            self.assertTrue(os.access(binary, os.X_OK))
            done = subprocess.run([binary], capture_output=True)
            self.assertEqual((done.stdout, done.returncode), (b"Usage: sordvane <host/ip> <port>\n", 1))
            with open(os.path.join(prefix, "share", "man", "man1", "sordvane.1")) as f:
                self.assertIn(".Dt SORDVANE 1", f.read())


class DebianPackage(unittest.TestCase):
    def test_package_holds_binary_and_manual_with_computed_dependencies(self):
        with tempfile.TemporaryDirectory() as out:
            run("cpack", "-G", "DEB", "-B", out, cwd=ARGS.build)
            debs = [name for name in os.listdir(out) if name.endswith(".deb")]
            self.assertEqual(len(debs), 1, os.listdir(out))
            deb = os.path.join(out, debs[0])
            contents = run("dpkg-deb", "--contents", deb).stdout
            self.assertRegex(contents, r"\./usr/bin/sordvane\n")
            self.assertRegex(contents, r"\./usr/share/man/man1/sordvane\.1\n")
            depends = run("dpkg-deb", "--field", deb, "Depends").stdout
            self.assertRegex(depends, r"\blibc6 \(>= [0-9.]+\)")
            self.assertNotIn("libstdc++", depends)


class WindowsZip(unittest.TestCase):
    def test_zip_holds_the_exe_and_the_readme(self):
        if ARGS.windows_build is None:
            self.skipTest("no Windows build tree given")
        with tempfile.TemporaryDirectory() as out:
            run("cpack", "-G", "ZIP", "-B", out, cwd=ARGS.windows_build)
            zips = [name for name in os.listdir(out) if name.endswith(".zip")]
            self.assertEqual(zips, ["sordvane-1.0.0-Windows-x86.zip"])
            with zipfile.ZipFile(os.path.join(out, zips[0])) as archive:
                names = sorted(archive.namelist())
        self.assertEqual(names, ["sordvane-1.0.0-Windows-x86/README.md",
                                 "sordvane-1.0.0-Windows-x86/sordvane.exe"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--windows-build")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
