#!/usr/bin/env python3
"""packaging/platforms is the one table of Linux platforms, and
packaging/platforms.py its one reader. In a scratch copy of the source,
with no other file changed:

- a made-up line reaches every reader of what the module writes: the
  release tree's suites (a static suite of the platform, labelled with it,
  under its emulator as its oldest processor), script/lib/packages.sh (its
  Debian architecture, which is not the line's name, its packages and its
  emulator), the Python suites, a cross build that names the platform (its
  processor, compilers, control-flow flag and package architectures) and
  the release (its static tarball, the step of script/test that builds its
  tree, and that tree built by script/lib/build_preset);
- a new column, declared in the module and given in the table, reaches
  CMake, the shell and Python;
- a table the module refuses, for each fault, stops each reader with the
  line at fault named;
- HACKING.md's table of each platform's oldest processor is the table's.

    platforms_test.py
"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import suite
from suite import run

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import platforms  # noqa: E402

# A platform no table has: a variant of a made-up architecture, with a
# processor of its own, and this machine's compiler standing in for its
# cross compiler, so that its tree configures.
MADE_UP = {"platform": "madeup-v2", "architecture": "madeup", "processor": "madeup64", "rpm": "madeup64rpm",
           "triplet": "x86_64-linux-gnu", "musl": "x86_64-linux-musl", "qemu": "madeupemu",
           "cpu": "madeupcpu", "isa": "-", "binfmt": "yes", "flag": "-fcf-protection=branch", "marker": "endbr64",
           "packages": "g++-madeup,musl-dev:madeup"}


def scratch_source(work):
    source = os.path.join(work, "source")
    shutil.copytree(TOP, source, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    return source


def table_of(source):
    return os.path.join(source, "packaging", "platforms")


def header_of(table):
    with open(table) as f:
        return [line for line in f if line.startswith(platforms.HEADER)][0][1:].split()


def configure(source, tree, *options, check=True):
    return run("cmake", "-S", source, "-B", tree, *options, check=check)


def unwrapped(text):
    # CMake wraps a message's long lines.
    return " ".join(text.split())


def shell_field(source, *args, check=True):
    lib = os.path.join(source, "script", "lib", "packages.sh")
    return run("bash", "-c", f'. "{lib}" && platform_field "$@"', "-", *args, check=check)


class MadeUpPlatform(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = set(platforms.COLUMNS) - set(MADE_UP)
        if missing:
            raise AssertionError(f"MADE_UP has no value for the columns {sorted(missing)}")
        cls.work = tempfile.TemporaryDirectory()
        cls.source = scratch_source(cls.work.name)
        header = header_of(table_of(cls.source))
        with open(table_of(cls.source), "a") as f:
            f.write(" ".join(MADE_UP[column] for column in header) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def configure(self, name, *options):
        tree = os.path.join(self.work.name, name)
        configure(self.source, tree, *options)
        return tree

    def test_release_tree_runs_its_static_suite_on_its_oldest_processor(self):
        tree = self.configure("release", "-DSORDVANE_TESTS=ON", "-DSORDVANE_RELEASE_CHECKS=ON",
                              "-DSORDVANE_WINDOWS_CHECKS=OFF", "-DSORDVANE_VALGRIND=OFF")
        shown = json.loads(run("ctest", "--test-dir", tree, "--show-only=json-v1").stdout)
        tests = {test["name"]: test for test in shown["tests"]}
        prop = lambda name, key: next((p["value"] for p in tests[name]["properties"] if p["name"] == key), [])
        for name in ("static_madeup64_untar", "cli_static_madeup64", "probe_static_madeup64"):
            with self.subTest(name):
                self.assertIn(name, tests)
                self.assertIn("madeup-v2", prop(name, "LABELS"))
        for name in ("cli_static_madeup64", "probe_static_madeup64"):
            with self.subTest(name):
                self.assertIn("QEMU_CPU=madeupcpu", prop(name, "ENVIRONMENT"))
        # ctest leaves out the command of a test whose program is not built:
        # the commands as CMake wrote them.
        with open(os.path.join(tree, "tests", "CTestTestfile.cmake")) as f:
            commands = {match.group(1): match.group(2) for match in
                        re.finditer(r"^add_test\(\[=\[(\S+)\]=\] (.*)\)$", f.read(), re.M)}
        self.assertIn('"--binfmt" "qemu-madeupemu"', commands["cli_static_madeup64"])
        self.assertIn('"qemu-madeupemu"', commands["probe_static_madeup64"])
        self.assertIn(f'"madeup64={self.source}/build/linux-madeup64-static"', commands["static"])

    def test_packages_sh_sets_up_its_architecture_packages_and_emulator(self):
        # packages.sh's own steps, with what would change the machine
        # stubbed to say what it was asked, as root would run them.
        lib = os.path.join(self.source, "script", "lib", "packages.sh")
        script = (f'. "{lib}"\n'
                  'id() { echo 0; }\n'
                  'ensure_foreign_architecture() { echo "architecture $1"; }\n'
                  'ensure_packages() { printf "package %s\\n" "$@"; }\n'
                  'ensure_backported_qemu() { :; }\n'
                  'register_emulator() { echo "emulator $1"; }\n'
                  'ensure_platform_packages && ensure_emulators\n')
        said = run("bash", "-c", script).stdout.splitlines()
        self.assertIn("architecture madeup", said)
        self.assertNotIn("architecture madeup-v2", said, "the line's name taken for an architecture")
        self.assertIn("package g++-madeup", said)
        self.assertIn("package musl-dev:madeup", said)
        self.assertIn("emulator madeupemu", said)
        # Those this machine runs itself are not registered.
        self.assertNotIn("emulator i386", said)

    def test_python_suites_read_it(self):
        done = run(sys.executable, "-c", "import json, sys; sys.path.insert(0, sys.argv[1]); import platforms; "
                   "print(json.dumps(platforms.by_processor('madeup64')))", os.path.join(self.source, "packaging"))
        row = json.loads(done.stdout)
        self.assertEqual(row["packages"], ["g++-madeup", "musl-dev:madeup"])
        self.assertEqual((row["platform"], row["cpu"]), ("madeup-v2", "madeupcpu"))

    def test_cross_build_takes_its_processor_compilers_flag_and_architectures(self):
        tree = self.configure("cross", "-DSORDVANE_TESTS=OFF", "-DSORDVANE_PLATFORM=madeup-v2",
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
        release = os.path.join(self.source, "packaging", "release.py")
        version = run(sys.executable, release, "version").stdout.strip()
        targets = run(sys.executable, release, "targets").stdout
        self.assertIn(f"linux-madeup64-static linux-madeup64-static sordvane-{version}-linux-madeup64-static.tar.gz\n",
                      targets)
        steps = run(os.path.join(self.source, "script", "test"), "--dry-run", "build linux-madeup64-static").stdout
        self.assertIn("build linux-madeup64-static", steps.splitlines())
        run(os.path.join(self.source, "script", "lib", "build_preset"), "linux-madeup64-static", "2")
        tree = os.path.join(self.source, "build", "linux-madeup64-static")
        self.assertTrue(os.access(os.path.join(tree, "sordvane"), os.X_OK))
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            self.assertIn("SORDVANE_PLATFORM:UNINITIALIZED=madeup-v2\n", f.read())


class NewColumn(unittest.TestCase):
    """A column declared in the module and given in the table reaches every
    reader, with neither cmake/platforms.cmake nor packages.sh changed; one
    given in the table alone is refused."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.source = scratch_source(cls.work.name)
        table = table_of(cls.source)
        with open(table) as f:
            lines = f.readlines()
        cls.header_line = next(i for i, line in enumerate(lines, 1) if line.startswith(platforms.HEADER))
        with open(table, "w") as f:
            for line in lines:
                if line.startswith(platforms.HEADER):
                    line = line.rstrip("\n") + " newcolumn\n"
                elif line.strip() and not line.startswith("#"):
                    line = line.rstrip("\n") + f" new-{line.split()[0]}\n"
                f.write(line)
        cls.reader = os.path.join(cls.source, "packaging", "platforms.py")
        with open(cls.reader) as f:
            cls.declared = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def declare(self, declared):
        with open(self.reader, "w") as f:
            f.write(self.declared.replace('"packages")', '"packages", "newcolumn")', 1) if declared
                    else self.declared)

    def cmake_value(self, check=True):
        # A project of its own that includes the CMake reader alone.
        project = os.path.join(self.work.name, "project")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(reader NONE)\n"
                    f"include({self.source}/cmake/platforms.cmake)\n"
                    "sordvane_platform(armel)\nmessage(STATUS \"newcolumn=${sordvane_platform_newcolumn}\")\n")
        return configure(project, os.path.join(self.work.name, "project-tree"), check=check)

    def test_declared_it_reaches_every_reader(self):
        self.declare(True)
        self.assertIn("-- newcolumn=new-armel\n", self.cmake_value().stdout)
        self.assertIn("new-armel", shell_field(self.source, "newcolumn").stdout.split())
        done = run(sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import platforms; "
                   "print(platforms.platforms()['armel']['newcolumn'])", os.path.join(self.source, "packaging"))
        self.assertEqual(done.stdout, "new-armel\n")

    def test_undeclared_it_is_refused(self):
        self.declare(False)
        done = self.cmake_value(check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(f"packaging/platforms:{self.header_line}: unknown column 'newcolumn' in the header line",
                      unwrapped(done.stderr))


def edit(lines, fault):
    """The table's lines with fault put in, and the number of the line at
    fault."""
    header = next(i for i, line in enumerate(lines) if line.startswith(platforms.HEADER))
    armel = next(i for i, line in enumerate(lines) if line.startswith("armel "))
    fields = lines[armel].split()
    columns = lines[header][1:].split()
    at = {column: i for i, column in enumerate(columns)}
    changed = list(lines)

    def row(**values):
        return " ".join(values.get(column, field) for column, field in zip(columns, fields)) + "\n"

    if fault == "name twice":
        changed.append(row(processor="armv6l"))
        return changed, len(changed)
    if fault == "processor twice":
        changed.append(row(platform="armel-v6"))
        return changed, len(changed)
    if fault == "missing column":
        changed[header] = lines[header].replace(" cpu ", " ")
        return changed, header + 1
    if fault == "unknown column":
        changed[header] = lines[header].rstrip("\n") + " cflags\n"
        return changed, header + 1
    if fault == "column twice":
        changed[header] = lines[header].replace(" cpu ", " cpu cpu ")
        return changed, header + 1
    if fault == "missing field":
        changed[armel] = " ".join(fields[:-1]) + "\n"
        return changed, armel + 1
    if fault == "field too many":
        changed[armel] = " ".join(fields + ["extra"]) + "\n"
        return changed, armel + 1
    if fault == "empty package":
        changed[armel] = row(packages=fields[at["packages"]] + ",")
        return changed, armel + 1
    if fault == "not yes or no":
        changed[armel] = row(binfmt="maybe")
        return changed, armel + 1
    if fault == "not a name":
        changed[armel] = row(platform="Arm/el")
        return changed, armel + 1
    if fault == "row before the header":
        changed.insert(header, lines[armel])
        return changed, header + 1
    if fault == "second header":
        changed.append(lines[header])
        return changed, len(changed)
    raise ValueError(fault)


# (fault, what the refusal says after the line's place)
REFUSALS = [
    ("name twice", r"platform 'armel' again \(first on line \d+\)"),
    ("processor twice", r"processor 'armv5tel' again \(first on line \d+\)"),
    ("missing column", r"no column 'cpu'"),
    ("unknown column", r"unknown column 'cflags' in the header line"),
    ("column twice", r"column 'cpu' twice"),
    ("missing field", rf"{len(platforms.COLUMNS) - 1} fields for {len(platforms.COLUMNS)} columns: one is empty"),
    ("field too many", rf"{len(platforms.COLUMNS) + 1} fields for {len(platforms.COLUMNS)} columns"),
    ("empty package", r"an empty entry in packages"),
    ("not yes or no", r"binfmt is 'maybe', not one of yes, no"),
    ("not a name", r"platform 'Arm/el' is not a name"),
    ("row before the header", r"a platform before the header line"),
    ("second header", r"a second header line"),
]


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(platforms.TABLE) as f:
            cls.lines = f.readlines()

    def test_each_fault_is_refused_naming_its_line(self):
        with tempfile.TemporaryDirectory() as folder:
            table = os.path.join(folder, "platforms")
            for fault, says in REFUSALS:
                with self.subTest(fault):
                    lines, number = edit(self.lines, fault)
                    with open(table, "w") as f:
                        f.writelines(lines)
                    with self.assertRaises(platforms.TableError) as refused:
                        platforms.platforms(table)
                    self.assertRegex(str(refused.exception), f"^{re.escape(table)}:{number}: {says}")

    def test_the_table_as_it_is_passes(self):
        rows = platforms.platforms()
        self.assertIn("amd64", rows)
        self.assertEqual(set(rows["amd64"]), set(platforms.COLUMNS))

    def test_every_reader_stops_naming_the_line(self):
        with tempfile.TemporaryDirectory() as work:
            source = scratch_source(work)
            lines, number = edit(self.lines, "processor twice")
            with open(table_of(source), "w") as f:
                f.writelines(lines)
            said = f"packaging/platforms:{number}: processor 'armv5tel' again"
            configured = configure(source, os.path.join(work, "tree"), "-DSORDVANE_TESTS=OFF", check=False)
            shell = shell_field(source, "architecture", check=False)
            built = run(os.path.join(source, "script", "lib", "build_preset"), "linux-armv5tel-static", "2",
                        check=False)
            for reader, done in (("cmake", configured), ("packages.sh", shell), ("build_preset", built)):
                with self.subTest(reader):
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(said, unwrapped(done.stderr))


class Documented(unittest.TestCase):
    def test_hacking_s_oldest_processors_are_the_table_s(self):
        with open(os.path.join(TOP, "HACKING.md")) as f:
            after = f.read().split("<!-- table: oldest-processors -->\n", 1)[1]
        # Its rows, past the header and the rule: platform, `cpu` and the
        # words on it, `isa`.
        lines = [line for line in after.split("\n\n", 1)[0].splitlines()][2:]
        cells = [[cell.strip().replace("`", "") for cell in line.strip("|").split("|")] for line in lines]
        shown = {row[0]: (row[1].split()[0], row[2]) for row in cells}
        self.assertEqual(shown, {name: (row["cpu"], row["isa"]) for name, row in platforms.platforms().items()})


if __name__ == "__main__":
    suite.main()
