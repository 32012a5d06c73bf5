"""The package repository as administrators use it: script/repository makes
it from two signed releases of the last commit, made in clean clones, the
second with its version raised as a release is cut (docs/RELEASE.md), and
apt and dnf install sordvane from it, take the newer version as an upgrade, and
refuse what was changed after signing. A key replacement is rehearsed: a
change-over in which both keys sign, clients that hold either key, and a
client left on the old key once it is over.

Each command runs in network, mount and PID namespaces of its own, where a
web server on loopback serves the tree at BASE_URL: the set-up lines of
docs/repository.md run as written, with BASE_URL replaced by that address. apt runs in
the minimal Debian root that script/test makes once (ensure_debian_root in
script/lib/packages.sh), through an overlay of each test's own; dnf runs on
this machine with an install root, a configuration of its own (no plugins,
the host's /etc under an overlay), so nothing reaches the host.

The two releases are the ones the release suites share (tests/releases.py):
script/test makes them once; run alone, the suite packages them itself.

    repository_test.py [unittest options]
"""

import email.utils
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import doc_blocks  # noqa: E402
import release  # noqa: E402
import releases  # noqa: E402
import signing_fixture  # noqa: E402
import suite  # noqa: E402
from suite import flip_a_byte, listed_sums, run, sha256  # noqa: E402

SERVED = "/srv/sordvane"
# The web server each command's namespace starts on its own loopback.
PORT = 8080
BASE_URL = f"http://127.0.0.1:{PORT}"
CLI_TEST = os.path.join(TOP, "build", "release", "tests", "cli_test")
# apt's names for the architectures of the release's .debs, and dnf's for
# those of its RPMs.
SHIPPED = [release.package(name) for name in release.artifacts() if name.endswith((".deb", ".rpm"))]
DEB_ARCHES = sorted(p.architecture for p in SHIPPED if p.kind == "deb")
RPM_ARCHES = sorted(p.architecture for p in SHIPPED if p.kind == "rpm")
RPM_NS = {"common": "http://linux.duke.edu/metadata/common",
          "repo": "http://linux.duke.edu/metadata/repo"}


def debian_root():
    return run("bash", "-c", f'. "{TOP}/script/lib/packages.sh" && echo "$debian_root"').stdout.strip()


def stanzas(text):
    return [dict(re.findall(r"^([\w-]+): (.*)$", block, re.M)) for block in text.split("\n\n") if block.strip()]


def in_namespace(tree, script, *argv, **kwargs):
    """Runs the sh script with argv in new mount, PID and network namespaces,
    with tree mounted at SERVED and served at BASE_URL: no network but
    loopback, and nothing left mounted or running (the server ends with the
    PID namespace)."""
    prelude = f"""set -e
        mount -t tmpfs tmpfs /srv
        mkdir {SERVED}
        mount --bind "$TREE" {SERVED}
        ip link set lo up
        python3 -m http.server --bind 127.0.0.1 --directory {SERVED} {PORT} >/dev/null 2>&1 &
        python3 -c '{SERVER_UP}'
        """
    return run("unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
               "sh", "-c", prelude + script, "sh", *argv, check=False,
               env={**os.environ, "TREE": tree}, **kwargs)


SERVER_UP = f"""
import socket, time
for _ in range(600):
    try:
        socket.create_connection(("127.0.0.1", {PORT}), 1).close()
        break
    except OSError:
        time.sleep(0.05)
else:
    raise SystemExit("the web server did not start")
"""


# The page whose command blocks the suite runs.
PAGE = "docs/repository.md"


def as_served(commands):
    """The page's commands, with BASE_URL replaced by where the test
    serves the tree: the one change made to them."""
    return commands.replace("BASE_URL", BASE_URL)


def primary_fingerprints(key):
    # A gpg home of its own, so that the host's is neither read nor made.
    with tempfile.TemporaryDirectory(prefix="sordvane-gnupg-") as home:
        listing = run("gpg", "--homedir", home, "--batch", "--show-keys", "--with-colons", key).stdout
    lines = listing.splitlines()
    return {lines[i + 1].split(":")[9] for i, line in enumerate(lines) if line.startswith("pub:")}


class Repository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for mount and network namespaces")
        cls.root = debian_root()
        if not os.path.isfile(os.path.join(cls.root, "usr", "bin", "apt-get")):
            raise unittest.SkipTest(f"no Debian root in {cls.root}: script/test makes it")
        if not os.access(CLI_TEST, os.X_OK):
            raise unittest.SkipTest(f"no {CLI_TEST}: build the release preset")
        cls.work = tempfile.mkdtemp(prefix="sordvane-repository-")
        # Also when setting up fails half-way.
        cls.addClassCleanup(suite.remove_tree, cls.work)
        for key in ("other-key", "next-key", "both-keys"):
            cls.addClassCleanup(signing_fixture.stop_openpgp_agent, os.path.join(cls.work, key))
        cls.other_key, cls.other_sign = signing_fixture.make_openpgp_key(
            os.path.join(cls.work, "other-key"), "another key (throwaway)")
        # The two releases and their key are the ones the release suites
        # share (releases.py), made here when script/test made none.
        shared = releases.shared()
        cls.addClassCleanup(shared.close)
        cls.key, cls.sign, _ = shared.keys()
        cls.version, cls.newer = release.version(), shared.next_version
        cls.old, cls.new = shared.make_signed(), shared.make_next()
        cls.tree_old = cls.repository("tree-old", cls.old)
        cls.tree_new = cls.repository("tree-new", cls.old, cls.new)
        cls.installs = 0
        cls.replace_key()

    @classmethod
    def replace_key(cls):
        """A key replacement as docs/RELEASE.md gives it: the next key, certified
        by the old one; the newer release signed again, its RPMs by the next
        key alone (an RPM carries one signature), its SHA256SUMS and source
        archive by both; the tree of the change-over, whose indexes both
        keys sign, and the tree after it, signed by the next key alone. The
        published key file holds both keys throughout."""
        cls.next_key, cls.next_sign = signing_fixture.make_openpgp_key(
            os.path.join(cls.work, "next-key"), "the next release key (throwaway)")
        both = os.path.join(cls.work, "both-keys", "gnupg")
        os.makedirs(both, mode=0o700)
        gpg = ["gpg", "--homedir", both, "--batch", "--yes"]
        (old,), (new,) = primary_fingerprints(cls.key), primary_fingerprints(cls.next_key)
        # Each key's gnupg home lies beside its armoured public part.
        for key, fingerprint in ((cls.key, old), (cls.next_key, new)):
            secret = run("gpg", "--homedir", os.path.join(os.path.dirname(key), "gnupg"), "--batch",
                         "--export-secret-keys", fingerprint, text=False).stdout
            subprocess.run([*gpg, "--import"], input=secret, capture_output=True, check=True)
        run(*gpg, "--local-user", old, "--quick-sign-key", new)
        cls.both_keys = os.path.join(cls.work, "both-keys", "release-key.asc")
        with open(cls.both_keys, "w") as f:
            f.write(run(*gpg, "--armor", "--export", old, new).stdout)
        cls.both_sign = (f"gpg --homedir {both} --batch --yes --local-user {old} --local-user {new} "
                         "--armor --detach-sign --output \"$2\" \"$1\"")
        newer = os.path.join(cls.work, "new-signed-again")
        shutil.copytree(cls.new, newer)
        for name in listed_sums(newer):
            if name.endswith(".rpm"):
                run("rpmsign", "--delsign", os.path.join(newer, name))
                run("bash", "-c", f'. "{TOP}/script/lib/openpgp.sh" && rpm_sign "$1"', "sh",
                    os.path.join(newer, name), env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": cls.next_sign})
        for name in listed_sums(newer):
            if name.endswith(".tar.gz"):
                run("sh", "-c", cls.both_sign, "sh", name, name + ".asc", cwd=newer)
        sums = run("sha256sum", "--", *listed_sums(newer), cwd=newer).stdout
        with open(os.path.join(newer, "SHA256SUMS"), "w") as f:
            f.write(sums)
        run("sh", "-c", cls.both_sign, "sh", "SHA256SUMS", "SHA256SUMS.asc", cwd=newer)
        cls.tree_change_over = cls.repository("tree-change-over", cls.old, newer, key=cls.both_keys,
                                              sign=cls.both_sign)
        cls.tree_after = cls.repository("tree-after", cls.old, newer, key=cls.both_keys, sign=cls.next_sign)

    @classmethod
    def repository(cls, name, *dists, check=True, sign=None, key=None, prefix=()):
        out = os.path.join(cls.work, name)
        done = run(*prefix, os.path.join(TOP, "script", "repository"), "--openpgp-key", key or cls.key, out, BASE_URL,
                   *dists, check=check, env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": sign or cls.sign})
        return out if check else done

    def copy(self, tree, name):
        copied = os.path.join(self.work, name)
        shutil.rmtree(copied, ignore_errors=True)
        shutil.copytree(tree, copied)
        return copied

    # apt, in an overlay of the Debian root.

    def apt_root(self):
        Repository.installs += 1
        base = os.path.join(self.work, f"apt-{self.installs}")
        for part in ("upper", "overlay", "merged"):
            os.makedirs(os.path.join(base, part))
        return base

    def in_root(self, base, tree, *argv):
        """Runs argv in the Debian root, as root would on its own machine."""
        mounts = (f'mount -t overlay overlay -o lowerdir={self.root},upperdir={base}/upper,'
                  f'workdir={base}/overlay {base}/merged && '
                  f'mount -t proc proc {base}/merged/proc && mount --rbind /dev {base}/merged/dev && '
                  f'mkdir -p {base}/merged{SERVED} && mount --bind {SERVED} {base}/merged{SERVED} && ')
        return in_namespace(tree, mounts + f'exec chroot {base}/merged /usr/bin/env -i '
                            'PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"', *argv)

    def apt_source(self, base, tree, key=None):
        """The page's set-up, up to apt update, as written: the key and
        sordvane.sources fetched from the tree, and no other source. gpg
        --show-keys must show the primary fingerprint of each key the file
        holds. With key, the file apt holds is then that key's, as on a
        client that took the key file before or after a replacement."""
        setup = doc_blocks.block(PAGE, "apt-setup").split("\napt update\n", 1)[0]
        done = self.in_root(base, tree, "sh", "-ec", "rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*\n"
                            + as_served(setup))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        shown = set(re.findall(r"^ +([0-9A-F]{40})$", done.stdout, re.M))
        self.assertEqual(shown, primary_fingerprints(os.path.join(tree, "sordvane.asc")))
        if key:
            shutil.copy(key, os.path.join(base, "upper", "etc", "apt", "keyrings", "sordvane.asc"))

    def apt(self, base, tree, *argv):
        return self.in_root(base, tree, "apt-get", "-q", "-y", *argv)

    def apt_installed(self, base):
        done = self.in_root(base, self.tree_old, "dpkg-query", "-W", "-f", "${Version}", "sordvane")
        return done.stdout if done.returncode == 0 else None

    def test_apt_installs_and_upgrades(self):
        """The page's lines, all of them, as root on a minimal Debian."""
        base = self.apt_root()
        done = self.in_root(base, self.tree_old, "sh", "-ec", "rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*\n"
                            + as_served(doc_blocks.block(PAGE, "apt-setup")))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.apt_installed(base), self.version)
        self.check_contract(os.path.join(base, "upper", "usr", "bin", "sordvane"))

        shown = ""
        for argv in (["update"], ["upgrade"]):
            done = self.apt(base, self.tree_new, *argv)
            shown += done.stdout + done.stderr
            self.assertEqual(done.returncode, 0, shown)
        self.assertEqual(self.apt_installed(base), self.newer, shown)

    def test_apt_refuses_a_changed_or_unsigned_tree(self):
        def change_packages(tree):
            index = os.path.join(tree, "deb", "dists", "stable", "main", "binary-amd64")
            with open(os.path.join(index, "Packages")) as f:
                text = f.read().replace("Description: ", "Description: changed ", 1)
            with open(os.path.join(index, "Packages"), "w") as f:
                f.write(text)
            with gzip.open(os.path.join(index, "Packages.gz"), "wt") as f:
                f.write(text)
            with lzma.open(os.path.join(index, "Packages.xz"), "wt") as f:
                f.write(text)

        def sign_with_other_key(tree):
            release_file = os.path.join(tree, "deb", "dists", "stable", "Release")
            run("sh", "-c", self.other_sign, "sh", release_file, release_file + ".gpg")

        def unsign(tree):
            os.remove(os.path.join(tree, "deb", "dists", "stable", "Release.gpg"))

        cases = [
            # Over HTTP apt learns the size first, from the signed Release.
            ("Packages changed after signing", change_packages, "File has unexpected size|Hash Sum mismatch"),
            ("Release signed by another key", sign_with_other_key, "NO_PUBKEY"),
            ("no signature", unsign, "is not signed"),
        ]
        for name, spoil, error in cases:
            with self.subTest(name):
                tree = self.copy(self.tree_old, "spoiled")
                spoil(tree)
                base = self.apt_root()
                self.apt_source(base, tree)
                done = self.apt(base, tree, "update")
                self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertRegex(done.stdout + done.stderr, error)
                self.assertNotEqual(self.apt(base, tree, "install", "sordvane").returncode, 0)
                self.assertIsNone(self.apt_installed(base))

    # dnf, with an install root.

    def dnf_root(self):
        """An install root, dnf's configuration for it (no plugins: the
        host's, such as dnf-plugins-core's local, would copy what dnf
        installs into a repository of its own), and an overlay for the
        host's /etc, where the page puts sordvane.repo and the test the
        stand-in for glibc."""
        Repository.installs += 1
        base = os.path.join(self.work, f"dnf-{self.installs}")
        for part in ("etc-upper", "etc-work", "root"):
            os.makedirs(os.path.join(base, part))
        os.makedirs(os.path.join(base, "etc-upper", "yum.repos.d"))
        with open(os.path.join(base, "etc-upper", "yum.repos.d", "stand-in.repo"), "w") as f:
            f.write(f"[stand-in]\nname=stand-in\nbaseurl=file://{self.stand_in()}\ngpgcheck=0\n")
        with open(os.path.join(base, "dnf.conf"), "w") as f:
            f.write("[main]\nplugins=0\n")
        return base

    def dnf_source(self, base, tree):
        """The page's line that adds the repository, as written."""
        (add,) = [line for line in doc_blocks.block(PAGE, "dnf-setup").splitlines() if line.startswith("curl ")]
        done = self.in_dnf_namespace(base, tree, as_served(add))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def in_dnf_namespace(self, base, tree, script, *argv):
        """Runs the sh script in in_namespace, with this machine's /etc
        under an overlay of base's and a /run of its own: dnf makes
        /run/user/UID, for gpg-agent's sockets, when it is missing."""
        mounts = (f"mount -t overlay overlay -o lowerdir=/etc,upperdir={base}/etc-upper,"
                  f"workdir={base}/etc-work /etc\nmount -t tmpfs tmpfs /run\n")
        return in_namespace(tree, mounts + script, *argv)

    def stand_in(self):
        """A repository with one package that provides what the x86_64 RPM
        requires of glibc. The install root holds no glibc, dnf has no
        --nodeps, and Debian has no RPM of glibc to give it: the stand-in,
        unsigned in a repository without gpgcheck, lets dnf resolve the
        install. It is made for this test alone, so nothing of it is signed."""
        repo = os.path.join(self.work, "stand-in")
        if os.path.isdir(repo):
            return repo
        rpm = os.path.join(self.old, f"sordvane-{self.version}-1.x86_64.rpm")
        # rpmlib() entries are rpm's own features, which no package provides.
        required = [line for line in run("rpm", "-qpR", rpm).stdout.splitlines() if not line.startswith("rpmlib(")]
        self.assertIn("libc.so.6()(64bit)", required)
        top = os.path.join(self.work, "stand-in-build")
        spec = os.path.join(self.work, "stand-in.spec")
        with open(spec, "w") as f:
            f.write("Name: glibc-stand-in\nVersion: 1\nRelease: 1\nSummary: what sordvane needs of glibc\n"
                    "License: MIT\nBuildArch: noarch\n" + "".join(f"Provides: {r}\n" for r in required) +
                    "%description\nTest only.\n%files\n")
        run("rpmbuild", "-bb", "--define", f"_topdir {top}", spec)
        os.makedirs(repo)
        shutil.copy(os.path.join(top, "RPMS", "noarch", "glibc-stand-in-1-1.noarch.rpm"), repo)
        run("createrepo_c", "--quiet", repo)
        return repo

    def dnf(self, base, tree, *argv):
        """dnf as the page runs it, with what keeps it off this machine's
        own packages: the install root, and its configuration."""
        return self.in_dnf_namespace(base, tree, 'exec dnf "$@"', *self.dnf_options(base), *argv)

    @staticmethod
    def dnf_options(base):
        return ["-y", f"--installroot={base}/root", "--releasever=9", f"--config={base}/dnf.conf",
                "--setopt=reposdir=/etc/yum.repos.d"]

    def dnf_installed(self, base):
        done = run("rpm", "--root", f"{base}/root", "-q", "--queryformat",
                   "%{VERSION}", "sordvane", check=False)
        return done.stdout if done.returncode == 0 else None

    def test_dnf_installs_and_upgrades(self):
        """The page's lines, the dnf line with dnf_options added."""
        base = self.dnf_root()
        commands = as_served(doc_blocks.block(PAGE, "dnf-setup")).replace("\ndnf ", "\ndnf " + " ".join(self.dnf_options(base)) + " ")
        self.assertIn("--installroot", commands)
        done = self.in_dnf_namespace(base, self.tree_old, commands)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.dnf_installed(base), self.version)
        self.check_contract(os.path.join(base, "root", "usr", "bin", "sordvane"))
        # --refresh: dnf would read its cached index of the old tree for
        # two days (metadata_expire).
        done = self.dnf(base, self.tree_new, "upgrade", "--refresh")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.dnf_installed(base), self.newer)

    def test_dnf_refuses_a_changed_index_or_an_unsigned_rpm(self):
        def change_repomd(tree):
            repomd = os.path.join(tree, "rpm", "x86_64", "repodata", "repomd.xml")
            with open(repomd) as f:
                text = f.read()
            with open(repomd, "w") as f:
                f.write(text.replace("<revision>", "<revision>1", 1))

        def unsigned_rpm(tree):
            # Indexed and signed as script/repository would, around an RPM
            # it would have refused.
            repo = os.path.join(tree, "rpm", "x86_64")
            rpm = os.path.join(repo, f"sordvane-{self.version}-1.x86_64.rpm")
            run("rpmsign", "--delsign", rpm)
            shutil.rmtree(os.path.join(repo, "repodata"))
            run("createrepo_c", "--quiet", "--no-database", repo)
            repomd = os.path.join(repo, "repodata", "repomd.xml")
            run("sh", "-c", self.sign, "sh", repomd, repomd + ".asc")

        cases = [
            ("repomd.xml changed after signing", change_repomd, "repomd.xml GPG signature verification error"),
            ("an unsigned RPM", unsigned_rpm, "is not signed"),
        ]
        for name, spoil, error in cases:
            with self.subTest(name):
                tree = self.copy(self.tree_old, "spoiled")
                spoil(tree)
                base = self.dnf_root()
                self.dnf_source(base, tree)
                done = self.dnf(base, tree, "install", "sordvane")
                self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn(error, done.stdout + done.stderr)
                self.assertIsNone(self.dnf_installed(base))

    # A key replacement.

    def with_key(self, tree, key, name):
        """A copy of tree whose key file holds key alone."""
        copied = self.copy(tree, name)
        shutil.copy(key, os.path.join(copied, "sordvane.asc"))
        return copied

    def assert_quiet_update(self, base, tree):
        done = self.apt(base, tree, "update", "--error-on=any")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout + done.stderr, r"(?m)^(W|E): ")

    def test_apt_holding_either_key_takes_the_change_over_s_updates(self):
        with self.subTest("old key"):
            base = self.apt_root()
            self.apt_source(base, self.tree_old)
            for argv in (["update"], ["install", "sordvane"]):
                done = self.apt(base, self.tree_old, *argv)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(self.apt_installed(base), self.version)
            self.assert_quiet_update(base, self.tree_change_over)
            done = self.apt(base, self.tree_change_over, "upgrade")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(self.apt_installed(base), self.newer)
        with self.subTest("next key"):
            base = self.apt_root()
            self.apt_source(base, self.tree_change_over, key=self.next_key)
            self.assert_quiet_update(base, self.tree_change_over)
            done = self.apt(base, self.tree_change_over, "install", "sordvane")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(self.apt_installed(base), self.newer)

    def test_apt_on_the_old_key_after_the_change_over_fails_loudly_until_it_takes_the_new(self):
        base = self.apt_root()
        self.apt_source(base, self.tree_old)
        for argv in (["update"], ["install", "sordvane"]):
            done = self.apt(base, self.tree_old, *argv)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # apt alone warns, exits 0 and keeps the old lists, as the page says.
        done = self.apt(base, self.tree_after, "update")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("NO_PUBKEY", done.stdout + done.stderr)
        with open(os.path.join(TOP, PAGE)) as f:
            self.assertIn("`apt-get update --error-on=any`", f.read())
        done = self.apt(base, self.tree_after, "update", "--error-on=any")
        self.assertEqual(done.returncode, 100, done.stdout + done.stderr)
        self.apt(base, self.tree_after, "upgrade")
        self.assertEqual(self.apt_installed(base), self.version, "upgraded on lists it could not check")
        # The page's step that takes the new key file.
        done = self.in_root(base, self.tree_after, "sh", "-ec", as_served(doc_blocks.block(PAGE, "apt-key-refresh")))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(set(re.findall(r"^ +([0-9A-F]{40})$", done.stdout, re.M)),
                         primary_fingerprints(self.both_keys))
        self.assert_quiet_update(base, self.tree_after)
        done = self.apt(base, self.tree_after, "upgrade")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.apt_installed(base), self.newer)

    def test_dnf_holding_either_key_reads_the_change_over_s_indexes(self):
        for name, key, reads in (("old key", self.key, True), ("next key", self.next_key, True),
                                 ("another key", self.other_key, False)):
            with self.subTest(name):
                tree = self.with_key(self.tree_change_over, key, "one-key")
                base = self.dnf_root()
                self.dnf_source(base, tree)
                done = self.dnf(base, tree, "makecache")
                if reads:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertIn("repomd.xml GPG signature verification error", done.stdout + done.stderr)

    def test_dnf_installs_what_the_next_key_signed_once_it_takes_that_key(self):
        base = self.dnf_root()
        self.dnf_source(base, self.tree_old)
        done = self.dnf(base, self.tree_old, "install", "sordvane")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # A key file with the old key alone: the newer RPM, which the next
        # key signed, is refused.
        old_only = self.with_key(self.tree_change_over, self.key, "old-key-only")
        done = self.dnf(base, old_only, "upgrade", "--refresh")
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.dnf_installed(base), self.version)
        # The key file as published: dnf imports the next key from it.
        done = self.dnf(base, self.tree_change_over, "upgrade", "--refresh")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.dnf_installed(base), self.newer)
        # rpm names each key gpg-pubkey-KEYID, KEYID being the last 8 hex
        # digits of the primary key's fingerprint, as the page's step to
        # remove the old copy of a key says.
        for key in (self.key, self.next_key):
            (fingerprint,) = primary_fingerprints(key)
            run("rpm", "--root", f"{base}/root", "-e", f"gpg-pubkey-{fingerprint[-8:].lower()}")

    def check_contract(self, exe):
        """The installed binary against the command-line contract."""
        self.assertTrue(os.path.isfile(exe), f"{exe} was not installed")
        done = run(CLI_TEST, "--exe", exe, check=False)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])

    # The tree itself.

    def test_indexes_list_each_architecture_s_files_with_their_hashes(self):
        sums = {**listed_sums(self.old), **listed_sums(self.new)}
        dists = os.path.join(self.tree_new, "deb", "dists", "stable")
        with open(os.path.join(dists, "Release")) as f:
            release_text = f.read()
        (fields,) = stanzas(release_text.split("\nSHA256:", 1)[0])
        signed_hashes = {name: digest for digest, _, name in re.findall(
            r"^ ([0-9a-f]{64}) +(\d+) (\S+)$", release_text.split("\nSHA256:", 1)[1].split("\nSHA512:")[0], re.M)}
        for arch in DEB_ARCHES:
            with self.subTest(arch):
                index = os.path.join(dists, "main", f"binary-{arch}")
                for name in ("Packages", "Packages.gz", "Packages.xz"):
                    self.assertEqual(signed_hashes[f"main/binary-{arch}/{name}"], sha256(os.path.join(index, name)))
                with open(os.path.join(index, "Packages")) as f:
                    packages = stanzas(f.read())
                expected = {f"sordvane_{v}_{arch}.deb" for v in (self.version, self.newer)}
                self.assertEqual({os.path.basename(p["Filename"]) for p in packages}, expected)
                for package in packages:
                    name = os.path.basename(package["Filename"])
                    self.assertEqual((package["Architecture"], package["SHA256"]), (arch, sums[name]))
                    self.assertEqual(sha256(os.path.join(self.tree_new, "deb", package["Filename"])), sums[name])
        for rpm_arch in RPM_ARCHES:
            with self.subTest(rpm_arch):
                repo = os.path.join(self.tree_new, "rpm", rpm_arch)
                repomd = ElementTree.parse(os.path.join(repo, "repodata", "repomd.xml"))
                for data in repomd.getroot().findall("repo:data", RPM_NS):
                    location = data.find("repo:location", RPM_NS).get("href")
                    self.assertEqual(data.find("repo:checksum", RPM_NS).text, sha256(os.path.join(repo, location)))
                    if data.get("type") == "primary":
                        with gzip.open(os.path.join(repo, location)) as f:
                            primary = ElementTree.parse(f)
                listed = {p.find("common:location", RPM_NS).get("href"):
                          (p.find("common:arch", RPM_NS).text, p.find("common:checksum", RPM_NS).text)
                          for p in primary.getroot().findall("common:package", RPM_NS)}
                self.assertEqual(listed, {name: (rpm_arch, sums[name]) for name in
                                          (f"sordvane-{v}-1.{rpm_arch}.rpm" for v in (self.version, self.newer))})
                for name, (_, digest) in listed.items():
                    self.assertEqual(sha256(os.path.join(repo, name)), digest)
        newest = int(run("git", "-C", os.path.dirname(os.path.dirname(self.new)), "log", "-1", "--format=%ct").stdout)
        self.assertEqual(fields, {
            "Origin": "sordvane", "Label": "sordvane", "Suite": "stable", "Codename": "stable",
            "Architectures": " ".join(DEB_ARCHES), "Components": "main", "Description": fields["Description"],
            "Date": email.utils.formatdate(newest, usegmt=True).replace("GMT", "UTC")})

    def test_same_releases_give_the_same_tree_signatures_aside(self):
        # Three days on, to show that no date comes from the clock. stat()
        # is left alone (NO_FAKE_STAT): the files' own dates are checked.
        again = self.repository("tree-again", self.old, self.new,
                                prefix=("env", "NO_FAKE_STAT=1", "faketime", "-f", "+3d"))
        signatures = {"deb/dists/stable/Release.gpg", *(f"rpm/{a}/repodata/repomd.xml.asc" for a in RPM_ARCHES)}

        def files(tree):
            return {os.path.relpath(os.path.join(folder, name), tree)
                    for folder, _, names in os.walk(tree) for name in names}

        self.assertEqual(files(again), files(self.tree_new))
        for name in sorted(files(again) - signatures):
            with self.subTest(name):
                self.assertEqual(sha256(os.path.join(again, name)), sha256(os.path.join(self.tree_new, name)))

    def test_bad_input_is_refused_and_leaves_no_tree(self):
        def resign(dist):
            sums = run("sha256sum", "--", *listed_sums(self.old), cwd=dist).stdout
            with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
                f.write(sums)
            run("sh", "-c", self.sign, "sh", os.path.join(dist, "SHA256SUMS"), os.path.join(dist, "SHA256SUMS.asc"))

        def other_key(dist):
            run("sh", "-c", self.other_sign, "sh", os.path.join(dist, "SHA256SUMS"),
                os.path.join(dist, "SHA256SUMS.asc"))

        def unsigned(dist):
            os.remove(os.path.join(dist, "SHA256SUMS.asc"))

        def changed_byte(dist):
            flip_a_byte(os.path.join(dist, f"sordvane_{self.version}_arm64.deb"))

        def same_version_other_bytes(dist):
            # A whole package still, packed again with another compressor.
            deb = os.path.join(dist, f"sordvane_{self.version}_arm64.deb")
            with tempfile.TemporaryDirectory() as scratch:
                root = os.path.join(scratch, "root")
                run("dpkg-deb", "--raw-extract", deb, root)
                run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, deb)
            resign(dist)

        def unsigned_rpm(dist):
            run("rpmsign", "--delsign", os.path.join(dist, f"sordvane-{self.version}-1.aarch64.rpm"))
            resign(dist)

        # Each spoiled copy of the old release is given alone, but for the
        # one that conflicts with the old release itself.
        cases = [
            ("SHA256SUMS signed by another key", other_key, False, {}, "is not a signature of SHA256SUMS by the key"),
            ("no SHA256SUMS.asc", unsigned, False, {}, "is not a signed release"),
            ("a file changed after signing", changed_byte, False, {}, "does not match SHA256SUMS"),
            ("one version with other bytes", same_version_other_bytes, True, {}, "same version with different bytes"),
            ("an unsigned RPM", unsigned_rpm, False, {}, "is not signed by the key"),
            ("indexes signed by another key", None, False, {"sign": self.other_sign}, "does not verify with"),
        ]
        for name, spoil, with_old, options, error in cases:
            with self.subTest(name):
                dist = self.copy(self.old, "spoiled-release")
                if spoil:
                    spoil(dist)
                out = os.path.join(self.work, "refused", "tree")
                shutil.rmtree(os.path.dirname(out), ignore_errors=True)
                dists = (self.old, dist) if with_old else (dist,)
                done = self.repository(os.path.relpath(out, self.work), *dists, check=False, **options)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(error, done.stderr)
                self.assertEqual(os.listdir(os.path.dirname(out)), [], "a tree was left behind")


if __name__ == "__main__":
    suite.main()
