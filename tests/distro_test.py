"""The source archive built the way distributions build it: unpacked,
configured, built, tested with ctest and installed by an ordinary user with
no network, and each time every suite either run and passed or skipped for
a reason that the machine explains:

- in a minimal Debian 12 root holding only the build dependencies, with
  loopback up (as sbuild gives) and with loopback down (as a plain
  `unshare -n` leaves it);
- by rpmbuild, on this machine, which has Wine and mingw-w64 but none of the
  cross-built trees.

And a processor outside the control-flow list configures and builds.

    distro_test.py [unittest options]

Needs root, to make the namespaces and become an ordinary user in them, and
the Debian root of script/lib/packages.sh (ensure_debian_root). The build
dependencies are installed from the Debian mirror, once, into a layer kept
beside that root and laid over it read-only; each build runs in a fresh
overlay of the two, in namespaces that leave nothing behind. The archive is
made from the work tree's tracked files (git stash create), so that what is
tested is what would be committed.
"""

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import suite

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What a Debian package of the tool would Build-Depend on, with
# build-essential, which every Debian build root has.
BUILD_DEPENDS = ("build-essential", "cmake", "libgtest-dev", "python3")
BUILDER = "65534"  # nobody, in the Debian root as on this machine
WORK_IN_ROOT = "/srv/distro"

# Build services set CI in the environment; it must change nothing, so
# every build here runs with it.
#
# The suites that each build runs, and those that it must skip, with what
# the reason must say. A suite that ran only some of its cases is run; what
# it left out is checked in LEFT_OUT.
NATIVE = {"cli", "probe", "port", "docs_examples", "copyright"}
SKIPPED_IN_ROOT = {"windows": "Wine not found", "netns": "needs root", "lost_syns": "needs root",
                   "slow_failures": "needs root", "memcheck": "valgrind not found"}
LEFT_OUT_NEEDS_ROOT = {"docs_examples": "needs root"}
LEFT_OUT_LOOPBACK_DOWN = {name: "loopback is down" for name in ("cli", "probe", "docs_examples")}


def debian_root():
    return suite.run("bash", "-c", f'. "{TOP}/script/lib/packages.sh" && echo "$debian_root"').stdout.strip()


def machine_lacks():
    if os.geteuid() != 0:
        return "needs root for mount and network namespaces"
    for tool in ("unshare", "setpriv", "git", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} not found"
    return None


def debian_root_lacks():
    if not os.path.isfile(os.path.join(debian_root(), "usr", "bin", "apt-get")):
        return f"no Debian root at {debian_root()} (script/test makes it)"
    return None


def rpmbuild_lacks():
    return None if shutil.which("rpmbuild") else "rpmbuild not found (package rpm)"


def make_source_archive(folder):
    """The source archive of the work tree's tracked files, as
    script/package makes it, and its version."""
    commit = suite.run("git", "-C", TOP, "stash", "create").stdout.strip() or "HEAD"
    version = suite.run(sys.executable, os.path.join(TOP, "packaging", "release.py"), "version").stdout.strip()
    archive = os.path.join(folder, f"sordvane-{version}.tar.gz")
    suite.run(os.path.join(TOP, "packaging", "source_archive.sh"), commit, version, archive, cwd=TOP)
    return archive, version


def build_dependencies_layer(root):
    """An overlay layer that installs BUILD_DEPENDS into root, made from the
    mirror the first time and whenever root or the list changes."""
    layer = root + "-build-depends"
    with open(os.path.join(root, "var", "lib", "dpkg", "status"), "rb") as f:
        key = f"{' '.join(BUILD_DEPENDS)}\n{hashlib.sha256(f.read()).hexdigest()}\n"
    with open(layer + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(layer + ".key") as f:
                if f.read() == key and os.path.isdir(layer):
                    return layer
        except FileNotFoundError:
            pass
        partial = layer + ".partial"
        for stale in (layer, partial, layer + ".key"):
            subprocess.run(["rm", "-rf", "--one-file-system", stale], check=True)
        for part in ("upper", "work", "merged"):
            os.makedirs(os.path.join(partial, part))
        suite.run("unshare", "--mount", "--propagation", "private", "--pid", "--fork", "sh", "-ec", f"""
            mount -t overlay overlay -o lowerdir={root},upperdir={partial}/upper,workdir={partial}/work {partial}/merged
            mount -t proc proc {partial}/merged/proc
            mount --rbind /dev {partial}/merged/dev
            chroot {partial}/merged /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                DEBIAN_FRONTEND=noninteractive sh -ec '
                apt-get -q update
                apt-get -q -y --no-install-recommends install {" ".join(BUILD_DEPENDS)}
                apt-get clean
                rm -rf /var/lib/apt/lists/*'""")
        os.rename(os.path.join(partial, "upper"), layer)
        shutil.rmtree(partial)
        with open(layer + ".key", "w") as f:
            f.write(key)
        return layer


def build_script(archive, version, work, configure, flags=""):
    """What a packager's build runs, as the builder, in work: unpack,
    configure, build and install into work/dest."""
    return f"""set -e
        cd {work}
        tar xzf {os.path.basename(archive)}
        cd sordvane-{version}
        {flags}
        cmake -S . -B obj -DCMAKE_INSTALL_PREFIX=/usr {configure}
        cmake --build obj -j 2
        DESTDIR={work}/dest cmake --install obj"""


def ctest_script(version, work, report, only=""):
    """ctest in the build of build_script, its report in report; with only,
    the tests whose names match that regular expression. ctest's status is
    left to the report, which says which test failed and how."""
    return f"""cd {work}/sordvane-{version}
        ctest --test-dir obj -j 2 --output-on-failure --output-junit {report} {f"-R '{only}'" if only else ""} || true"""


def ctest_results(report):
    """{test: (outcome, what its output says)}: passed with its RAN lines,
    skipped with its SKIPPED line, failed with its output."""
    results = {}
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        if case.find("failure") is not None or case.find("error") is not None:
            results[case.get("name")] = ("failed", out[-2000:])
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            results[case.get("name")] = ("skipped", "; ".join(re.findall(r"^SKIPPED: (.+)$", out, re.M)))
        else:
            results[case.get("name")] = ("passed", "; ".join(re.findall(r"^RAN: (.+)$", out, re.M)))
    return results


class PackagerBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        suite.require(machine_lacks)
        cls.work = tempfile.mkdtemp(prefix="sordvane-distro-")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        os.chmod(cls.work, 0o755)
        cls.archive, cls.version = make_source_archive(cls.work)

    @classmethod
    def builder_folder(cls, name):
        """A folder the builder owns, holding a copy of the archive."""
        folder = os.path.join(cls.work, name)
        os.makedirs(os.path.join(folder, "home"))
        shutil.copy(cls.archive, folder)
        for path in (folder, os.path.join(folder, "home"), os.path.join(folder, os.path.basename(cls.archive))):
            os.chown(path, int(BUILDER), int(BUILDER))
        return folder

    def check_results(self, report, skipped, left_out, passed=NATIVE):
        self.assertTrue(os.path.exists(report), "ctest wrote no report")
        results = ctest_results(report)
        failed = {name: out for name, (outcome, out) in results.items() if outcome == "failed"}
        self.assertEqual(failed, {}, "\n".join(failed.values()))
        for name, why in skipped.items():
            with self.subTest(skipped=name):
                self.assertEqual(results.get(name, ("absent",))[0], "skipped", results.get(name))
                self.assertIn(why, results[name][1])
        for name in passed:
            with self.subTest(passed=name):
                outcome, ran = results.get(name, ("absent", ""))
                self.assertEqual(outcome, "passed", ran)
                if name in left_out:
                    self.assertIn(left_out[name], ran)
                else:
                    self.assertNotIn("left out", ran)
        self.assertEqual(set(results), set(skipped) | set(passed), "other suites than expected")
        return results

    def check_installed(self, dest, debian_docs=True):
        exe = os.path.join(dest, "usr", "bin", "sordvane")
        done = subprocess.run([exe], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (1, "Usage: sordvane <host/ip> <port>\n"))
        self.assertTrue(os.path.isfile(os.path.join(dest, "usr", "share", "man", "man1", "sordvane.1.gz")))
        # The monitoring files, where the units name them.
        self.assertTrue(os.access(os.path.join(dest, "usr", "share", "sordvane", "prometheus", "sordvane-textfile"),
                                  os.X_OK))
        for name in ("copyright", "changelog.gz"):
            self.assertEqual(os.path.isfile(os.path.join(dest, "usr", "share", "doc", "sordvane", name)),
                             debian_docs, name)


@suite.needs(debian_root_lacks)
class DebianRoot(PackagerBuild):
    """In a minimal Debian 12 root, as nobody, with no network and Debian's
    build flags. The build and the install run with loopback down, which
    shows they need neither it nor the network; the suites then run with
    loopback up, with it down, and those that need root as root."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = debian_root()
        cls.layer = build_dependencies_layer(cls.root)
        cls.folder = cls.builder_folder("debian")
        script = build_script(cls.archive, cls.version, WORK_IN_ROOT, "-DCMAKE_BUILD_TYPE=None",
                              'eval "$(dpkg-buildflags --export=sh)"')
        cls.built = cls.in_root("build", script, loopback=False)

    @classmethod
    def in_root(cls, name, script, loopback, user=BUILDER):
        """Runs script as user (the builder unless told) in a fresh overlay
        of the root, with the builder's folder at WORK_IN_ROOT, in a network
        namespace of its own."""
        base = os.path.join(cls.work, f"{name}-overlay")
        for part in ("upper", "work", "merged"):
            os.makedirs(os.path.join(base, part))
        merged = os.path.join(base, "merged")
        return suite.run("unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
                         "sh", "-ec", f"""
            mount -t overlay overlay -o lowerdir={cls.layer}:{cls.root},upperdir={base}/upper,workdir={base}/work {merged}
            mount -t proc proc {merged}/proc
            mount --rbind /dev {merged}/dev
            mkdir -p {merged}{WORK_IN_ROOT}
            mount --bind {cls.folder} {merged}{WORK_IN_ROOT}
            {"ip link set lo up" if loopback else ""}
            exec chroot {merged} /usr/bin/env -i PATH=/usr/bin:/bin HOME={WORK_IN_ROOT}/home CI=true \
                setpriv --reuid={user} --regid={user} --clear-groups sh -c "$0" """, script, check=False)

    def setUp(self):
        self.assertEqual(self.built.returncode, 0, self.built.stdout[-3000:] + self.built.stderr[-3000:])

    def run_suites(self, name, loopback, user=BUILDER, only=""):
        report = f"{name}.xml"
        done = self.in_root(name, ctest_script(self.version, WORK_IN_ROOT, f"{WORK_IN_ROOT}/{report}", only),
                            loopback, user)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        return os.path.join(self.folder, report)

    def test_installed(self):
        self.check_installed(os.path.join(self.folder, "dest"))

    def test_loopback_up(self):
        report = self.run_suites("loopback-up", loopback=True)
        self.check_results(report, SKIPPED_IN_ROOT, LEFT_OUT_NEEDS_ROOT)

    def test_root_without_iproute2(self):
        # Root in a chroot that has no ip (nor nft), nor the /etc/hosts a
        # hosts file is bound over (debootstrap writes none): the namespace
        # suites, whose cases need one or the other, are skipped, and the
        # docs suite leaves out the transcripts alone.
        report = self.run_suites("root", loopback=True, user="0", only="^(netns|lost_syns|docs_examples)$")
        ip = "ip not found (package iproute2)"
        results = self.check_results(report, {"netns": ip, "lost_syns": ip}, {"docs_examples": ip},
                                     {"docs_examples"})
        self.assertIn("no hosts file can be bound in a mount namespace here", results["netns"][1])

    def test_loopback_down(self):
        report = self.run_suites("loopback-down", loopback=False)
        self.check_results(report, SKIPPED_IN_ROOT, {**LEFT_OUT_NEEDS_ROOT, **LEFT_OUT_LOOPBACK_DOWN})


# What a Fedora packager would write, as far as Debian's rpmbuild has it:
# no %cmake macros and no rpm database of the build dependencies (hence
# --nodeps), and no debuginfo package.
SPEC = """Name:           sordvane
Version:        {version}
Release:        1%{{?dist}}
Summary:        Times one TCP connection set-up and prints it in milliseconds
License:        MIT
URL:            https://example.org/sordvane
Source0:        https://example.org/sordvane/releases/sordvane-{version}.tar.gz
BuildRequires:  cmake gcc-c++ gtest-devel python3
%global debug_package %{{nil}}

%description
sordvane opens one IPv4 TCP connection and prints the set-up time.

%prep
%setup -q

%build
cmake -S . -B obj -DCMAKE_INSTALL_PREFIX=%{{_prefix}} -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
    -DSORDVANE_INSTALL_DEBIAN_DOCS=OFF
cmake --build obj -j 2

%check
ctest --test-dir obj -j 2 --output-on-failure --output-junit {report}

%install
DESTDIR=%{{buildroot}} cmake --install obj

%files
%license LICENSE
%doc docs/changelog
%{{_bindir}}/sordvane
%{{_mandir}}/man1/sordvane.1*
%{{_datadir}}/sordvane/
"""


@suite.needs(rpmbuild_lacks)
class Rpmbuild(PackagerBuild):
    """rpmbuild as nobody on this machine, with Wine and mingw-w64 but no
    cross-built tree, with no network."""

    def test_rpmbuild(self):
        folder = self.builder_folder("rpmbuild")
        report = os.path.join(folder, "ctest.xml")
        top = os.path.join(folder, "rpm")
        for part in ("SOURCES", "SPECS"):
            os.makedirs(os.path.join(top, part))
        shutil.move(os.path.join(folder, os.path.basename(self.archive)), os.path.join(top, "SOURCES"))
        spec = os.path.join(top, "SPECS", "sordvane.spec")
        with open(spec, "w") as f:
            f.write(SPEC.format(version=self.version, report=report))
        subprocess.run(["chown", "-R", BUILDER, top], check=True)
        done = suite.run("unshare", "--net", "sh", "-ec", """
            ip link set lo up
            exec setpriv --reuid="$0" --regid="$0" --clear-groups env -i PATH=/usr/bin:/bin HOME="$1/home" CI=true \
                rpmbuild -bb --nodeps --define "_topdir $2" "$3" """, BUILDER, folder, top, spec, check=False)
        # ctest's failures stop rpmbuild in %check: the report says which.
        if os.path.exists(report):
            self.check_results(report, {"windows": "no Windows exes to check", "netns": "needs root",
                                        "lost_syns": "needs root", "slow_failures": "needs root"},
                               LEFT_OUT_NEEDS_ROOT, NATIVE | {"memcheck"})
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        (rpm,) = [os.path.join(dirpath, name) for dirpath, _, names in os.walk(os.path.join(top, "RPMS"))
                  for name in names]
        files = suite.run("rpm", "-qlp", rpm).stdout
        self.assertIn("/usr/bin/sordvane\n", files)
        self.assertIn("/usr/share/sordvane/prometheus/sordvane-textfile\n", files)
        # The spec's own licence and changelog, in the folders this rpm
        # names (Debian's with the version, Fedora's without), in place of
        # the install's Debian-format ones.
        self.assertRegex(files, r"\n/usr/share/licenses/sordvane[^/]*/LICENSE\n")
        self.assertRegex(files, r"\n/usr/share/doc/sordvane[^/]*/changelog\n")
        self.assertNotRegex(files, r"/copyright\n|changelog\.gz\n")


class OtherProcessor(unittest.TestCase):
    def test_processor_outside_the_lists_builds_with_a_warning(self):
        with tempfile.TemporaryDirectory(prefix="sordvane-riscv64-") as tree:
            # A cross build in name only: the host's compiler, told it
            # builds for riscv64.
            done = suite.run("cmake", "-S", TOP, "-B", tree, "-DCMAKE_SYSTEM_NAME=Linux",
                             "-DCMAKE_SYSTEM_PROCESSOR=riscv64", "-DSORDVANE_TESTS=OFF")
            warnings = " ".join(done.stderr.split())
            self.assertIn("No control-flow protection is known for the processor 'riscv64'", warnings)
            self.assertIn("packaging/platforms lists the platforms", warnings)
            self.assertIn("packaging/platforms lists no platform of the processor 'riscv64'", warnings)
            suite.run("cmake", "--build", tree, "-j", "2")
            with open(os.path.join(tree, "hardening-flags")) as f:
                flags = f.read().split()
            self.assertIn("-fstack-protector-strong", flags)
            self.assertFalse([flag for flag in flags if "cf-protection" in flag or "branch-protection" in flag])


if __name__ == "__main__":
    suite.main(sys.argv[1:])
