"""The static builds as they ship, beside the glibc build:

- each tarball, packed twice from its tree, gives the same bytes: sorted
  members dated SOURCE_DATE_EPOCH, owned by 0, with fixed modes, and a gzip
  header with no name or time; it holds the binary, the manual, LICENSE
  (with musl's notice) and the README;
- each binary's attributes name its platform's instruction set, and the
  binary runs on the platform's oldest processor, through qemu-user with
  that processor's -cpu (on this machine's own platforms too);
- each binary from its tarball is a static-pie: position-independent, no
  loader, nothing loaded, full RELRO, immediate binding, no relocation in
  its code, a stack that cannot run, a stack protector and the processor's
  control-flow instructions;
- the README's install lines, run as written, install the binary and the
  manual with their modes;
- in a minimal Debian 11 root, the glibc build stops in its loader with exit
  status 1, where the static one runs;
- a table of hosts-file cases, each resolved by both builds in a network
  namespace of its own with nothing but loopback, through a hosts file,
  nsswitch.conf and resolv.conf of the case's own (any DNS query goes to
  127.0.0.1 inside it): which loopback address each build probes, if any.

    static_test.py --source DIR --version X.Y.Z --glibc-exe SORDVANE
                   --debian11-root DIR [--static ARCH=TREE ...]
"""

import argparse
import contextlib
import gzip
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(TESTS, "..", "lab"))
sys.path.insert(0, os.path.join(TESTS, "..", "packaging"))
import doc_blocks  # noqa: E402
import netlab  # noqa: E402
import platforms  # noqa: E402
import release  # noqa: E402
import suite  # noqa: E402
from suite import run  # noqa: E402

ARGS = None
EPOCH = 1765584000  # 2025-12-13 00:00:00 UTC


def tarball_name(arch):
    (name,) = [artifact for target, _, names in release.targets() if target == f"linux-{arch}-static"
               for artifact in names]
    return name


def pack(arch, out):
    """The arch's tarball, packed from its tree into the folder out."""
    path = os.path.join(out, tarball_name(arch))
    run(os.path.join(ARGS.source, "packaging", "linux", "static_tarball.sh"), ARGS.static[arch], path,
        env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)})
    return path


class StaticCase(unittest.TestCase):
    """Packs each built static tree's tarball once, and takes its binary
    out."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.static:
            raise unittest.SkipTest("no static build tree given")
        cls.work = tempfile.TemporaryDirectory()
        cls.tarballs, cls.binaries = {}, {}
        for arch in ARGS.static:
            folder = os.path.join(cls.work.name, arch)
            os.mkdir(folder)
            cls.tarballs[arch] = pack(arch, folder)
            with tarfile.open(cls.tarballs[arch]) as archive:
                member = archive.getmember(f"{tarball_name(arch)[:-len('.tar.gz')]}/sordvane")
                cls.binaries[arch] = os.path.join(folder, "sordvane")
                with open(cls.binaries[arch], "wb") as f:
                    f.write(archive.extractfile(member).read())
            os.chmod(cls.binaries[arch], 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()


class Tarball(StaticCase):
    def test_packed_twice_gives_the_same_bytes(self):
        for arch, path in self.tarballs.items():
            with self.subTest(arch), tempfile.TemporaryDirectory() as again:
                with open(path, "rb") as first, open(pack(arch, again), "rb") as second:
                    self.assertEqual(first.read(), second.read())

    def test_members_sorted_dated_owned_by_root_with_fixed_modes(self):
        for arch, path in self.tarballs.items():
            folder = tarball_name(arch)[:-len(".tar.gz")]
            with self.subTest(arch), tarfile.open(path) as archive:
                members = archive.getmembers()
                # The packages' monitoring files, in monitoring/, with their
                # folders.
                monitoring = {f"{folder}/monitoring": 0o755}
                for name, mode in release.monitoring_files().items():
                    monitoring[f"{folder}/monitoring/{name}"] = mode
                    monitoring[f"{folder}/monitoring/{os.path.dirname(name)}"] = 0o755
                self.assertEqual([(m.name, m.mode) for m in members],
                                 sorted([(folder, 0o755), (f"{folder}/LICENSE", 0o644), (f"{folder}/README", 0o644),
                                         (f"{folder}/sordvane", 0o755), (f"{folder}/sordvane.1", 0o644),
                                         *monitoring.items()]))
                self.assertEqual({(m.mtime, m.uid, m.gid, m.uname, m.gname) for m in members},
                                 {(EPOCH, 0, 0, "", "")})
                self.assertEqual(set(archive.pax_headers), set())
            with open(path, "rb") as f:
                header = f.read(10)
            # No file name stored (FNAME, bit 3 of the flags) and no time.
            self.assertEqual((header[3] & 0x08, header[4:8]), (0, b"\0\0\0\0"))

    def test_readme_licence_and_manual(self):
        with open(os.path.join(ARGS.source, "LICENSE")) as f:
            licence = f.read()
        for arch, path in self.tarballs.items():
            folder = tarball_name(arch)[:-len(".tar.gz")]
            with self.subTest(arch), tarfile.open(path) as archive:
                read = lambda name: archive.extractfile(f"{folder}/{name}").read().decode()
                self.assertTrue(read("LICENSE").startswith(licence))
                # musl's licence asks for its notice in every copy.
                self.assertIn("Upstream-Name: musl", read("LICENSE"))
                self.assertIn(f"sordvane {ARGS.version}, static build for Linux on {arch}\n", read("README"))
                self.assertNotIn("@", read("README"))
                self.assertIn(f"\n.Os sordvane {ARGS.version}\n", read("sordvane.1"))


def indented_blocks(text):
    """The blocks of a plain-text README, runs of lines indented by four
    spaces, each without its indent."""
    return [re.sub(r"^    ", "", found, flags=re.M) for found in re.findall(r"(?:^    \S.*\n)+", text, re.M)]


class ReadmeInstall(StaticCase):
    """The install lines for the static build, the README's and those of the
    tarball's own README, run as written with VERSION the README's one
    substitution, in a mount namespace whose /usr/local is a scratch tmpfs,
    as empty as a fresh system's, and whose /usr/share writes to an overlay
    of the test's: they leave the machine as it was."""

    def test_install_lines_as_written(self):
        if os.geteuid() != 0 or not shutil.which("sudo"):
            self.skipTest("needs root and sudo for the README's install lines")
        arch = os.uname().machine
        if arch not in self.tarballs:
            self.skipTest(f"no static build for this machine's {arch}")
        folder = tarball_name(arch)[:-len(".tar.gz")]
        with tarfile.open(self.tarballs[arch]) as archive:
            shipped = archive.extractfile(f"{folder}/README").read().decode()
        # Its one other block is the synopsis, the tool's usage line.
        synopsis, *commands = indented_blocks(shipped)
        self.assertEqual(synopsis, "sordvane <host/ip> <port>\n")
        self.assertTrue(commands)
        readme = doc_blocks.block("README.md", "install-static").replace("VERSION", ARGS.version)
        # The tarball's lines run where it is unpacked.
        for name, block in (("README.md", readme),
                            *((f"{folder}/README", f"tar xzf {tarball_name(arch)}\ncd {folder}\n" + block)
                              for block in commands)):
            with self.subTest(name):
                self.installs(self.tarballs[arch], block)

    def installs(self, tarball, block):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(tarball, folder)
            os.mkdir(os.path.join(folder, "upper"))
            os.mkdir(os.path.join(folder, "work"))
            script = ("set -e\nmount -t tmpfs tmpfs /usr/local\n"
                      "mount -t overlay overlay -o lowerdir=/usr/share,upperdir=$PWD/upper,workdir=$PWD/work"
                      " /usr/share\n"
                      + block +
                      "test \"$(stat -c %a /usr/local/bin/sordvane)\" = 755\n"
                      "test \"$(stat -c %a /usr/local/share/man/man1/sordvane.1)\" = 644\n"
                      "cmp /usr/local/share/man/man1/sordvane.1 sordvane.1\n"
                      "diff -r monitoring /usr/share/sordvane\n"
                      "test \"$(stat -c %a /usr/share/sordvane/prometheus/sordvane-textfile)\" = 755\n"
                      "/usr/local/bin/sordvane localhost\n")
            result = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                                    cwd=folder, capture_output=True)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"Usage: sordvane <host/ip> <port>\n", result.stderr.decode())


class Hardening(StaticCase):
    def readelf(self, arch, *options):
        return run("readelf", "--wide", *options, self.binaries[arch]).stdout

    def test_static_pie_with_relro_and_immediate_binding(self):
        for arch in self.binaries:
            with self.subTest(arch):
                self.assertRegex(self.readelf(arch, "--file-header"), r"Type:\s+DYN ")
                segments = self.readelf(arch, "--program-headers")
                self.assertNotIn("INTERP", segments, "asks for a loader")
                self.assertIn("GNU_RELRO", segments)
                self.assertRegex(segments, r"GNU_STACK(\s+0x0+){5}\s+RW ", "the stack can run code")
                dynamic = self.readelf(arch, "--dynamic")
                self.assertNotIn("(NEEDED)", dynamic, "loads a library")
                self.assertNotIn("TEXTREL", dynamic)
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
                self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: NOW PIE")

    def test_stack_protector_and_control_flow_instructions(self):
        for arch, tree in ARGS.static.items():
            with self.subTest(arch):
                # Stripped, so the tree's map tells: the tool's code calls
                # musl's handler for a smashed stack.
                with open(os.path.join(tree, "sordvane.map")) as f:
                    self.assertRegex(f.read(), r"libc\.a\(__stack_chk_fail\.lo\)\n\s+CMakeFiles/")
                platform = platforms.by_processor(arch)
                if platform["marker"] != "-":
                    code = run(f"{platform['triplet']}-objdump", "--disassemble", self.binaries[arch]).stdout
                    self.assertIsNotNone(re.search(rf"\b{platform['marker']}\b", code),
                                         f"no {platform['marker']} in the code")


class Processor(StaticCase):
    def test_attributes_name_the_instruction_set_of_its_platform(self):
        for arch in self.binaries:
            with self.subTest(arch):
                isa = platforms.by_processor(arch)["isa"]
                attributes = run("readelf", "--arch-specific", self.binaries[arch]).stdout
                named = re.findall(r"^\s*(?:Tag_CPU_arch|ISA): (\S+)$", attributes, re.M)
                self.assertEqual(named, [] if isa == "-" else [isa], attributes)

    def test_runs_on_the_oldest_processor_of_its_platform(self):
        for arch in self.binaries:
            platform = platforms.by_processor(arch)
            with self.subTest(arch, cpu=platform["cpu"]):
                qemu = f"/usr/bin/qemu-{platform['qemu']}-static"
                if not os.access(qemu, os.X_OK):
                    self.skipTest(f"no {qemu} (package qemu-user-static)")
                cpu = [] if platform["cpu"] == "-" else ["-cpu", platform["cpu"]]
                emulated = [qemu, *cpu, self.binaries[arch]]
                # A setting of the caller's would stand in for -cpu.
                env = {name: value for name, value in os.environ.items() if not name.startswith("QEMU_")}
                usage = subprocess.run(emulated, capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual((usage.stdout, usage.stderr, usage.returncode),
                                 ("Usage: sordvane <host/ip> <port>\n", "", 1))
                with socket.create_server(("127.0.0.1", 0)) as listener:
                    listener.setblocking(False)
                    probe = subprocess.run(emulated + ["127.0.0.1", str(listener.getsockname()[1])],
                                           capture_output=True, text=True, env=env, timeout=60)
                    # A probe's connection is in the queue before it prints.
                    try:
                        listener.accept()[0].close()
                        reached = True
                    except BlockingIOError:
                        reached = False
                self.assertEqual((probe.stderr, probe.returncode), ("", 0))
                self.assertRegex(probe.stdout, r"^[0-9]+\n$")
                self.assertTrue(reached, "the listener saw no connection")


class Debian11(StaticCase):
    """Debian 11 has glibc 2.31: the glibc build needs 2.34."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("chroot needs root")
        if not os.path.isdir(os.path.join(ARGS.debian11_root, "mnt")):
            raise unittest.SkipTest(f"no Debian 11 root at {ARGS.debian11_root} (script/test makes it)")
        super().setUpClass()

    def run_there(self, exe, *args):
        # The binary's folder at /mnt, in a mount namespace of the run's own.
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'root=$1 name=$2; shift 2; mount --bind "$0" "$root/mnt" && exec chroot "$root" "/mnt/$name" "$@"',
             os.path.dirname(exe), ARGS.debian11_root, os.path.basename(exe), *args],
            capture_output=True, text=True, timeout=30)

    def test_glibc_build_stops_in_its_loader_with_status_1(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(ARGS.glibc_exe, folder)
            done = self.run_there(os.path.join(folder, "sordvane"), "127.0.0.1", "9")
        self.assertEqual((done.stdout, done.returncode), ("", 1))
        self.assertIn("version `GLIBC_2.34' not found", done.stderr)

    def test_static_build_runs(self):
        arch = "x86_64"
        if arch not in self.binaries:
            self.skipTest("no x86_64 static build tree given")
        done = self.run_there(self.binaries[arch])
        self.assertEqual((done.stdout, done.returncode, done.stderr),
                         ("Usage: sordvane <host/ip> <port>\n", 1, ""))


# The first lines of Debian's own /etc/hosts, ahead of each case's lines.
SYSTEM_HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
# (case, the hosts file's own lines, the name given, the address whose
# listener the glibc build reaches, the one the static build reaches): None
# for none, and 0 printed. The listeners are on 127.0.0.1 to 127.0.0.3; the
# namespace has no route anywhere else.
RESOLUTION = [
    ("localhost", "", "localhost", "127.0.0.1", "127.0.0.1"),
    ("literal", "", "127.0.0.2", "127.0.0.2", "127.0.0.2"),
    ("short literal", "", "127.3", "127.0.0.3", "127.0.0.3"),
    ("several IPv4 addresses: the first",
     "127.0.0.2 multi.test\n127.0.0.3 multi.test\n", "multi.test", "127.0.0.2", "127.0.0.2"),
    # glibc sorts the addresses (RFC 6724, /etc/gai.conf): one it has no
    # route to goes last, and one that matches its source address (here
    # 127.0.0.1 itself) goes first. musl keeps the file's order.
    ("several, the first unreachable", "198.18.0.9 far.test\n127.0.0.2 far.test\n", "far.test",
     "127.0.0.2", None),
    ("several, 127.0.0.1 last", "127.0.0.3 self.test\n127.0.0.1 self.test\n", "self.test",
     "127.0.0.1", "127.0.0.3"),
    ("alias", "127.0.0.2 canonical.test alias.test\n", "alias.test", "127.0.0.2", "127.0.0.2"),
    ("another case of localhost", "", "LOCALHOST", "127.0.0.1", None),
    ("another case of a name", "127.0.0.2 MyHost\n", "myhost", "127.0.0.2", None),
    ("a name in two cases", "127.0.0.2 name.test\n127.0.0.3 NAME.test\n", "NAME.test",
     "127.0.0.2", "127.0.0.3"),
    ("only ::1", "::1 six.test\n", "six.test", "127.0.0.1", None),
    ("::1, then an IPv4 address", "::1 both.test\n127.0.0.3 both.test\n", "both.test",
     "127.0.0.1", "127.0.0.3"),
    ("an IPv4 address, then ::1", "127.0.0.3 both.test\n::1 both.test\n", "both.test",
     "127.0.0.1", "127.0.0.3"),
    ("only an IPv6 address", "fd53:7276::1 v6.test\n", "v6.test", None, None),
    ("IPv4-mapped IPv6 address", "::ffff:127.0.0.2 mapped.test\n", "mapped.test", "127.0.0.2", None),
    ("address in short form", "127.2 short.test\n", "short.test", None, "127.0.0.2"),
    ("trailing dot, not in the file", "127.0.0.2 dotted.test\n", "dotted.test.", None, None),
    ("trailing dot, in the file", "127.0.0.2 dotted.test.\n", "dotted.test.", "127.0.0.2", "127.0.0.2"),
    ("comment after the names", "127.0.0.2 named.test # 127.0.0.3 commented.test\n", "commented.test",
     None, None),
    ("not in the file", "127.0.0.2 other.test\n", "absent.test", None, None),
]
LISTENED = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]


class Resolution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the resolution cases need root for their namespaces")
        if "x86_64" not in ARGS.static:
            raise unittest.SkipTest("no x86_64 static build tree given")
        cls.static = os.path.join(ARGS.static["x86_64"], "sordvane")

    @contextlib.contextmanager
    def files(self, hosts):
        # glibc's nsswitch.conf as a system without other modules has it:
        # the file, then DNS. Both go to 127.0.0.1 for DNS, inside the
        # namespace, and give up on it after a second.
        with tempfile.TemporaryDirectory(prefix="sordvane-resolve-") as folder:
            for name, text in (("hosts", SYSTEM_HOSTS + hosts), ("nsswitch.conf", "hosts: files dns\n"),
                               ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")):
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text)
            yield folder

    def probe(self, ns, folder, exe, name, listeners):
        """(what exe printed, its status, the addresses whose listener saw a
        connection)."""
        binds = " && ".join(f'mount --bind "$0/{f}" /etc/{f}' for f in ("hosts", "nsswitch.conf", "resolv.conf"))
        done = subprocess.run(["ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private",
                               "sh", "-c", binds + ' && exec "$@"', folder, exe, name,
                               str(listeners[0].getsockname()[1])],
                              capture_output=True, timeout=30)
        self.assertEqual(done.stderr, b"")
        reached = []
        for listener in listeners:
            # A probe's connection is in the queue before it prints.
            with contextlib.suppress(BlockingIOError):
                listener.accept()[0].close()
                reached.append(listener.getsockname()[0])
        return done.stdout, done.returncode, reached

    def test_hosts_file_cases(self):
        with netlab.namespace() as ns:
            with netlab.inside(ns):
                first = socket.create_server((LISTENED[0], 0))
                listeners = [first] + [socket.create_server((address, first.getsockname()[1]))
                                       for address in LISTENED[1:]]
            with contextlib.ExitStack() as stack:
                for listener in listeners:
                    stack.enter_context(listener)
                    listener.setblocking(False)
                for case, hosts, name, glibc, static in RESOLUTION:
                    with self.files(hosts) as folder:
                        for build, exe, expected in (("glibc", ARGS.glibc_exe, glibc),
                                                     ("static", self.static, static)):
                            with self.subTest(case=case, build=build):
                                out, status, reached = self.probe(ns, folder, exe, name, listeners)
                                self.assertEqual(status, 0)
                                if expected is None:
                                    self.assertEqual((out, reached), (b"0\n", []))
                                else:
                                    self.assertRegex(out, rb"^[0-9]+\n$")
                                    self.assertEqual(reached, [expected])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--glibc-exe", required=True)
    parser.add_argument("--debian11-root", required=True)
    parser.add_argument("--static", action="append", default=[], metavar="ARCH=TREE")
    ARGS, rest = parser.parse_known_args()
    ARGS.glibc_exe = os.path.abspath(ARGS.glibc_exe)
    # A tree not built is left out, as the other cross-built trees are.
    ARGS.static = {arch: os.path.abspath(tree) for arch, _, tree in (a.partition("=") for a in ARGS.static)
                   if os.path.exists(os.path.join(tree, "sordvane"))}
    suite.main(rest)
