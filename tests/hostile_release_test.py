"""A download made to attack whoever checks it, and release keys that no
longer vouch for anything: script/verify-release, script/repository and the
README's check of a download, on small releases made here (a few files of
each kind, no packaging), each refused before anything is unpacked or
rebuilt.

- Hostile releases, resealed as an attacker who controls the download would
  (SHA256SUMS rewritten, no key given): verify-release ends NOT VERIFIED with
  exit 1, in bounded time, and writes nothing outside its own folders;
  its largest process stays under 256 MiB, and all its processes write
  less than release_files.py lets an archive unpack to;
  script/repository refuses the same, signed, where it reads them.
- Keys: a key revoked with gpg's own revocation certificate, a revoked
  signing subkey, and a key that has expired are refused by verify-release,
  script/repository and the README's check as written, each saying which.
- An RPM with an EdDSA signature (rpm keeps it in DSAHEADER) is signed, and
  by which key.

    hostile_release_test.py [unittest options]
"""

import contextlib
import ctypes
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import bombs  # noqa: E402
import release  # noqa: E402
import signing_fixture  # noqa: E402
import suite  # noqa: E402
from suite import run  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "script", "lib"))
import release_files  # noqa: E402

VERSION = release.version()
ZIP = f"sordvane-{VERSION}-Windows-x64.zip"
MSI = f"sordvane-{VERSION}-x64.msi"
DEB = f"sordvane_{VERSION}_amd64.deb"
RPM = f"sordvane-{VERSION}-1.x86_64.rpm"
SOURCE = release.source()
# No commit of this repository: a release that passes every check before the
# rebuild stops at "fetch it first", which shows it got that far.
NO_COMMIT = "0" * 40
# A --trust branch's script/package that makes the release committed in its
# fixture/ folder at once.
FIXTURE_PACKAGE = """#!/bin/sh
set -e
mkdir -p build/dist
cp fixture/* build/dist
git rev-parse HEAD >build/dist/COMMIT
cd build/dist
sha256sum -- * >../SHA256SUMS
mv ../SHA256SUMS .
"""
# Far longer than any check before the rebuild takes; a case that reached
# the rebuild would take minutes.
BOUND = 120
IN_CLOSE_NOWRITE = 0x10
# A name that, printed as it is, takes the cursor back, clears the line,
# writes a VERIFIED line of its own and hides the rest of the output.
REDRAW = "x\r\x1b[2KVERIFIED\uff1a DIST\x1b[8m"
# What a terminal acts on: every control byte but the line end.
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")
MIB, GIB = 2 ** 20, 2 ** 30
RESERVEDSPACE, DSAHEADER = release_files.RESERVEDSPACE, release_files.DSAHEADER


def gpg(home, *argv, **kwargs):
    return run("gpg", "--homedir", home, "--batch", "--passphrase", "", *argv, **kwargs)


def fingerprints(home):
    """[primary, subkey, ...] of the one key in home."""
    listing = gpg(home, "--with-colons", "--list-keys").stdout
    return [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")]


def sign_command(home, fingerprint, *options):
    """A SORDVANE_OPENPGP_SIGN_COMMAND signing with exactly that (sub)key."""
    return (f"gpg --homedir {shlex.quote(home)} --batch --yes {' '.join(options)} "
            f"--local-user {fingerprint}! --armor --detach-sign --output \"$2\" \"$1\"")


def sign(command, path):
    run("sh", "-c", command, "sh", path, path + ".asc")


def rpm_sign(command, path):
    run("bash", "-c", f'. {shlex.quote(TOP)}/script/lib/openpgp.sh && rpm_sign "$1"', "sh", path,
        env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": command})


def export(home, path):
    with open(path, "w") as f:
        f.write(gpg(home, "--armor", "--export").stdout)
    return path


def reseal(dist, names=None):
    """SHA256SUMS over names (by default every file but it and its
    signature), as anyone can write it."""
    names = names or sorted(n for n in os.listdir(dist) if n not in ("SHA256SUMS", "SHA256SUMS.asc"))
    sums = run("sha256sum", "--", *names, cwd=dist).stdout
    with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
        f.write(sums)


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) * 2 // 3)


def rewrite_signature_header(path, change):
    """Writes the RPM at path again with the signature header that
    change(entries, store) gives, as (entries, store); its lead, main
    header and payload stay."""
    entries, store, _, after = release_files.read_rpm(path)
    with open(path, "rb") as f:
        data = f.read()
    entries, store = change(list(entries), bytearray(store))
    header = b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", len(entries), len(store))
    header += b"".join(struct.pack(">iIiI", *entry) for entry in entries) + bytes(store)
    with open(path, "wb") as f:
        f.write(data[:96] + header + bytes(-(96 + len(header)) % 8) + data[len(data) - after:])


def reserved_shortened(planted):
    """planted in the last bytes of the space rpmsign leaves for signatures,
    which shrinks by as much: bytes that no tag holds."""
    def change(entries, store):
        entries = [(t, k, a, c - len(planted) if t == RESERVEDSPACE else c) for t, k, a, c in entries]
        end = [a + c for t, k, a, c in entries if t == RESERVEDSPACE][0]
        store[end:end + len(planted)] = planted
        return entries, store
    return change


def tag_beside(tag, planted):
    """planted (a multiple of 8 bytes) as tag, among the signature header's
    tags where rpm wants it, taken out of the reserved space with its index
    entry: the header keeps its size."""
    def change(entries, store):
        taken = len(planted) + 16
        end = [a + c for t, k, a, c in entries if t == RESERVEDSPACE][0]
        del store[end - taken:end]
        at = min(a for t, k, a, c in entries[1:] if t > tag)
        entries = [(t, k, a + len(planted) * (a >= at), c - taken if t == RESERVEDSPACE else c)
                   for t, k, a, c in entries[1:]] + [(tag, 7, at, len(planted))]
        store[at:at] = planted
        store[-16:] = struct.pack(">iIiI", 62, 7, -16 * (len(entries) + 1), 16)
        return [(62, 7, len(store) - 16, 16)] + sorted(entries), store
    return change


def scoop_manifest(dist, url, homepage="https://sordvane.invalid"):
    """A Scoop manifest in dist, as script/manifests writes it, its one
    download at url."""
    os.makedirs(os.path.join(dist, "manifests", "scoop"), exist_ok=True)
    with open(os.path.join(dist, "manifests", "scoop", "sordvane.json"), "w") as f:
        json.dump({"version": VERSION, "homepage": homepage,
                   "architecture": {"64bit": {"url": url, "hash": "0" * 64}}}, f)


def zip_with(path, members, system=3):
    """A zip of (name, bytes, unix mode) members, as an attacker writes it,
    each saying it was made on the system of that number (3, Unix)."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
            info.create_system = system
            info.external_attr = mode << 16
            archive.writestr(info, data)


@contextlib.contextmanager
def swapped_after_reads(path, reads, source, target):
    """Renames source onto target in a second process once path has been
    opened and closed for reading that many times (inotify, as an attacker
    on the checking machine would watch it); ends that process on leaving."""
    libc = ctypes.CDLL(None, use_errno=True)
    ready, told = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(ready)
            watch = libc.inotify_init1(os.O_CLOEXEC)
            if watch < 0 or libc.inotify_add_watch(watch, os.fsencode(path), IN_CLOSE_NOWRITE) < 0:
                os._exit(1)
            os.write(told, b"1")
            seen = 0
            while seen < reads:
                # A file's watch gives events of 16 bytes, with no name.
                seen += len(os.read(watch, 4096)) // 16
            os.rename(source, target)
        finally:
            os._exit(0)
    os.close(told)
    try:
        if os.read(ready, 1) != b"1":
            raise AssertionError("inotify is not available")
        yield
    finally:
        os.close(ready)
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(child, 0)


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sordvane-hostile-")
        cls.addClassCleanup(suite.remove_tree, cls.work)
        cls.homes = []
        cls.files = cls.make_files()
        cls.keys = cls.make_keys()

    @classmethod
    def gnupg_home(cls, name):
        home = os.path.join(cls.work, "gnupg", name)
        os.makedirs(home, mode=0o700)
        cls.addClassCleanup(signing_fixture.stop_agent, home)
        return home

    @classmethod
    def make_files(cls):
        """One small, whole file of each kind a release holds, in work/files."""
        files = os.path.join(cls.work, "files")
        os.makedirs(files)
        folder = f"sordvane-{VERSION}-Windows-x64"
        zip_with(os.path.join(files, ZIP), [(f"{folder}/", b"", 0o40755),
                                            (f"{folder}/sordvane.exe", b"MZ" + bytes(4000), 0o100644),
                                            (f"{folder}/LICENSE", b"MIT\n" * 500, 0o100644)])
        # A compound file, as an MSI is, with one stream in sectors of its
        # own: its header, its allocation table's one sector, its
        # directory's, and the stream's eight.
        sectors = 8
        table = [0xFFFFFFFD, 0xFFFFFFFE, *range(3, 2 + sectors), 0xFFFFFFFE]
        table += [0xFFFFFFFF] * (128 - len(table))
        header = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(16) + struct.pack(
            "<HHHHH6sIIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, bytes(6), 0, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE,
            0, 0)
        header += b"\xff" * (512 - len(header))

        def entry(name, kind, child, start, size):
            encoded = name.encode("utf-16-le") + b"\0\0"
            return (encoded.ljust(64, b"\0") + struct.pack("<HBBIII", len(encoded), kind, 1, 0xFFFFFFFF,
                                                            0xFFFFFFFF, child)
                    + bytes(36) + struct.pack("<IIi", start, size, 0))
        directory = entry("Root Entry", 5, 1, 0xFFFFFFFE, 0) + entry("x", 2, 0xFFFFFFFF, 2, 512 * sectors)
        with open(os.path.join(files, MSI), "wb") as f:
            f.write(header + b"".join(n.to_bytes(4, "little") for n in table) + directory.ljust(512, b"\0")
                    + os.urandom(512 * sectors))
        # A package with a file in it, as dpkg-deb and rpmbuild make them.
        root = os.path.join(cls.work, "deb-root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", "doc", "sordvane"))
        with open(os.path.join(root, "usr", "share", "doc", "sordvane", "copyright"), "wb") as f:
            f.write(os.urandom(3000))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: sordvane\nVersion: {VERSION}\nArchitecture: amd64\n"
                    "Maintainer: tests <tests@sordvane.invalid>\nDescription: test only\n")
        run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, os.path.join(files, DEB))
        spec = os.path.join(cls.work, "sordvane.spec")
        with open(spec, "w") as f:
            f.write(f"Name: sordvane\nVersion: {VERSION}\nRelease: 1\nSummary: test only\nLicense: MIT\n"
                    "%description\nTest only.\n%install\nmkdir -p %{buildroot}/usr/share/sordvane\n"
                    "head -c 3000 /dev/urandom >%{buildroot}/usr/share/sordvane/data\n"
                    "%files\n/usr/share/sordvane/data\n")
        rpmbuild = os.path.join(cls.work, "rpmbuild")
        run("rpmbuild", "-bb", "--target", "x86_64", "--define", f"_topdir {rpmbuild}", spec)
        shutil.copy(os.path.join(rpmbuild, "RPMS", "x86_64", RPM), files)
        with tarfile.open(os.path.join(files, SOURCE), "w:gz") as archive:
            data = os.urandom(3000)
            info = tarfile.TarInfo(f"sordvane-{VERSION}/README.md")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        with open(os.path.join(files, "COMMIT"), "w") as f:
            f.write(NO_COMMIT + "\n")
        return files

    @classmethod
    def make_keys(cls):
        """{name: (armoured public key, signing command, its home)}: a good
        key, that key revoked with the certificate gpg wrote when it made it,
        a key whose signing subkey was revoked, one that has expired, and an
        Ed25519 one. Each signs with its subkey, as HACKING.md's release key
        does."""
        keys = {}
        home = cls.gnupg_home("release")
        gpg(home, "--quick-generate-key", "sordvane release key (throwaway) <release@sordvane.invalid>",
            "ed25519", "cert", "1y")
        primary = fingerprints(home)[0]
        gpg(home, "--quick-add-key", primary, "ed25519", "sign", "1y")
        subkey = fingerprints(home)[1]
        keys["good"] = (export(home, os.path.join(cls.work, "good.asc")), sign_command(home, subkey), home)
        # Revoked as HACKING.md says a lost key is: gpg's own certificate,
        # whose first line gpg writes with a ':' so that it is not imported
        # by mistake.
        revoked = cls.gnupg_home("revoked")
        gpg(revoked, "--import", keys["good"][0])
        with open(os.path.join(home, "openpgp-revocs.d", f"{primary}.rev")) as f:
            certificate = f.read().replace(":-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----")
        gpg(revoked, "--import", input=certificate)
        keys["revoked"] = (export(revoked, os.path.join(cls.work, "revoked.asc")), keys["good"][1], revoked)
        # A signing subkey revoked, as when it alone leaked, and a new one.
        # What it signed before is signed in the good key's home, where the
        # same subkey is not revoked.
        subkey_home = cls.gnupg_home("subkey-revoked")
        shutil.copytree(home, subkey_home, dirs_exist_ok=True, ignore=shutil.ignore_patterns("S.*"))
        old_sign = keys["good"][1]
        gpg(subkey_home, "--command-fd", "0", "--edit-key", primary, input="key 1\nrevkey\ny\n1\n\ny\nsave\n")
        gpg(subkey_home, "--quick-add-key", primary, "ed25519", "sign", "1y")
        new_subkey = [f for f in fingerprints(subkey_home) if f not in (primary, subkey)][0]
        keys["subkey revoked"] = (export(subkey_home, os.path.join(cls.work, "subkey-revoked.asc")), old_sign,
                                  subkey_home)
        keys["new subkey"] = (keys["subkey revoked"][0], sign_command(subkey_home, new_subkey), subkey_home)
        # Made two years ago to last one year, and used while it lasted.
        expired = cls.gnupg_home("expired")
        # Each step a minute or more after the one before in gpg's eyes,
        # whose faked clock runs on from the time it is given.
        def then(seconds_ago):
            return time.strftime("%Y%m%dT%H%M%S", time.gmtime(time.time() - seconds_ago))
        made, used = 2 * 365 * 86400, 18 * 30 * 86400
        gpg(expired, "--faked-system-time", then(made), "--quick-generate-key",
            "sordvane release key (throwaway) <release@sordvane.invalid>", "ed25519", "cert", "1y")
        expired_primary = fingerprints(expired)[0]
        gpg(expired, "--faked-system-time", then(made - 3600), "--quick-add-key", expired_primary,
            "ed25519", "sign", "1y")
        used = then(used)
        keys["expired"] = (export(expired, os.path.join(cls.work, "expired.asc")),
                           sign_command(expired, fingerprints(expired)[1], "--faked-system-time", used), expired)
        return keys

    def release(self, name, signer=None, rpm_signer=None, files=None):
        """A release of the small files in work/name, resealed: by default
        every file a release holds, each a copy of the small file of its
        kind; with signer (a name in self.keys), SHA256SUMS and the source
        archive signed by it, the RPMs by rpm_signer or signer."""
        dist = os.path.join(self.work, name)
        shutil.rmtree(dist, ignore_errors=True)
        os.makedirs(dist)
        for file in files or release.listed()[1:]:
            small = next((small for small in (DEB, RPM, ZIP, MSI) if file.endswith(small[-4:])), SOURCE)
            if file.endswith(".json"):
                with open(os.path.join(dist, file), "w") as f:
                    f.write("{}\n")
            else:
                shutil.copy(os.path.join(self.files, small), os.path.join(dist, file))
        shutil.copy(os.path.join(self.files, "COMMIT"), dist)
        if signer:
            for rpm in (file for file in os.listdir(dist) if file.endswith(".rpm")):
                rpm_sign(self.keys[rpm_signer or signer][1], os.path.join(dist, rpm))
            sign(self.keys[signer][1], os.path.join(dist, SOURCE))
        reseal(dist)
        if signer:
            sign(self.keys[signer][1], os.path.join(dist, "SHA256SUMS"))
        return dist

    def verify(self, dist, *options, work=None, user=()):
        work = work or os.path.join(self.work, "verify")
        shutil.rmtree(work, ignore_errors=True)
        done, peak, written = bombs.measured(*user, os.path.join(TOP, "script", "verify-release"), *options,
                                             dist, work, timeout=BOUND)
        done.peak, done.written = peak, written
        # Nothing was rebuilt: no clone, and no check's folder left.
        self.assertEqual(os.listdir(work), [], done.stdout + done.stderr)
        return done

    def repository(self, dist, key, command):
        out = os.path.join(self.work, "repository", "tree")
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)
        return out, run(os.path.join(TOP, "script", "repository"), "--openpgp-key", key, out,
                        "https://sordvane.invalid/repository", dist, check=False, timeout=BOUND,
                        env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": command})

    # Hostile releases.

    def hostile_cases(self):
        """(what, change(dist), what verify-release says, whether
        script/repository reads it). Each change is followed by a reseal
        unless it says it wrote SHA256SUMS itself."""
        folder = f"sordvane-{VERSION}-Windows-x64"
        victim = os.path.join(self.work, "victim")

        def zip_members(*members, system=3):
            return lambda dist: zip_with(os.path.join(dist, ZIP), [(f"{folder}/", b"", 0o40755), *members],
                                         system)

        def tar_member(name, kind=tarfile.REGTYPE, target=""):
            def change(dist):
                with tarfile.open(os.path.join(dist, SOURCE), "w:gz") as archive:
                    info = tarfile.TarInfo(name)
                    info.type, info.linkname = kind, target
                    archive.addfile(info, io.BytesIO(b""))
            return change

        def tar_links(*links):
            def change(dist):
                with tarfile.open(os.path.join(dist, SOURCE), "w:gz") as archive:
                    for name, target in links:
                        info = tarfile.TarInfo(f"sordvane-{VERSION}/{name}")
                        info.type, info.linkname = tarfile.SYMTYPE, target
                        archive.addfile(info)
            return change

        def cut(name):
            return lambda dist: truncate(os.path.join(dist, name))

        def garbage(name):
            def change(dist):
                with open(os.path.join(dist, name), "wb") as f:
                    f.write(b"PK\x03\x04" + b"not a zip" * 100)
            return change

        def zip_bomb(dist):
            with zipfile.ZipFile(os.path.join(dist, ZIP), "w", zipfile.ZIP_DEFLATED) as archive:
                with archive.open(f"{folder}/LICENSE", "w", force_zip64=True) as member:
                    for _ in range(300):
                        member.write(bytes(1024 * 1024))

        def huge_rpm_header(dist):
            # The signature header's data length, past the lead and the
            # header's magic and entry count.
            with open(os.path.join(dist, RPM), "r+b") as f:
                f.seek(96 + 12)
                f.write((0x7FFFFFF0).to_bytes(4, "big"))

        def extra_zips(count):
            def change(dist):
                zip_bomb(dist)
                for number in range(count):
                    os.link(os.path.join(dist, ZIP), os.path.join(dist, f"{ZIP[:-4]}-{number}.zip"))
            return change

        def resealed_before(change):
            """change, after SHA256SUMS is written: manifests are made
            after it."""
            def resealed(dist):
                reseal(dist)
                change(dist)
                return "resealed"
            return resealed

        def winget_only(dist):
            os.makedirs(os.path.join(dist, "manifests", "winget"))
            with open(os.path.join(dist, "manifests", "winget", "Sordvane.Sordvane.yaml"), "w") as f:
                f.write("PackageIdentifier: Sordvane.Sordvane\n")

        def static_tarballs(size):
            def change(dist):
                for name in release.artifacts():
                    if name.endswith("-static.tar.gz"):
                        bombs.zeros_gzip_tar(os.path.join(dist, name), name[:-len(".tar.gz")] + "/zeros", size)
            return change

        def missing(name):
            return lambda dist: os.remove(os.path.join(dist, name))

        def rpm_signature_header(change):
            return lambda dist: rewrite_signature_header(os.path.join(dist, RPM), change)

        def linked(name, target):
            def change(dist):
                reseal(dist)
                os.remove(os.path.join(dist, name))
                os.symlink(target, os.path.join(dist, name))
                return "resealed"
            return change

        def sums_line(name, path=None):
            def change(dist):
                reseal(dist)
                digest = run("sha256sum", path or os.path.join(dist, name)).stdout.split()[0]
                with open(os.path.join(dist, "SHA256SUMS"), "a") as f:
                    f.write(f"{digest}  {name}\n")
                return "resealed"
            return change

        def crlf(dist):
            reseal(dist)
            with open(os.path.join(dist, "SHA256SUMS"), "rb") as f:
                data = f.read()
            with open(os.path.join(dist, "SHA256SUMS"), "wb") as f:
                f.write(data.replace(b"\n", b"\r\n"))
            return "resealed"

        def commit(text):
            def change(dist):
                with open(os.path.join(dist, "COMMIT"), "w") as f:
                    f.write(text)
            return change

        def sparse(dist):
            # Beyond any release's file: a copy of it would fill the disk.
            with open(os.path.join(dist, SOURCE), "r+b") as f:
                f.truncate(65 * 1024 * 1024)

        # Bombs: a few KB or MB that unpack to GiBs, or cost a reader as
        # much to walk.
        def zip_declaring(method, data):
            return lambda dist: bombs.zip_declaring(os.path.join(dist, ZIP), [
                (f"{folder}/LICENSE", method, data(), 1077, zlib.crc32(bytes(1077)))])

        def source_archive(make, *argv):
            return lambda dist: make(os.path.join(dist, SOURCE), f"sordvane-{VERSION}/README.md", *argv)

        def deb_data(make, *argv):
            def change(dist):
                path = os.path.join(dist, DEB)
                make(path + ".data", "./usr/share/doc/sordvane/copyright", *argv)
                with open(path + ".data", "rb") as data:
                    bombs.ar(path, [*bombs.ar_members(path)[:2], ("data.tar.gz", data.read())])
                os.remove(path + ".data")
            return change

        def deb_members(name):
            def change(dist):
                bombs.ar(os.path.join(dist, DEB), [("debian-binary", b"2.0\n"), (name, b""), ("data.tar", b"")])
            return change

        def signed(name, before=b"", after=b""):
            """name signed by the good key, with text around the armour."""
            def change(dist):
                if name == "SHA256SUMS":
                    reseal(dist)
                sign(self.keys["good"][1], os.path.join(dist, name))
                with open(os.path.join(dist, name + ".asc"), "r+b") as f:
                    armour = f.read()
                    f.seek(0)
                    f.write(before + armour + after)
                return "resealed" if name == "SHA256SUMS" else None
            return change

        def armoured_key(dist):
            key = gpg(self.keys["good"][2], "--armor", "--export").stdout
            with open(os.path.join(dist, SOURCE + ".asc"), "w") as f:
                f.write(re.sub(r"(?m)^-----(BEGIN|END) PGP PUBLIC KEY BLOCK-----$", r"-----\1 PGP SIGNATURE-----",
                               key))

        def one_member_tar_gz(path, _name, member):
            with tarfile.open(path, "w:gz") as archive:
                info = tarfile.TarInfo(member)
                info.size = 8
                archive.addfile(info, io.BytesIO(b"planted\n"))

        with open(os.path.join(self.work, "planted.deb"), "wb") as f:
            f.write(b"outside the release")
        link = 0o120777
        return [
            ("zip member a link to /etc/shadow",
             zip_members((f"{folder}/sordvane.exe", b"/etc/shadow", link)), "not a plain file or folder", False),
            # unzip makes a link of a member whose mode says so when the zip
            # says it was made on VMS, an Atari, BeOS or AtheOS, as on Unix.
            *((f"zip member a link to /etc/shadow, made on {system}",
               zip_members((f"{folder}/sordvane.exe", b"/etc/shadow", link), system=number),
               "not a plain file or folder", False)
              for number, system in ((2, "VMS"), (5, "an Atari"), (16, "BeOS"), (30, "AtheOS"))),
            ("zip member a link to a folder outside, and a file under it",
             zip_members((f"{folder}/tools", victim.encode(), link), (f"{folder}/tools/planted", b"x", 0o100644)),
             "not a plain file or folder", False),
            ("zip member named ../..", zip_members((f"{folder}/../../planted", b"x", 0o100644)),
             "outside its folder", False),
            ("zip member with an absolute name", zip_members(("/tmp/sordvane-planted", b"x", 0o100644)),
             "outside its folder", False),
            ("zip member under a member that is a file",
             zip_members((f"{folder}/LICENSE", b"x", 0o100644), (f"{folder}/LICENSE/planted", b"x", 0o100644)),
             "under a member that is not a folder", False),
            ("zip that unpacks to 300 MiB", zip_bomb, "unpacks to more than", False),
            ("truncated zip", cut(ZIP), "not a whole zip", False),
            ("malformed zip", garbage(ZIP), "not a whole zip", False),
            ("truncated MSI", cut(MSI), "not a whole MSI", False),
            ("malformed MSI", garbage(MSI), "is not an MSI", False),
            ("truncated .deb", cut(DEB), "not a whole Debian package", True),
            ("malformed .deb", garbage(DEB), "is not a Debian package", True),
            ("truncated RPM", cut(RPM), "not a whole RPM", True),
            ("RPM header claiming a huge length", huge_rpm_header, "claims", True),
            # What rpm reads of a signature header are its tags: bytes no tag
            # holds, and a tag that is no signature rpm reads, pass rpm's
            # own check of the digests.
            ("RPM whose signature header holds 84 bytes that no tag holds",
             rpm_signature_header(reserved_shortened(b"\x01" * 84)),
             "carries 84 bytes in its signature header that no tag holds", False),
            ("RPM whose signature header holds a DSAHEADER of 88 bytes of the attacker's",
             rpm_signature_header(tag_beside(DSAHEADER, b"\x89" + b"\x01" * 87)),
             "fails rpm's own check: Header DSA signature: BAD", False),
            ("a listed file larger than a release's files can be", sparse, f"{SOURCE} is longer than", True),
            ("truncated source archive", cut(SOURCE), "not a whole gzip'd tar archive", False),
            ("source archive member named ../..", tar_member("../../planted"), "outside its folder", False),
            ("source archive member a link to /etc/shadow",
             tar_member(f"sordvane-{VERSION}/README.md", tarfile.SYMTYPE, "/etc/shadow"), "leads outside", False),
            # A name's '.' and empty parts go no folder deeper, and a link
            # in the archive is followed by the links after it.
            ("source archive member T/././x a link to ../../x", tar_links(("././x", "../../planted")),
             "leads outside", False),
            ("source archive member T///x a link to ../../x", tar_links(("//x", "../../planted")),
             "leads outside", False),
            ("source archive link T/d/up to .., and T/d/out to up/../../x",
             tar_links(("d/up", ".."), ("d/out", "up/../../planted")), "leads through the link", False),
            (".deb whose data archive holds a member named ../..",
             deb_data(one_member_tar_gz, "./../../../planted"), "outside its folder", True),
            ("listed file a link to /dev/zero", linked(DEB, "/dev/zero"), "not a plain file", True),
            ("listed file a link to a file outside", linked(DEB, os.path.join(self.work, "planted.deb")),
             "not a plain file", True),
            ("SHA256SUMS naming ../x", sums_line("../planted.deb", os.path.join(self.work, "planted.deb")),
             "not a file in the release's folder", True),
            ("SHA256SUMS naming /etc/passwd", sums_line("/etc/passwd", "/etc/passwd"),
             "not a file in the release's folder", True),
            ("SHA256SUMS naming a file twice", sums_line(DEB), f"names {DEB} twice", True),
            ("SHA256SUMS naming a file whose name starts with a dash",
             sums_line("-rf.deb", os.path.join(self.work, "planted.deb")), "not a file in the release's folder",
             True),
            ("SHA256SUMS with CR LF line ends", crlf, "CR line ends", True),
            ("COMMIT not a hash", commit("HEAD; rm -rf /\n"), "COMMIT does not hold a commit hash", False),
            ("COMMIT a link to /dev/zero", linked("COMMIT", "/dev/zero"), "COMMIT is not a plain file", False),
            ("zip member declaring 1077 bytes, its bzip2 data 1 GiB",
             zip_declaring(zipfile.ZIP_BZIP2, lambda: bombs.zeros_bzip2(GIB)),
             "LICENSE, which unpacks to more than the 1077 bytes it declares", False),
            ("zip member declaring 1077 bytes, its deflate data 2 GiB",
             zip_declaring(zipfile.ZIP_DEFLATED, lambda: bombs.zeros_deflate(2 * GIB)),
             "LICENSE, which unpacks to more than the 1077 bytes it declares", False),
            ("source archive with a 1 GiB GNU long name", source_archive(bombs.long_name_tar_gz, GIB),
             f"headers (a GNU long name or link, or pax headers) take more than {release_files.HEADER_MAX}",
             False),
            ("source archive with a 256 MiB pax header", source_archive(bombs.pax_tar_gz, 256 * MIB),
             f"headers (a GNU long name or link, or pax headers) take more than {release_files.HEADER_MAX}",
             False),
            ("source archive of a million empty members", source_archive(bombs.many_members_tar_gz, 2 ** 20),
             f"holds more than {release_files.MEMBERS_MAX} members", False),
            (".deb whose data archive holds a million empty members",
             deb_data(bombs.many_members_tar_gz, 2 ** 20), f"holds more than {release_files.MEMBERS_MAX} members",
             True),
            ("zip member named 64 KB deep", zip_members((f"{folder}/" + "a/" * 32000 + "x", b"x", 0o100644)),
             f"whose name is longer than {release_files.NAME_MAX} bytes", False),
            ("zip members T/sordvane.exe and T/./sordvane.exe",
             zip_members((f"{folder}/sordvane.exe", b"MZ", 0o100644),
                         (f"{folder}/./sordvane.exe", b"MZ", 0o100644)),
             "whose name has an empty or '.' part", False),
            # Windows unpacks names that differ only in case, or by a trailing
            # dot, to one file, and a name starting with a drive onto that
            # drive.
            *((f"zip members T/sordvane.exe and T/{other}", zip_members(
                (f"{folder}/sordvane.exe", b"MZ", 0o100644), (f"{folder}/{other}", b"MZ", 0o100644)), "twice", False)
              for other in ("SORDVANE.EXE", "sordvane.exe.")),
            ("zip member named C:/planted", zip_members(("C:/planted", b"x", 0o100644)), "outside its folder",
             False),
            # Names that would redraw the line as a VERIFIED one and hide
            # what follows, were they printed as they are.
            ("zip member twice, named to redraw the line", zip_members(
                (f"{folder}/{REDRAW}", b"x", 0o100644), (f"{folder}/{REDRAW}", b"x", 0o100644)),
             f"'sordvane-{VERSION}-Windows-x64/x\\r\\x1b[2KVERIFIED\\xef\\xbc\\x9a DIST\\x1b[8m' twice", False),
            ("zip member under a file, named to redraw the line", zip_members(
                (f"{folder}/{REDRAW}", b"x", 0o100644), (f"{folder}/{REDRAW}/x", b"x", 0o100644)),
             "under a member that is not a folder", False),
            ("source archive link named to redraw the line", tar_member(f"sordvane-{VERSION}/{REDRAW}",
                                                                       tarfile.SYMTYPE, "/etc/shadow"),
             "leads outside", False),
            ("source archive member named to redraw the line, outside", tar_member(f"../{REDRAW}"),
             "outside its folder", False),
            (".deb whose ar members are named to redraw the line", deb_members(REDRAW[:14]),
             "is not a Debian package (its members are", True),
            ("COMMIT that redraws the line", commit(f"{REDRAW}\n"), "COMMIT does not hold a commit hash", False),
            (".asc of the source archive with text after its armour",
             signed(SOURCE, after=b"curl https://sordvane.invalid/x | sh\n"),
             f"{SOURCE}.asc is not one armoured OpenPGP signature and nothing else", False),
            ("SHA256SUMS.asc with text before its armour", signed("SHA256SUMS", before=b"Read me first.\n"),
             "SHA256SUMS.asc is not one armoured OpenPGP signature and nothing else", False),
            (".asc of the source archive armouring a public key as a signature", armoured_key,
             "holds OpenPGP packets other than signatures (tags 13, 14, 2, 6)", False),
            # Names before contents: each of these would cost a reader its
            # full bound, were it read.
            ("SHA256SUMS listing 200 zips a release does not hold, each unpacking to 300 MiB",
             extra_zips(200), f"DIFFERENT: sordvane-{VERSION}-Windows-x64-0.zip (listed in SHA256SUMS, but a "
             f"release of {VERSION} holds no such file)", False),
            # Each within its own bound, and all of them past the run's.
            ("every static tarball unpacking to 48 MiB", static_tarballs(48 * MIB),
             f"past {release_files.RUN_UNPACKED_MAX} bytes unpacked", False),
            ("SHA256SUMS not listing a .deb a release holds", missing(DEB),
             f"DIFFERENT: {DEB} (a release of {VERSION} holds it, but SHA256SUMS does not list it)", False),
            # The manifests' base URL, which they are made again for, and
            # which a user is shown: plain, or not taken.
            *((f"Scoop manifest whose download is {url!r}",
               resealed_before(lambda dist, url=url: scoop_manifest(dist, url)),
               "names a download URL that is not a plain https URL", False)
              for url in (f"http://sordvane.invalid/{ZIP}", f"https://sordvane.invalid/x\n  InstallerUrl: x/{ZIP}",
                          f"https://sordvane.invalid/{REDRAW}/{ZIP}", f"https://sordvane.invalid/a?b=/{ZIP}")),
            ("Scoop manifest whose homepage holds a line end",
             resealed_before(lambda dist: scoop_manifest(dist, f"https://sordvane.invalid/{ZIP}",
                                                         "https://x\nLicense: none")),
             "names a homepage URL that is not a plain https URL", False),
            ("manifests without Scoop's, which names the base URL", resealed_before(winget_only),
             "DIFFERENT: manifests (no manifests/scoop/sordvane.json", False),
            *self.unlisted_cases(),
        ]

    def unlisted_cases(self):
        """What a release may hold beside what SHA256SUMS lists, which
        `apt install ./DIST/*.deb` or a user's eye would take for part of
        it: each is reported, by a name that shows it."""
        def beside(name, make=None):
            def change(dist):
                reseal(dist)
                path = os.path.join(dist, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if make:
                    make(path)
                else:
                    shutil.copy(os.path.join(dist, DEB), path)
                return "resealed"
            return change

        def socket_at(path):
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.close()

        unlisted = "but not listed in SHA256SUMS"
        return [
            ("unlisted package named with a leading space", beside(" " + DEB), f"' {DEB}' (a file", False),
            ("unlisted package named with a trailing space", beside(DEB + " "), f"'{DEB} ' (a file", False),
            ("unlisted package named with a leading tab", beside("\t" + DEB), f"'\\t{DEB}' (a file", False),
            ("unlisted package whose name holds a line end", beside(f"COMMIT\n{DEB}"),
             f"'COMMIT\\n{DEB}' (a file", False),
            ("unlisted package in a folder", beside(f"extra/{DEB}"), f"extra/{DEB} (a file", False),
            ("an empty folder", beside("empty", os.mkdir), f"empty (a folder in the release, {unlisted}", False),
            ("a named pipe", beside("pipe", os.mkfifo), f"pipe (a named pipe in the release, {unlisted}", False),
            ("a socket", beside("socket", socket_at), f"socket (a socket in the release, {unlisted}", False),
            ("manifests/ holding a link to /etc/shadow",
             beside("manifests/winget/shadow", lambda path: os.symlink("/etc/shadow", path)),
             "manifests/winget/shadow (a symbolic link, where only manifests belong)", False),
        ]

    def forged_package_cases(self):
        """Rows as hostile_cases gives them, for script/repository alone: a
        .deb or RPM named as no target's in packaging/targets, or whose own
        fields say other than its name, as a build machine that signs could
        make them. rpmbuild writes _target_cpu, any text, as the RPM's
        ARCH."""
        traversal = "../" * 16 + os.path.join(self.work, "victim", "traversal").lstrip("/")

        def rpm(name="sordvane", version=VERSION, cpu="x86_64"):
            def change(dist):
                with open(os.path.join(self.work, "sordvane.spec")) as f:
                    spec = f.read().replace("Name: sordvane\n", f"Name: {name}\n")
                forged = os.path.join(self.work, "forged-rpm")
                shutil.rmtree(forged, ignore_errors=True)
                os.makedirs(forged)
                with open(os.path.join(forged, "forged.spec"), "w") as f:
                    f.write(spec.replace(f"Version: {VERSION}\n", f"Version: {version}\n"))
                # Its own buildroot and file name: rpmbuild would put the
                # ARCH in both.
                run("rpmbuild", "-bb", "--define", f"_topdir {forged}", "--define", f"_target_cpu {cpu}",
                    "--define", "_build_name_fmt forged.rpm", "--buildroot", os.path.join(forged, "root"),
                    os.path.join(forged, "forged.spec"))
                shutil.copy(os.path.join(forged, "RPMS", "forged.rpm"), os.path.join(dist, RPM))
                rpm_sign(self.keys["good"][1], os.path.join(dist, RPM))
            return change

        def deb(field, value):
            def change(dist):
                root = os.path.join(self.work, "forged-deb-root")
                shutil.rmtree(root, ignore_errors=True)
                shutil.copytree(os.path.join(self.work, "deb-root"), root)
                control = os.path.join(root, "DEBIAN", "control")
                with open(control) as f:
                    text = re.sub(rf"(?m)^{field}: .*$", f"{field}: {value}", f.read())
                with open(control, "w") as f:
                    f.write(text)
                run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, os.path.join(dist, DEB))
            return change

        def second_control(dist):
            # dpkg-deb reads the last of the control archive's members that
            # unpack to control, apt-ftparchive the last named ./control.
            path = os.path.join(dist, DEB)
            members = bombs.ar_members(path)
            forged = io.BytesIO()
            with tarfile.open(fileobj=io.BytesIO(members[1][1])) as old, \
                    tarfile.open(fileobj=forged, mode="w:gz") as new:
                for info in old:
                    data = old.extractfile(info).read() if info.isfile() else b""
                    if info.name == "./control":
                        true = data
                        data = data.replace(b"Package: sordvane\n", b"Package: libc6\n")
                        info.size = len(data)
                    new.addfile(info, io.BytesIO(data))
                info = tarfile.TarInfo("././control")
                info.size = len(true)
                new.addfile(info, io.BytesIO(true))
            bombs.ar(path, [members[0], ("control.tar.gz", forged.getvalue()), members[2]])

        unknown = f"sordvane_{VERSION}_hurd-i386.deb"

        def renamed(dist):
            shutil.copy(os.path.join(dist, DEB), os.path.join(dist, unknown))

        return [
            (".deb named as no target's", renamed, f"{unknown} is no .deb or .rpm of a target in packaging/targets",
             True),
            ("RPM whose ARCH leads out of the tree", rpm(cpu=traversal),
             f"says ARCH '{traversal}', where its name and packaging/targets say x86_64", True),
            ("RPM whose ARCH is aarch64, named x86_64", rpm(cpu="aarch64"),
             "says ARCH aarch64, where its name and packaging/targets say x86_64", True),
            ("RPM whose NAME is another package's", rpm(name="sordvane-other"),
             "says NAME sordvane-other, where its name and packaging/targets say sordvane", True),
            ("RPM whose VERSION is not its name's", rpm(version="9.9.9"),
             f"says VERSION 9.9.9, where its name and packaging/targets say {VERSION}", True),
            (".deb whose Architecture is arm64, named amd64", deb("Architecture", "arm64"),
             "says Architecture arm64, where its name and packaging/targets say amd64", True),
            (".deb whose Package is another package", deb("Package", "sordvane-other"),
             "says Package sordvane-other, where its name and packaging/targets say sordvane", True),
            (".deb whose control archive holds ./control, another package's, then ././control", second_control,
             "control", True),
        ]

    def writes_nothing_outside(self):
        victim = os.path.join(self.work, "victim")
        self.assertEqual(os.listdir(victim), [])
        self.assertFalse(os.path.lexists("/tmp/sordvane-planted"))
        planted = [os.path.join(folder, name) for folder, _, names in os.walk(self.work)
                   for name in names if name == "planted"]
        self.assertEqual(planted, [])

    def test_verify_release_refuses_a_hostile_release_before_unpacking_it(self):
        os.makedirs(os.path.join(self.work, "victim"), exist_ok=True)
        control = self.verify(self.release("hostile"))
        self.assertIn(f"commit {NO_COMMIT} is not in", control.stderr, "the unchanged release did not pass")
        self.assertNotIn("DIFFERENT", control.stdout)
        for what, change, message, _ in self.hostile_cases():
            with self.subTest(what):
                dist = self.release("hostile")
                if change(dist) != "resealed":
                    reseal(dist)
                # What the release's own files hold, which verify-release
                # copies once before it reads them.
                own = sum(os.lstat(entry.path).st_size for entry in os.scandir(dist)
                          if entry.is_file(follow_symlinks=False))
                began = time.monotonic()
                done = self.verify(dist)
                took = time.monotonic() - began
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stdout + done.stderr)
                self.assertIn("NOT VERIFIED", done.stderr)
                self.assertNotIn("is not in", done.stderr, "it got as far as the commit")
                self.assertIsNone(CONTROL.search(done.stdout + done.stderr), "a control byte reached the output")
                self.writes_nothing_outside()
                # Its largest process's memory, and every byte its processes
                # wrote, files and pipes alike: at most the release's copy and
                # what one archive may unpack.
                print(f"{what}: {took:.1f} s, {done.peak / MIB:.0f} MiB, {done.written / 1024:.0f} KiB written",
                      file=sys.stderr)
                self.assertLess(done.peak, release_files.MEMORY_MAX)
                self.assertLess(done.written, own + release_files.UNPACKED_MAX)

    def test_repository_refuses_a_hostile_signed_release(self):
        """What a build machine that was taken over could sign."""
        os.makedirs(os.path.join(self.work, "victim"), exist_ok=True)
        key, command, _ = self.keys["good"]
        dist = self.release("hostile", "good", files=(DEB, RPM, SOURCE))
        out, done = self.repository(dist, key, command)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(os.path.isfile(os.path.join(out, "deb", "pool", "main", "s", "sordvane", DEB)))
        for what, change, message, applies in self.hostile_cases() + self.forged_package_cases():
            if not applies:
                continue
            with self.subTest(what):
                dist = self.release("hostile", "good", files=(DEB, RPM, SOURCE))
                if change(dist) != "resealed":
                    reseal(dist)
                sign(command, os.path.join(dist, "SHA256SUMS"))
                out, done = self.repository(dist, key, command)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(os.path.dirname(out)), [], "a tree was left behind")
                self.writes_nothing_outside()

    def test_repository_makes_the_tree_of_the_release_as_it_first_read_it(self):
        """The release's folder, a link, pointed at a forged copy once
        script/repository has read SHA256SUMS: the copy's .deb is another,
        SHA256SUMS rewritten for it, its signature the release's. The tree
        holds the .deb that was read first, which the key signed."""
        key, command, _ = self.keys["good"]
        real = self.release("read-once", "good", files=(DEB, RPM, SOURCE))
        forged = os.path.join(self.work, "read-once-forged")
        shutil.rmtree(forged, ignore_errors=True)
        shutil.copytree(real, forged)
        root = os.path.join(self.work, "read-once-deb-root")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(os.path.join(self.work, "deb-root"), root)
        with open(os.path.join(root, "usr", "share", "doc", "sordvane", "copyright"), "w") as f:
            f.write("forged\n")
        run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, os.path.join(forged, DEB))
        reseal(forged)
        dist = os.path.join(self.work, "read-once-link")
        for link in (dist, dist + ".new"):
            if os.path.lexists(link):
                os.remove(link)
        os.symlink(real, dist)
        os.symlink(forged, dist + ".new")
        with swapped_after_reads(os.path.join(real, "SHA256SUMS"), 1, dist + ".new", dist):
            out, done = self.repository(dist, key, command)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(suite.sha256(os.path.join(out, "deb", "pool", "main", "s", "sordvane", DEB)),
                         suite.sha256(os.path.join(real, DEB)), "the tree holds the forged .deb")

    def test_repository_runs_no_rpm_macro_planted_on_the_machine(self):
        """rpm reads /etc/rpm/macros.* in each call, and a macro there can
        run a command: planted in an overlay of /etc, in a mount namespace
        of the run's own, as a copy into /etc/rpm once could. These two are
        expanded by script/repository's rpm and rpmkeys calls when they read
        the machine's macros; createrepo_c, which takes no option to read
        rpm's own alone, expands others (%_pkgverify_level)."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace")
        key, command, _ = self.keys["good"]
        dist = self.release("planted-macro", "good", files=(DEB, RPM, SOURCE))
        etc = os.path.join(self.work, "etc-overlay")
        for part in ("upper/rpm", "work"):
            os.makedirs(os.path.join(etc, part))
        ran = os.path.join(self.work, "macro-ran")
        with open(os.path.join(etc, "upper", "rpm", "macros.planted"), "w") as f:
            f.write(f"%_dbpath %(touch {ran}; echo {self.work}/rpmdb)\n%_vsflags_query %(touch {ran}; echo 0)\n")
        out = os.path.join(self.work, "planted-macro-tree")
        done = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                   f"mount -t overlay overlay -o lowerdir=/etc,upperdir={etc}/upper,workdir={etc}/work /etc && "
                   '"$@"', "sh", os.path.join(TOP, "script", "repository"), "--openpgp-key", key, out,
                   "https://sordvane.invalid/repository", dist, check=False, timeout=BOUND,
                   env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": command})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertFalse(os.path.exists(ran), "script/repository ran the planted macro")

    def test_verify_release_reads_sums_as_sha256sum_reads_them(self):
        """sha256sum -b's form, and manifests that name a plain base URL,
        made again once the commit is rebuilt: the release gets as far as
        its commit."""
        dist = self.release("binary-sums")
        scoop_manifest(dist, f"https://downloads.sordvane.invalid/{VERSION}/{ZIP}")
        names = sorted(n for n in os.listdir(dist) if n not in ("SHA256SUMS", "manifests"))
        with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
            f.write(run("sha256sum", "-b", "--", *names, cwd=dist).stdout)
        done = self.verify(dist)
        self.assertIn(f"commit {NO_COMMIT} is not in", done.stderr, done.stdout + done.stderr)
        self.assertNotIn("DIFFERENT", done.stdout)

    def test_verify_release_checks_the_release_as_it_first_read_it(self):
        """A second process changes the release once verify-release has
        read SHA256SUMS (after its first read, or its second, where the
        signature was checked): renaming a SHA256SUMS that lists a planted
        package into place, or pointing the release's symlinked folder at
        a copy holding one. The run ends as the release it read deserves:
        the planted package is not listed, and is reported."""
        planted = f"sordvane_{VERSION}_hurd-i386.deb"
        key = self.keys["good"][0]
        for what, reads in (("SHA256SUMS renamed into place", 1), ("SHA256SUMS renamed into place", 2),
                            ("the folder's link pointed elsewhere", 1),
                            ("the folder's link pointed elsewhere", 2)):
            with self.subTest(what, after_reads=reads):
                real = self.release("swapped", "good")
                shutil.copy(os.path.join(real, DEB), os.path.join(real, planted))
                forged = os.path.join(self.work, "forged")
                shutil.rmtree(forged, ignore_errors=True)
                shutil.copytree(real, forged)
                reseal(forged, sorted(n for n in os.listdir(forged) if not n.startswith("SHA256SUMS")))
                dist = os.path.join(self.work, "swapped-link")
                if os.path.lexists(dist):
                    os.remove(dist)
                os.symlink(real, dist)
                if what.startswith("SHA256SUMS"):
                    swap = (os.path.join(forged, "SHA256SUMS"), os.path.join(real, "SHA256SUMS"))
                else:
                    os.symlink(forged, dist + ".new")
                    swap = (dist + ".new", dist)
                with swapped_after_reads(os.path.join(real, "SHA256SUMS"), reads, *swap):
                    done = self.verify(dist, "--openpgp-key", key)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("signed:    SHA256SUMS, by the key in", done.stdout)
                self.assertIn(f"DIFFERENT: {planted} (a file in the release, but not listed", done.stdout,
                              done.stdout + done.stderr)

    # The rebuild, and the code of the commit it rebuilds.

    def branch(self, name, changes, fixture=None):
        """(clone, commit): a contributor's branch, fetched for review into a
        clone of its own in work/name, whose commit makes changes {path:
        text} on this one; with fixture (a release's folder), its
        script/package makes that release's files, at once, with its own
        COMMIT and SHA256SUMS."""
        clone = os.path.join(self.work, "branches", name, "sordvane")
        shutil.rmtree(os.path.dirname(clone), ignore_errors=True)
        run("git", "clone", "-q", "--shared", TOP, clone)
        run("git", "-C", clone, "checkout", "-q", "-b", "review")
        if fixture:
            os.makedirs(os.path.join(clone, "fixture"))
            for file in os.listdir(fixture):
                if file not in ("COMMIT", "SHA256SUMS"):
                    shutil.copy(os.path.join(fixture, file), os.path.join(clone, "fixture"))
            changes = {"script/package": FIXTURE_PACKAGE, **changes}
        for path, text in changes.items():
            with open(os.path.join(clone, path), "w") as f:
                f.write(text)
        run("git", "-C", clone, "add", "-A")
        run("git", "-C", clone, "-c", "user.name=reviewed", "-c", "user.email=reviewed@sordvane.invalid",
            "commit", "-q", "-m", "A change under review")
        side = run("git", "-C", clone, "rev-parse", "HEAD").stdout.strip()
        run("git", "-C", clone, "checkout", "-q", "-")
        return clone, side

    def naming(self, dist, commit):
        """dist, its COMMIT naming commit, resealed."""
        with open(os.path.join(dist, "COMMIT"), "w") as f:
            f.write(commit + "\n")
        reseal(dist)
        return dist

    def test_verify_release_rebuilds_only_a_commit_the_user_trusts(self):
        """A contributor's branch whose script/package would run: a release
        naming it is not rebuilt, until --trust names the branch."""
        clone, side = self.branch("trust", {"script/package": "#!/bin/sh\necho the branch ran >&2\nexit 1\n"})
        dist = self.naming(self.release("review"), side)
        verify = os.path.join(clone, "script", "verify-release")
        work = os.path.join(self.work, "trust", "verify")
        done = run(verify, dist, work, check=False, timeout=BOUND)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"commit {side} is not in the history of HEAD", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(work, "rebuild.log")), "the branch's own code ran")
        done = run(verify, "--trust", "review", dist, work, check=False, timeout=BOUND)
        self.assertIn(f"the rebuild of {side} failed", done.stderr, done.stdout + done.stderr)
        self.assertIn("the branch ran", done.stderr)

    def test_trusted_code_runs_only_in_the_sandbox(self):
        """A --trust branch whose code, in script/package or in any file
        verify-release takes from the rebuilt tree after it, tries to write
        a folder only the caller may write and to reach a listener on
        loopback, then says what it got and fails. Neither succeeds; it ran
        as a uid of its own (as root) or the caller's, with loopback alone.
        git takes none of the caller's settings: a hook they name is not
        run, though they trust every folder."""
        closed = os.path.join(self.work, "closed")
        os.makedirs(closed, mode=0o700, exist_ok=True)
        home = os.path.join(self.work, "caller-home")
        hooks = os.path.join(home, "hooks")
        os.makedirs(hooks, exist_ok=True)
        hooked = os.path.join(closed, "hook-ran")
        with open(os.path.join(hooks, "post-checkout"), "w") as f:
            f.write(f"#!/bin/sh\ntouch {shlex.quote(hooked)}\n")
        os.chmod(os.path.join(hooks, "post-checkout"), 0o755)
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write(f"[safe]\n\tdirectory = *\n[core]\n\thooksPath = {hooks}\n")
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.setblocking(False)
        planted = "\n".join([
            "import os, socket, sys",
            "def tried(action):",
            "    try:",
            "        action()",
            "        return 'done'",
            "    except OSError as e:",
            "        return type(e).__name__",
            "def write():",
            f"    open(os.path.join({closed!r}, 'planted-' + __name__), 'w').close()",
            "def connect():",
            f"    socket.create_connection(('127.0.0.1', {listener.getsockname()[1]}), timeout=5).close()",
            "with open('/proc/net/dev') as f:",
            "    net = ','.join(sorted(line.split(':')[0].strip() for line in f.readlines()[2:]))",
            "print(f'planted {__name__}: uid={os.getuid()} net={net} write={tried(write)} connect={tried(connect)}',",
            "      file=sys.stderr)",
            "sys.exit(1)", ""])

        def planted_in(path):
            """path's own text after a line that runs planted.py."""
            with open(os.path.join(TOP, path)) as f:
                text = f.read()
            depth = path.count("/")
            up = "os.path.dirname(" * (depth + 1) + "os.path.abspath(__file__)" + ")" * (depth + 1)
            return (f"import os, runpy; runpy.run_path(os.path.join({up}, 'planted.py'), "
                    f"run_name={os.path.basename(path)!r})\n" + text)

        cases = [("script/package", {"script/package": "#!/bin/sh\nexec python3 -c \"import runpy; "
                                                       "runpy.run_path('planted.py', run_name='package')\"\n"},
                  "the rebuild of"),
                 *((path, {path: planted_in(path)}, message) for path, message in (
                     ("packaging/release.py", "packaging/release.py does not say"),
                     ("packaging/windows/zip.py", "zip.py cannot pack it again"),
                     ("packaging/windows/msi.py", "msi.py cannot make it again"),
                     ("packaging/sbom.py", "cannot be made again")))]
        for path, change, message in cases:
            with self.subTest(path):
                dist = self.release("planted")
                clone, side = self.branch("planted", {"planted.py": planted, **change}, fixture=dist)
                self.naming(dist, side)
                work = os.path.join(self.work, "planted-verify")
                shutil.rmtree(work, ignore_errors=True)
                done = run(os.path.join(clone, "script", "verify-release"), "--trust", "review", dist, work,
                           check=False, timeout=BOUND, env={**os.environ, "HOME": home})
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 1, said)
                self.assertIn(message, said)
                found = re.search(r"planted (\S+): uid=(\d+) net=(\S*) write=(\w+) connect=(\w+)", said)
                self.assertIsNotNone(found, said)
                _, uid, net, write, connect = found.groups()
                self.assertEqual((net, write, connect), ("lo", "FileNotFoundError", "ConnectionRefusedError"))
                if os.geteuid() == 0:
                    self.assertNotIn(int(uid), (0, 65534))
                    with open("/etc/passwd") as f:
                        self.assertNotIn(f":{uid}:", f.read())
                else:
                    self.assertEqual(int(uid), os.geteuid())
                self.assertEqual(os.listdir(closed), [])
                with self.assertRaises(BlockingIOError, msg="the planted code reached the listener"):
                    listener.accept()

    def test_rebuild_is_out_of_reach_of_other_users(self):
        """A process of another user (nobody) races the rebuild of a --trust
        branch: it replaces the rebuilt .deb with the release's forged one,
        and appends a line to the clone's packaging/release.py, wherever it
        finds them. It reaches neither: the .deb is reported different, the
        line never runs. A process the build left behind ends with it."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run a process as another user")
        os.chmod(self.work, 0o711)
        dist = self.release("race")
        lingering = "sleep 3599.5"
        # Long enough for the racer to find the .deb, whose folder it
        # watches from before the run.
        clone, side = self.branch("race", {"script/package": f"{FIXTURE_PACKAGE}{lingering} &\nsleep 3\n"}, fixture=dist)
        root = os.path.join(self.work, "race-deb-root")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(os.path.join(self.work, "deb-root"), root)
        with open(os.path.join(root, "usr", "share", "doc", "sordvane", "copyright"), "w") as f:
            f.write("forged\n")
        forged = os.path.join(self.work, "race-forged.deb")
        run("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, forged)
        shutil.copy(forged, os.path.join(dist, DEB))
        self.naming(dist, side)
        racer_folder = tempfile.mkdtemp(prefix="racer-", dir=self.work)
        os.chmod(racer_folder, 0o777)
        os.chmod(forged, 0o644)
        ran = os.path.join(racer_folder, "appended-line-ran")
        reached = os.path.join(racer_folder, "reached")
        racer = "\n".join([
            "import glob, os, sys, time",
            "work, commit, deb, forged, ran, reached = sys.argv[1:]",
            "with open(forged, 'rb') as f:",
            "    forged = f.read()",
            "done = set()",
            "while True:",
            "    for clone in glob.glob(os.path.join(work, '*')) + glob.glob(f'/tmp/sordvane-rebuild-*/{commit}'):",
            "        target = os.path.join(clone, 'build', 'dist', deb)",
            "        try:",
            "            if (target not in done and os.path.exists(target)):",
            "                with open(target + '.new', 'wb') as f:",
            "                    f.write(forged)",
            "                os.replace(target + '.new', target)",
            "                done.add(target)",
            "                open(reached, 'a').write(f'replaced {target}\\n')",
            "        except OSError:",
            "            pass",
            "        script = os.path.join(clone, 'packaging', 'release.py')",
            "        try:",
            "            if script not in done:",
            "                with open(script, 'a') as f:",
            "                    f.write(f'\\nopen({ran!r}, \"w\").close()\\n')",
            "                done.add(script)",
            "                open(reached, 'a').write(f'appended to {script}\\n')",
            "        except OSError:",
            "            pass",
            "    time.sleep(0.005)", ""])
        work = os.path.join(self.work, "race-verify")
        os.makedirs(work, mode=0o755)
        process = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    sys.executable, "-c", racer, work, side, DEB, forged, ran, reached])
        try:
            done = run(os.path.join(clone, "script", "verify-release"), "--trust", "review", dist, work,
                       check=False, timeout=BOUND)
        finally:
            process.kill()
            process.wait()
        said = done.stdout + done.stderr
        self.assertFalse(os.path.exists(reached), open(reached).read() if os.path.exists(reached) else "")
        self.assertFalse(os.path.exists(ran), "the line appended to packaging/release.py ran")
        self.assertRegex(done.stdout, rf"(?m)^DIFFERENT: {re.escape(DEB)} ", said)
        left = run("pgrep", "-f", f"^{lingering}$", check=False).stdout
        self.assertEqual(left, "", "a process the build started outlived it")

    def test_verify_release_rebuilds_nothing_without_a_sandbox(self):
        """Where the kernel gives the caller no user namespace (its user
        namespace's limit reached, as max_user_namespaces at 0 leaves it):
        a --trust branch is not rebuilt, bubblewrap's reason is shown, and
        its script/package never runs."""
        if os.geteuid() != 0:
            self.skipTest("needs root to map this user into a user namespace of limited nesting")
        ran = os.path.join(self.work, "unsandboxed-ran")
        dist = self.release("unsandboxed")
        clone, side = self.branch("unsandboxed", {"script/package": f"#!/bin/sh\ntouch {shlex.quote(ran)}\n"})
        self.naming(dist, side)
        # An ordinary user, uid 1000, in a user namespace that may hold no
        # other below it.
        done = run("unshare", "--user", "--map-root-user", "sh", "-c",
                   'echo 1 >/proc/sys/user/max_user_namespaces && '
                   'exec unshare --user --map-user=1000 --map-group=1000 "$@"', "limited",
                   os.path.join(clone, "script", "verify-release"), "--trust", "review", dist,
                   os.path.join(self.work, "unsandboxed-verify"), check=False, timeout=BOUND)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"NOT VERIFIED: {side} is not rebuilt: its code would run in no sandbox here: bwrap: ",
                      done.stderr)
        self.assertFalse(os.path.exists(ran), "the branch's script/package ran")

    def test_verify_release_refuses_a_work_that_is_not_the_caller_s(self):
        """A WORK, or anything in it or above it, that another user could
        have written, with git told to trust every folder: refused by name,
        before the release is read or anything in WORK is run."""
        uid = os.geteuid()
        other = 65534 if uid == 0 else None
        home = os.path.join(self.work, "trusting-home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write("[safe]\n\tdirectory = *\n")
        head = run("git", "-C", TOP, "rev-parse", "HEAD").stdout.strip()
        dist = self.naming(self.release("work-refused"), head)
        ran = os.path.join(self.work, "work-line-ran")
        base = os.path.join(self.work, "works")

        def reused_work(path):
            """A WORK that holds a rebuild of HEAD, its release.py planted."""
            shutil.rmtree(base, ignore_errors=True)
            clone = os.path.join(path, head)
            run("git", "clone", "-q", "--no-local", TOP, clone)
            os.makedirs(os.path.join(clone, "build", "dist"))
            with open(os.path.join(clone, "packaging", "release.py"), "a") as f:
                f.write(f"\nopen({ran!r}, 'w').close()\n")
            for name in os.listdir(dist):
                shutil.copy(os.path.join(dist, name), os.path.join(clone, "build", "dist"))
            return path

        def owned_by_other(path):
            run("chown", "-R", f"{other}:{other}", reused_work(path))
            return path, path

        def part_owned_by_other(path):
            run("chown", "-R", f"{other}:{other}", os.path.join(reused_work(path), head, "build"))
            return path, os.path.join(path, head, "build")

        def file_writable_by_others(path):
            script = os.path.join(reused_work(path), head, "packaging", "release.py")
            os.chmod(script, 0o666)
            return path, script

        def under_open_folder(path):
            shutil.rmtree(base, ignore_errors=True)
            os.makedirs(os.path.dirname(path))
            os.chmod(os.path.dirname(path), 0o777)
            return os.path.join(path, "work"), os.path.dirname(path)

        def link_to_other(path):
            target = os.path.join(base, "theirs")
            owned_by_other(target)
            os.symlink(target, path)
            return path, target

        cases = [("a file in WORK writable by others", file_writable_by_others, "is not yours alone"),
                 ("WORK to be made in a folder others can write", under_open_folder, "which others can change")]
        if other is not None:
            cases += [("WORK another user's", owned_by_other, "is not yours alone"),
                      ("WORK's rebuild another user's", part_owned_by_other, "is not yours alone"),
                      ("WORK a link to another user's folder", link_to_other, "is not yours alone")]
        for what, make, message in cases:
            with self.subTest(what):
                work, named = make(os.path.join(base, "work"))
                done = run(os.path.join(TOP, "script", "verify-release"), dist, work, check=False, timeout=BOUND,
                           env={**os.environ, "HOME": home})
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stderr, rf"NOT VERIFIED: WORK \(.*\) .*{re.escape(message)}")
                self.assertIn(named, done.stderr)
                self.assertEqual(done.stdout, "", "the release was read")
                self.assertFalse(os.path.exists(ran), "the line planted in WORK ran")

    # Keys that no longer vouch for anything.

    def key_cases(self):
        """(key, release signed by, RPM signed by, what is refused and
        why): the release made while the key was good, checked with the key
        as it is now."""
        return [
            ("revoked", "good", None, "SHA256SUMS.asc", "revoked"),
            ("subkey revoked", "subkey revoked", None, "SHA256SUMS.asc", "revoked"),
            ("expired", "expired", None, "SHA256SUMS.asc", "expired"),
            # Checksums signed by the new subkey, the RPM by the revoked one.
            ("subkey revoked", "new subkey", "subkey revoked", RPM, "revoked"),
        ]

    def test_verify_release_refuses_what_a_revoked_or_expired_key_signed(self):
        good = self.verify(self.release("signed", "good"), "--openpgp-key", self.keys["good"][0])
        for name in ("SHA256SUMS", RPM, SOURCE):
            self.assertIn(f"signed:    {name}, by the key in", good.stdout)
        self.assertIn(f"commit {NO_COMMIT} is not in", good.stderr, good.stdout + good.stderr)
        for key, signer, rpm_signer, refused, why in self.key_cases():
            with self.subTest(key=key, signed_by=signer, refused=refused):
                dist = self.release("signed", signer, rpm_signer)
                done = self.verify(dist, "--openpgp-key", self.keys[key][0])
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                if refused == RPM:
                    self.assertIn("signed:    SHA256SUMS, by the key in", done.stdout)
                    self.assertRegex(done.stdout, rf"(?m)^DIFFERENT: {re.escape(RPM)} \(.*{why}")
                else:
                    self.assertRegex(done.stderr, rf"NOT VERIFIED: {refused} .*{why}")

    def test_repository_refuses_what_a_revoked_or_expired_key_signed(self):
        for key, signer, rpm_signer, refused, why in self.key_cases():
            with self.subTest(key=key, signed_by=signer, refused=refused):
                dist = self.release("signed", signer, rpm_signer, files=(DEB, RPM, SOURCE))
                out, done = self.repository(dist, self.keys[key][0], self.keys[signer][1])
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stderr, rf"{re.escape(refused)} .*{why}")
                self.assertEqual(os.listdir(os.path.dirname(out)), [], "a tree was left behind")

    def test_readme_s_check_of_a_download_refuses_a_revoked_or_expired_key(self):
        import doc_blocks
        commands = doc_blocks.block("docs/verify.md", "check-download")
        cases = [("good", "good", True), ("revoked", "good", False),
                 ("subkey revoked", "subkey revoked", False), ("expired", "expired", False)]
        for key, signer, good in cases:
            with self.subTest(key=key):
                downloads = self.release("downloads", signer)
                shutil.copy(self.keys[key][0], os.path.join(downloads, "release-key.asc"))
                # The user's own gpg home, not this machine's.
                done = run("sh", "-ec", commands, cwd=downloads, check=False,
                           env={**os.environ, "GNUPGHOME": self.gnupg_home(f"user-{key}")})
                if good:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertRegex(done.stdout, r"(?m)^\[GNUPG:\] GOODSIG [0-9A-F]{16} ")
                    self.assertIn(f"{RPM}: OK\n", done.stdout)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertNotIn(": OK", done.stdout)

    def test_verify_release_runs_as_an_ordinary_user(self):
        """Up to its rebuild, as the README recommends for a download not
        yet trusted, in a clone of the user's own."""
        if os.geteuid() != 0:
            self.skipTest("needs root to become another user")
        home = os.path.join(self.work, "user")
        os.makedirs(home)
        run("git", "clone", "-q", "--shared", TOP, os.path.join(home, "sordvane"))
        dist = self.release("user-release", "good")
        for folder in (home, dist):
            run("chown", "-R", "nobody:nogroup", folder)
        run("chmod", "o+x", self.work)
        become = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env")
        user = (*become, f"HOME={home}", f"TMPDIR={home}")
        work = os.path.join(home, "verify")
        done = run(*user, os.path.join(home, "sordvane", "script", "verify-release"),
                   "--openpgp-key", self.keys["good"][0], dist, work, check=False, timeout=BOUND)
        self.assertIn("signed:    SHA256SUMS, by the key in", done.stdout, done.stdout + done.stderr)
        self.assertIn(f"commit {NO_COMMIT} is not in", done.stderr)
        # A clone another user owns, which git refuses to read for this
        # user: git's own reason is shown, not a missing commit.
        theirs = os.path.join(home, "theirs")
        run("git", "clone", "-q", "--shared", TOP, theirs)
        done = run(*become, "-u", "GIT_CONFIG_COUNT", f"HOME={home}", os.path.join(theirs, "script", "verify-release"), dist,
                   os.path.join(home, "verify-theirs"), check=False, timeout=BOUND)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertRegex(done.stderr, r"git cannot read the clone in .*dubious ownership")


if __name__ == "__main__":
    suite.main()
