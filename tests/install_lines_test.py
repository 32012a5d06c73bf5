"""The README's lines that install the release's .deb and .rpm, and those
that remove them, run as written with sudo: apt in the minimal Debian 12
root that script/test makes, dnf on this machine into a root of its own.

    install_lines_test.py --version X.Y.Z [unittest options]

The release is the one SORDVANE_TEST_DIST names, else the last commit's
among the shared releases (tests/releases.py), else script/package's
build/dist. Needs root, for mount namespaces.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import unittest

import doc_blocks
import suite

ARGS = None
# Where dnf keeps the rpm database of the install lines' root, as on RHEL.
DNF_DATABASE = "/var/lib/rpm"


def release_folder():
    """The release whose packages the install lines install: the folder
    SORDVANE_TEST_DIST names, else the last commit's release among the
    shared ones script/test makes (tests/releases.py), else script/package's
    build/dist; None when none holds one."""
    shared = os.environ.get("SORDVANE_TEST_RELEASES")
    for folder in (os.environ.get("SORDVANE_TEST_DIST"), shared and os.path.join(shared, "head", "build", "dist"),
                   os.path.join(doc_blocks.TOP, "build", "dist")):
        if folder and os.path.isfile(os.path.join(folder, "SHA256SUMS")):
            return os.path.abspath(folder)
    return None


def in_namespaces(script, *argv, **kwargs):
    """Runs the sh script with argv in new mount, PID and network namespaces:
    what it mounts goes with them, and nothing it runs reaches a network."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
                           "sh", "-c", script, "sh", *argv], capture_output=True, text=True, timeout=600, **kwargs)


class InstallLines(unittest.TestCase):
    """The README's lines that install the release's .deb and .rpm, and
    those that remove them, run as written with sudo, on what they are for:
    apt in the minimal Debian 12 root that script/test makes, through an
    overlay of the test's own; dnf on this machine, which has no rpm
    database of its own, under a configuration of the test's own that
    installs into a root of its own. The substitution: the release's version
    for VERSION in the file names. A prompt gets the answer a reader gives,
    y."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the install lines need root for mount namespaces")
        cls.dist = release_folder()
        if cls.dist is None:
            raise unittest.SkipTest("no release to install: set SORDVANE_TEST_DIST or run script/package")
        cls.root = subprocess.run(["bash", "-c", f'. "{doc_blocks.TOP}/script/lib/packages.sh" && echo "$debian_root"'],
                                  capture_output=True, text=True, check=True).stdout.strip()
        if not os.access(os.path.join(cls.root, "usr", "bin", "sudo"), os.X_OK):
            raise unittest.SkipTest(f"no Debian root with sudo in {cls.root}: script/test makes it")
        for tool in ("sudo", "dnf", "rpmbuild", "createrepo_c"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"no {tool} here: script/test installs it")
        block = doc_blocks.block("README.md", "install-packages")
        cls.apt_line, cls.dnf_line = block.replace("VERSION", ARGS.version).splitlines()
        cls.apt_removal, cls.dnf_removal = doc_blocks.block("README.md", "remove-packages").splitlines()
        cls.work = tempfile.mkdtemp(prefix="sordvane-install-lines-")
        cls.addClassCleanup(shutil.rmtree, cls.work)

    def downloads(self, base, name):
        """A folder holding the release's file name, as a reader's downloads."""
        folder = os.path.join(base, "downloads")
        os.makedirs(folder)
        self.assertTrue(os.path.isfile(os.path.join(self.dist, name)), f"{self.dist} has no {name}")
        shutil.copy(os.path.join(self.dist, name), folder)
        return folder

    def in_debian_root(self, base, line):
        """Runs line by sh in /root/downloads of the Debian root, seen through
        base's overlay, as root in a login of its own would."""
        mounts = (f'mount -t overlay overlay -o lowerdir={self.root},upperdir={base}/upper,'
                  f'workdir={base}/overlay {base}/merged && '
                  f'mount -t proc proc {base}/merged/proc && mount --rbind /dev {base}/merged/dev && ')
        return in_namespaces(mounts + f'exec chroot {base}/merged /usr/bin/env -i '
                             'PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -c "cd /root/downloads && $1"',
                             line, input="y\n")

    def test_apt_line(self):
        deb = f"sordvane_{ARGS.version}_amd64.deb"
        base = os.path.join(self.work, "apt")
        for part in ("upper", "overlay", "merged"):
            os.makedirs(os.path.join(base, part))
        self.downloads(os.path.join(base, "upper", "root"), deb)
        done = self.in_debian_root(base, self.apt_line)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        installed = self.in_debian_root(base, "dpkg-query -W -f '${Version}' sordvane && sordvane")
        self.assertEqual(installed.stdout, f"{ARGS.version}Usage: sordvane <host/ip> <port>\n", installed.stderr)
        upper = os.path.join(base, "upper", "usr", "share")
        for path in ("man/man1/sordvane.1.gz", "doc/sordvane/copyright", "doc/sordvane/changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(upper, path)), f"the .deb installed no /usr/share/{path}")

        done = self.in_debian_root(base, self.apt_removal)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        gone = self.in_debian_root(base, "dpkg-query -W -f '${Status}' sordvane 2>/dev/null | grep ' installed$'; "
                                         "ls /usr/bin/sordvane 2>/dev/null")
        self.assertEqual(gone.stdout, "", "still installed")

    def test_dnf_line(self):
        rpm = f"sordvane-{ARGS.version}-1.x86_64.rpm"
        base = os.path.join(self.work, "dnf")
        downloads = self.downloads(base, rpm)
        # dnf's configuration, in place of this machine's: the install root,
        # and a repository with a stand-in for the glibc that root lacks.
        # Its plugins and caches stay out of it, and a /run of its own takes
        # sudo's timestamps and the /run/user/UID that dnf makes. Debian's
        # rpm keeps its database in the caller's home, which sudo changes:
        # rpm's settings, in an overlay of /etc, give it RHEL's place.
        conf = os.path.join(base, "etc-dnf")
        os.makedirs(conf)
        with open(os.path.join(conf, "dnf.conf"), "w") as f:
            f.write(f"[main]\ninstallroot={base}/root\nreposdir={base}/repos\nreleasever=9\nplugins=0\n"
                    f"cachedir={base}/cache\nlogdir={base}/log\npersistdir={base}/persist\n")
        for part in ("etc-upper/rpm", "etc-work"):
            os.makedirs(os.path.join(base, part))
        with open(os.path.join(base, "etc-upper", "rpm", "macros"), "w") as f:
            f.write(f"%_dbpath {DNF_DATABASE}\n")
        os.makedirs(os.path.join(base, "repos"))
        with open(os.path.join(base, "repos", "stand-in.repo"), "w") as f:
            f.write(f"[stand-in]\nname=stand-in\nbaseurl=file://{self.stand_in(base, rpm)}\ngpgcheck=0\n")

        def run_line(line):
            return in_namespaces('mount -t overlay overlay -o "lowerdir=/etc,upperdir=$BASE/etc-upper,'
                                 'workdir=$BASE/etc-work" /etc && mount --bind "$CONF" /etc/dnf && '
                                 'mount -t tmpfs tmpfs /run && cd "$DOWNLOADS" && exec sh -c "$1"', line,
                                 input="y\n", env={**os.environ, "BASE": base, "CONF": conf, "DOWNLOADS": downloads})

        def installed():
            done = subprocess.run(["rpm", "--root", f"{base}/root", "--dbpath", DNF_DATABASE, "-q", "--queryformat",
                                   "%{VERSION}", "sordvane"],
                                  capture_output=True, text=True)
            return done.stdout if done.returncode == 0 else None

        done = run_line(self.dnf_line)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed(), ARGS.version)
        root = os.path.join(base, "root", "usr")
        exe = os.path.join(root, "bin", "sordvane")
        self.assertEqual(subprocess.run([exe], capture_output=True, text=True).stdout,
                         "Usage: sordvane <host/ip> <port>\n")
        for path in ("share/man/man1/sordvane.1.gz", "share/licenses/sordvane/LICENSE"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), f"the .rpm installed no /usr/{path}")

        done = run_line(self.dnf_removal)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIsNone(installed())
        self.assertFalse(os.path.exists(exe))

    def stand_in(self, base, rpm):
        """A repository with one package that provides what the RPM requires
        of glibc, which the empty install root lacks and Debian has no RPM of."""
        # rpm keeps a database in root's home unless told where.
        database = ["--define", f"_dbpath {base}/rpmdb"]
        required = subprocess.run(["rpm", *database, "-qpR", os.path.join(self.dist, rpm)], capture_output=True,
                                  text=True, check=True).stdout.splitlines()
        # rpmlib() entries are rpm's own features, which no package provides.
        required = [line for line in required if not line.startswith("rpmlib(")]
        spec = os.path.join(base, "stand-in.spec")
        with open(spec, "w") as f:
            f.write("Name: glibc-stand-in\nVersion: 1\nRelease: 1\nSummary: what sordvane needs of glibc\n"
                    "License: MIT\nBuildArch: noarch\n" + "".join(f"Provides: {r}\n" for r in required) +
                    "%description\nTest only.\n%files\n")
        top = os.path.join(base, "stand-in-build")
        subprocess.run(["rpmbuild", *database, "-bb", "--define", f"_topdir {top}", spec], capture_output=True,
                       check=True)
        repo = os.path.join(base, "stand-in")
        os.makedirs(repo)
        shutil.copy(os.path.join(top, "RPMS", "noarch", "glibc-stand-in-1-1.noarch.rpm"), repo)
        subprocess.run(["createrepo_c", "--quiet", repo], check=True)
        return repo


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    suite.main(rest)
