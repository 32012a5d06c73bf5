#!/usr/bin/env python3
"""packaging/platforms is the one table of Linux platforms: a made-up line
added to it, in a scratch copy of the source, reaches every reader of the
table, with no other file changed.

- the release tree's suites: a static suite of the platform (its tarball,
  its contract under its emulator and its probe tests), labelled with the
  platform, and the static suite checking its tree;
- script/lib/packages.sh: its dpkg architecture, packages and emulator;
- packaging/platforms.py, which the Python suites read;
- a cross build that names the platform: its processor, compilers and
  control-flow flag, from the toolchain file;
- the release: its static tarball in packaging/release.py's targets, the
  step of script/test that builds its tree, and that tree built by
  script/lib/build_preset.

    platforms_test.py
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import suite
from suite import run

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A platform no table has: a processor of its own, and this machine's
# compiler standing in for its cross compiler, so that its tree configures.
MADE_UP = {"platform": "madeup", "processor": "madeup64", "rpm": "madeup64rpm",
           "triplet": "x86_64-linux-gnu", "musl": "x86_64-linux-musl", "emulator": "madeupemu",
           "flag": "-fcf-protection=branch", "marker": "endbr64",
           "packages": "g++-madeup,musl-dev:madeup"}


class MadeUpPlatform(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.work.name, "source")
        shutil.copytree(TOP, cls.source, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
        with open(os.path.join(cls.source, "packaging", "platforms")) as f:
            header = [line for line in f if line.startswith("# platform ")][0]
        with open(os.path.join(cls.source, "packaging", "platforms"), "a") as f:
            f.write(" ".join(MADE_UP[field] for field in header[1:].split()) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def configure(self, name, *options):
        tree = os.path.join(self.work.name, name)
        run("cmake", "-S", self.source, "-B", tree, *options)
        return tree

    def test_release_tree_runs_its_static_suite(self):
        tree = self.configure("release", "-DSORDVANE_TESTS=ON", "-DSORDVANE_RELEASE_CHECKS=ON",
                              "-DSORDVANE_WINDOWS_CHECKS=OFF", "-DSORDVANE_VALGRIND=OFF")
        shown = json.loads(run("ctest", "--test-dir", tree, "--show-only=json-v1").stdout)
        tests = {test["name"]: test for test in shown["tests"]}
        labels = lambda name: next(p["value"] for p in tests[name]["properties"] if p["name"] == "LABELS")
        for name in ("static_madeup64_untar", "cli_static_madeup64", "probe_static_madeup64"):
            with self.subTest(name):
                self.assertIn(name, tests)
                self.assertIn("madeup", labels(name))
        # ctest leaves out the command of a test whose program is not built:
        # the commands as CMake wrote them.
        with open(os.path.join(tree, "tests", "CTestTestfile.cmake")) as f:
            commands = {match.group(1): match.group(2) for match in
                        re.finditer(r"^add_test\(\[=\[(\S+)\]=\] (.*)\)$", f.read(), re.M)}
        self.assertIn('"--binfmt" "qemu-madeupemu"', commands["cli_static_madeup64"])
        self.assertIn('"qemu-madeupemu"', commands["probe_static_madeup64"])
        self.assertIn(f'"madeup64={self.source}/build/linux-madeup64-static"', commands["static"])

    def test_packages_sh_sets_up_its_architecture_packages_and_emulator(self):
        lib = os.path.join(self.source, "script", "lib", "packages.sh")
        field = lambda name: run("bash", "-c", f'. "{lib}" && platform_field {name}').stdout.split()
        self.assertIn("madeup", field("platform"))
        self.assertIn("g++-madeup,musl-dev:madeup", field("packages"))
        self.assertIn("madeupemu", field("emulator"))

    def test_python_suites_read_it(self):
        done = run(sys.executable, os.path.join(self.source, "packaging", "platforms.py"), "marker")
        self.assertEqual(done.stdout.split()[-1], "endbr64")
        sys.path.insert(0, os.path.join(self.source, "packaging"))
        try:
            import platforms
            self.assertEqual(platforms.by_processor("madeup64")["packages"], ["g++-madeup", "musl-dev:madeup"])
        finally:
            sys.path.pop(0)

    def test_cross_build_takes_its_processor_compilers_and_flag(self):
        tree = self.configure("cross", "-DSORDVANE_TESTS=OFF", "-DSORDVANE_PLATFORM=madeup",
                              f"--toolchain={self.source}/cmake/linux-gnu.cmake")
        (compiler,) = [os.path.join(root, "CMakeCXXCompiler.cmake") for root, _, files in os.walk(tree)
                       if "CMakeCXXCompiler.cmake" in files]
        with open(compiler) as f:
            self.assertIsNotNone(re.search(r'^set\(CMAKE_CXX_COMPILER "/usr/bin/x86_64-linux-gnu-g\+\+"\)',
                                           f.read(), re.M), "not the table's compiler")
        with open(os.path.join(tree, "hardening-flags")) as f:
            self.assertIn("-fcf-protection=branch", f.read())
        with open(os.path.join(tree, "CPackConfig.cmake")) as f:
            packing = f.read()
        self.assertIn('CPACK_DEBIAN_PACKAGE_ARCHITECTURE "madeup"', packing)
        self.assertIn('CPACK_RPM_PACKAGE_ARCHITECTURE "madeup64rpm"', packing)
        (system,) = [os.path.join(root, "CMakeSystem.cmake") for root, _, files in os.walk(tree)
                     if "CMakeSystem.cmake" in files]
        with open(system) as f:
            self.assertIn('set(CMAKE_SYSTEM_PROCESSOR "madeup64")', f.read())

    def test_release_ships_its_static_build(self):
        version = run(sys.executable, os.path.join(self.source, "packaging", "release.py"), "version").stdout.strip()
        targets = run(sys.executable, os.path.join(self.source, "packaging", "release.py"), "targets").stdout
        self.assertIn(f"linux-madeup64-static linux-madeup64-static sordvane-{version}-linux-madeup64-static.tar.gz\n",
                      targets)
        steps = run(os.path.join(self.source, "script", "test"), "--dry-run", "build linux-madeup64-static").stdout
        self.assertIn("build linux-madeup64-static", steps.splitlines())
        run(os.path.join(self.source, "script", "lib", "build_preset"), "linux-madeup64-static", "2")
        tree = os.path.join(self.source, "build", "linux-madeup64-static")
        self.assertTrue(os.access(os.path.join(tree, "sordvane"), os.X_OK))
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            self.assertIn("SORDVANE_PLATFORM:UNINITIALIZED=madeup\n", f.read())


if __name__ == "__main__":
    suite.main()
