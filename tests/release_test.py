"""A release as users get it, made from the last commit in a clean clone:
script/package with signing commands that fail (nothing may be left) and
then with a throwaway Authenticode certificate and a throwaway OpenPGP key,
the package-manager manifests for it, the source archive built as the README
says with no git and no network, and script/verify-release on the release
and on copies tampered with the way an attacker with the project's own tools
would. The bill of materials is checked against CycloneDX's schema and the
release. The release, its keys and verify-release's rebuild are the ones
the release suites share (tests/releases.py): script/test makes them once;
run alone, the suite makes them itself.

    release_test.py [unittest options]
"""

import concurrent.futures
import gzip
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
import zlib

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import bombs  # noqa: E402
import cyclonedx  # noqa: E402
import doc_blocks  # noqa: E402
import suite  # noqa: E402
from suite import flip_a_byte, listed_sums, run, sha256  # noqa: E402
import release  # noqa: E402
import releases  # noqa: E402
import signing_fixture  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "script", "lib"))
import release_files  # noqa: E402

VERSION = release.version()
BASE_URL = releases.BASE_URL
SBOM = release.sbom()
SOURCE = release.source()
MIB = 2 ** 20


def windows_artifacts(extension):
    """{architecture: file} of packaging/targets' Windows targets."""
    return {target.split("-", 1)[1]: name for target, _, names in release.targets()
            if target.startswith("windows-") for name in names if name.endswith(extension)}


ZIP = windows_artifacts(".zip")
MSI = windows_artifacts(".msi")
RPMS = [name for name in release.artifacts() if name.endswith(".rpm")]


def pad_certificate_table(path, payload):
    """Makes the exe's one WIN_CERTIFICATE, and the certificate table in its
    header, longer by payload (a multiple of 8 bytes), placed after the
    signature: bytes that its signature does not cover."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = int.from_bytes(data[0x3C:0x40], "little")
    optional = pe + 24
    pe32_plus = data[optional:optional + 2] == b"\x0b\x02"
    # The fifth entry of the data directories, which follow the optional
    # header's 96 (PE32) or 112 (PE32+) bytes of fields.
    entry = optional + (112 if pe32_plus else 96) + 4 * 8
    offset = int.from_bytes(data[entry:entry + 4], "little")
    size = int.from_bytes(data[entry + 4:entry + 8], "little")
    length = int.from_bytes(data[offset:offset + 4], "little")
    data[offset:offset + 4] = (length + len(payload)).to_bytes(4, "little")
    data[entry + 4:entry + 8] = (size + len(payload)).to_bytes(4, "little")
    data[offset + size:offset + size] = payload
    with open(path, "wb") as f:
        f.write(data)


def folder_of(zip_name):
    return zip_name[:-len(".zip")]


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The release, its keys and verify-release's rebuild are the ones
        # the release suites share (releases.py).
        cls.releases = releases.shared()
        cls.addClassCleanup(cls.releases.close)
        cls.work = tempfile.mkdtemp(prefix="sordvane-release-")
        cls.addClassCleanup(suite.remove_tree, cls.work)
        cls.key, cls.openpgp_sign, _ = cls.releases.keys()
        cls.signer, cls.certificate = cls.releases.signer, cls.releases.certificate
        cls.dist = cls.releases.make_signed()
        cls.clone = cls.releases.head
        cls.refused = cls.releases.refused()
        cls.epoch = run("git", "-C", cls.clone, "log", "-1", "--format=%ct").stdout.strip()
        cls.other_openpgp = os.path.join(cls.work, "other-openpgp")
        cls.addClassCleanup(signing_fixture.stop_openpgp_agent, cls.other_openpgp)
        cls.other_key, cls.other_openpgp_sign = signing_fixture.make_openpgp_key(
            cls.other_openpgp, "someone else's key")
        cls.files = sorted(name for name in os.listdir(cls.dist)
                           if os.path.isfile(os.path.join(cls.dist, name)))

    def verify(self, dist, *options):
        # One rebuild serves every call.
        return run(os.path.join(TOP, "script", "verify-release"), *options, dist,
                   self.releases.make_rebuild(), check=False)

    def unsigned_release(self):
        """verify-release's own rebuild: the release as made without signers."""
        return self.releases.rebuilt()

    def copy(self, dist, name):
        changed = os.path.join(self.work, name)
        shutil.rmtree(changed, ignore_errors=True)
        shutil.copytree(dist, changed)
        return changed

    def tool(self, *argv):
        """One of the clone's own packaging tools, as an attacker would use it."""
        return run(sys.executable, os.path.join(self.clone, "packaging", argv[0]), *argv[1:],
                   env={**os.environ, "SOURCE_DATE_EPOCH": self.epoch})

    def reseal(self, dist, sbom=True, extra=()):
        """What an attacker without the keys can do after a change: make the
        bill of materials again and rewrite SHA256SUMS to match."""
        if sbom:
            with open(os.path.join(dist, "COMMIT")) as f:
                self.tool("sbom.py", dist, f.read().strip(), os.path.join(dist, SBOM))
        signed = os.path.exists(os.path.join(dist, release.source_signature()))
        sums = run("sha256sum", "--", *release.listed(signed), *extra, cwd=dist).stdout
        with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
            f.write(sums)

    def repack(self, dist, arch, change, msi=False):
        """Unpacks a Windows zip, lets change(folder) alter it, packs it again
        with zip.py and, with msi, builds the MSI from the same folder."""
        unpacked = dist + ".unpacked"
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(os.path.join(dist, ZIP[arch])) as archive:
            archive.extractall(unpacked)
        folder = os.path.join(unpacked, folder_of(ZIP[arch]))
        change(folder)
        self.tool("windows/zip.py", folder, os.path.join(dist, ZIP[arch]))
        if msi:
            self.tool("windows/msi.py", VERSION, folder, os.path.join(dist, MSI[arch]))

    def test_failed_signing_stops_the_packaging_and_leaves_nothing(self):
        for kind, message in (("Authenticode", "signing token not present"),
                              ("OpenPGP", "wrote no armoured signature")):
            with self.subTest(kind):
                status, stderr, left = self.refused[kind]
                self.assertNotEqual(status, 0)
                self.assertIn(message, stderr)
                self.assertFalse(left, "build/dist was left behind")
                # Signing comes before packing: nothing was packed in vain.
                self.assertNotIn("CPack: Create package", stderr)

    def test_release_holds_its_files_their_checksums_and_signature(self):
        self.assertEqual(self.files, sorted(["SHA256SUMS", "SHA256SUMS.asc", *release.listed(signed=True)]))
        head = run("git", "-C", self.clone, "rev-parse", "HEAD").stdout
        with open(os.path.join(self.dist, "COMMIT")) as f:
            self.assertEqual(f.read(), head)
        self.assertEqual(list(listed_sums(self.dist)), release.listed(signed=True))
        run("sha256sum", "--check", "--quiet", "SHA256SUMS", cwd=self.dist)

    def test_checksums_and_rpms_carry_the_release_key_s_signature(self):
        keyring = os.path.join(self.work, "release-key.gpg")
        with open(self.key, "rb") as key, open(keyring, "wb") as out:
            subprocess.run(["gpg", "--dearmor"], stdin=key, stdout=out, check=True)
        run("gpgv", "--keyring", keyring, "SHA256SUMS.asc", "SHA256SUMS", cwd=self.dist)
        database = os.path.join(self.work, "rpmdb")
        os.makedirs(database, exist_ok=True)
        run("rpmkeys", "--dbpath", database, "--import", self.key)
        # rpmlint as the tree's RPMs get it, less the filter that lets an
        # unsigned package pass.
        with open(os.path.join(TOP, "packaging", "linux", "rpmlint.toml")) as f:
            settings = f.read()
        self.assertIn("' no-signature',", settings)
        signed_settings = os.path.join(self.work, "rpmlint-signed.toml")
        with open(signed_settings, "w") as f:
            f.write(settings.replace("' no-signature',", ""))
        # rpmlint checks the signature against rpm's own database, which
        # ~/.rpmmacros points at the one holding the key.
        home = os.path.join(self.work, "rpmlint-home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write(f"%_dbpath {database}\n")
        for name in RPMS:
            with self.subTest(name):
                checked = run("rpmkeys", "--dbpath", database, "-K", name, cwd=self.dist).stdout
                self.assertIn("digests signatures OK", checked)
                linted = run("rpmlint", "-c", signed_settings, name, cwd=self.dist, check=False,
                             env={**os.environ, "HOME": home})
                self.assertIn("0 errors, 0 warnings", linted.stdout, linted.stdout)

    def test_the_docs_check_of_a_download_on_linux(self):
        commands = doc_blocks.block("docs/verify.md", "check-download")
        for tampered in (False, True):
            with self.subTest(tampered=tampered):
                downloads = self.copy(self.dist, "downloads")
                shutil.copy(self.key, os.path.join(downloads, "release-key.asc"))
                if tampered:
                    flip_a_byte(os.path.join(downloads, RPMS[0]))
                done = run("sh", "-ec", commands, cwd=downloads, check=False)
                if tampered:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(f"{RPMS[0]}: FAILED", done.stdout)
                    continue
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("Good signature", done.stderr)
                for name in release.listed():
                    self.assertIn(f"{name}: OK\n", done.stdout)

    def test_source_archive_holds_the_commit_s_files_dated_by_it(self):
        path = os.path.join(self.dist, SOURCE)
        with open(path, "rb") as f:
            header = f.read(10)
        # gzip keeps no file name (flag 0x08) and no time.
        self.assertEqual((header[3] & 0x08, header[4:8]), (0, b"\0\0\0\0"))
        tracked = run("git", "-C", self.clone, "ls-files").stdout.split()
        prefix = f"sordvane-{VERSION}/"
        with tarfile.open(path) as archive:
            members = [m for m in archive.getmembers() if m.isfile()]
        self.assertEqual(sorted(m.name for m in members),
                         sorted(prefix + name for name in [*tracked, "packaging/commit.cmake"]))
        self.assertEqual({m.mtime for m in members}, {int(self.epoch)})

    def test_source_archive_builds_as_the_readme_says_without_git_or_network(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        commands = doc_blocks.block("README.md", "build-from-source")
        self.assertIn("tar xzf sordvane-VERSION.tar.gz", commands)
        folder = os.path.join(self.work, "from-source")
        os.makedirs(folder)
        shutil.copy(os.path.join(self.dist, SOURCE), folder)
        # A git that is there but fails: the build must not need one.
        shims = os.path.join(self.work, "no-git")
        os.makedirs(shims)
        with open(os.path.join(shims, "git"), "w") as f:
            f.write("#!/bin/sh\necho git was called >&2\nexit 1\n")
        os.chmod(os.path.join(shims, "git"), 0o755)
        staged = os.path.join(self.work, "staged")
        # A network namespace of its own has nothing but loopback, which the
        # quick tests use.
        script = "set -ex\nip link set lo up\n" + commands.replace("VERSION", VERSION).replace("sudo ", "")
        script += "cmake --workflow --preset quick\n"
        script += "(cd build/release && cpack -G DEB -B ../cpack)\n"
        env = {**os.environ, "PATH": f"{shims}:{os.environ['PATH']}", "DESTDIR": staged}
        env.pop("SOURCE_DATE_EPOCH", None)
        if "CCACHE_BASEDIR" in env:
            # Paths hashed relative to the unpacked source, as the suites'
            # trees hash them relative to the checkout (script/steps): the
            # quick tree's compiles find theirs.
            env["CCACHE_BASEDIR"] = os.path.join(folder, f"sordvane-{VERSION}")
        run("unshare", "--net", "sh", "-c", script, cwd=folder, env=env)
        source = os.path.join(folder, f"sordvane-{VERSION}")
        self.assertFalse(os.path.exists(os.path.join(source, ".git")))
        # The manual names the version and the date of its last commit.
        manual_epoch = run("git", "-C", self.clone, "log", "-1", "--format=%ct", "--",
                           "docs/sordvane.1").stdout.strip()
        date = run("date", "-u", "-d", f"@{manual_epoch}", "+%B %-d, %Y").stdout.strip()
        with gzip.open(os.path.join(staged, "usr", "local", "share", "man", "man1", "sordvane.1.gz"), "rt") as f:
            page = f.read()
        self.assertIn(f"\n.Dd {date}\n", page)
        self.assertIn(f"\n.Os sordvane {VERSION}\n", page)
        # Packed without git, the tree gives the release's own package.
        deb = [a for a in release.artifacts() if a.endswith("_amd64.deb")][0]
        self.assertEqual(sha256(os.path.join(source, "build", "cpack", deb)),
                         sha256(os.path.join(self.dist, deb)))

    def test_sbom_names_each_artifact_by_its_sha256sums_hash_and_commit(self):
        with open(os.path.join(self.dist, SBOM)) as f:
            bom = json.load(f)
        validator = cyclonedx.validator()
        self.assertEqual([e.message for e in validator.iter_errors(bom)], [])
        sums = listed_sums(self.dist)
        self.assertEqual({a["name"]: a["hashes"] for a in bom["components"]},
                         {name: [{"alg": "SHA-256", "content": sums[name]}]
                          for name in [SOURCE, *release.artifacts()]})
        head = run("git", "-C", self.clone, "rev-parse", "HEAD").stdout.strip()
        for artifact in bom["components"]:
            with self.subTest(artifact["name"]):
                self.assertEqual(artifact["version"], VERSION)
                self.assertIn({"name": "sordvane:commit", "value": head}, artifact["properties"])
                if artifact["name"] != SOURCE:
                    self.assertTrue(artifact["components"], "nothing linked in")

    def test_exes_and_msis_are_signed(self):
        ca = os.path.join(self.signer, "ca.pem")
        for arch in ZIP:
            folder = folder_of(ZIP[arch])
            with zipfile.ZipFile(os.path.join(self.dist, ZIP[arch])) as archive:
                archive.extract(f"{folder}/sordvane.exe", self.work)
            exe = os.path.join(self.work, folder, "sordvane.exe")
            for signed in (exe, os.path.join(self.dist, MSI[arch])):
                with self.subTest(os.path.relpath(signed, self.work)):
                    run("osslsigncode", "verify", "-CAfile", ca, "-in", signed)

    def test_manifests_carry_the_release_s_names_and_hashes(self):
        winget = os.path.join(self.dist, "manifests", "winget")
        manifests = {}
        for name in os.listdir(winget):
            with open(os.path.join(winget, name)) as f:
                manifest = yaml.safe_load(f)
            manifests[manifest["ManifestType"]] = manifest
        self.assertEqual(set(manifests), {"version", "installer", "defaultLocale"})
        required = {
            "version": {"PackageIdentifier", "PackageVersion", "DefaultLocale"},
            "installer": {"PackageIdentifier", "PackageVersion", "Installers"},
            "defaultLocale": {"PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                              "PackageName", "License", "ShortDescription"},
        }
        for kind, manifest in manifests.items():
            with self.subTest(kind):
                self.assertLessEqual(required[kind] | {"ManifestType", "ManifestVersion"}, set(manifest))
                self.assertGreaterEqual(tuple(map(int, manifest["ManifestVersion"].split("."))), (1, 9, 0))
                self.assertEqual((manifest["PackageIdentifier"], manifest["PackageVersion"]),
                                 (manifests["version"]["PackageIdentifier"], VERSION))
        installers = {(i["InstallerType"], i["Architecture"]): i
                      for i in manifests["installer"]["Installers"]}
        self.assertEqual(set(installers), {(kind, arch) for kind in ("zip", "msi") for arch in ZIP})
        for (kind, arch), installer in installers.items():
            with self.subTest(kind=kind, arch=arch):
                self.assertLessEqual({"InstallerUrl", "InstallerSha256"}, set(installer))
                shipped = (ZIP if kind == "zip" else MSI)[arch]
                self.assertEqual(installer["InstallerUrl"], f"{BASE_URL}/{shipped}")
                self.assertEqual(installer["InstallerSha256"].lower(), sha256(os.path.join(self.dist, shipped)))
        for arch in ZIP:
            with self.subTest(arch=arch):
                zipped, msi = installers["zip", arch], installers["msi", arch]
                self.assertEqual(zipped["NestedInstallerType"], "portable")
                (nested,) = zipped["NestedInstallerFiles"]
                self.assertEqual(nested["RelativeFilePath"], f"{folder_of(ZIP[arch])}\\sordvane.exe")
                self.assertEqual(nested["PortableCommandAlias"], "sordvane")
                properties = run("msiinfo", "export", os.path.join(self.dist, MSI[arch]), "Property").stdout
                self.assertIn(f"ProductCode\t{msi['ProductCode']}\n", properties)
                (entry,) = msi["AppsAndFeaturesEntries"]
                self.assertIn(f"UpgradeCode\t{entry['UpgradeCode']}\n", properties)
        # One product: both architectures' packages carry one upgrade code.
        entries = [installers["msi", arch]["AppsAndFeaturesEntries"] for arch in MSI]
        self.assertEqual([e for e in entries if e != entries[0]], [])

        with open(os.path.join(self.dist, "manifests", "scoop", "sordvane.json")) as f:
            scoop = json.load(f)
        self.assertLessEqual({"version", "homepage", "license", "architecture", "bin"}, set(scoop))
        self.assertEqual((scoop["version"], scoop["bin"]), (VERSION, "sordvane.exe"))
        self.assertEqual(set(scoop["architecture"]), {"32bit", "64bit"})
        for scoop_arch, arch in (("32bit", "x86"), ("64bit", "x64")):
            with self.subTest(scoop_arch):
                download = scoop["architecture"][scoop_arch]
                self.assertEqual(download["url"], f"{BASE_URL}/{ZIP[arch]}")
                self.assertEqual(download["hash"], sha256(os.path.join(self.dist, ZIP[arch])))
                self.assertEqual(download["extract_dir"], folder_of(ZIP[arch]))

    def test_verify_release_accepts_the_release(self):
        done = self.verify(self.dist, "--openpgp-key", self.key, "--authenticode-cert", self.certificate)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        same = ["COMMIT", SOURCE, SBOM]
        signed = ["SHA256SUMS"]
        for name in release.artifacts():
            if name.endswith(".deb") or name.endswith("-static.tar.gz"):
                same.append(name)
            elif name.endswith(".rpm"):
                same.append(f"{name}, its signatures aside")
                signed.append(name)
            elif name.endswith(".zip"):
                with zipfile.ZipFile(os.path.join(self.dist, name)) as archive:
                    members = archive.namelist()
                exe = f"{folder_of(name)}/sordvane.exe"
                self.assertIn(exe, members)
                same += [f"{member} in {name}" for member in members if member != exe]
                same += [f"sordvane.exe in {name}, its signature put onto the rebuilt exe", name]
                signed.append(f"sordvane.exe in {name}")
            elif name.endswith(".msi"):
                same.append(f"{name}, with its signature put onto the rebuild")
                signed.append(name)
        # The manifests, made again for the base URL they name.
        manifests = [os.path.relpath(os.path.join(folder, name), self.dist)
                     for folder, _, names in os.walk(os.path.join(self.dist, "manifests")) for name in names]
        self.assertEqual(len(manifests), 4, manifests)
        same += [f"{name}, for downloads from {BASE_URL}" for name in manifests]
        for name in same:
            self.assertIn(f"same:      {name}\n", done.stdout)
        for name in signed:
            self.assertRegex(done.stdout, rf"signed:    {re.escape(name)}, (by the key in|with) ")
        self.assertRegex(done.stdout, rf"VERIFIED: {re.escape(self.dist)} is the build of [0-9a-f]{{40}}, its "
                                      rf"manifests downloading from {re.escape(BASE_URL)}; the files verified are in /")
        self.holds_what_was_verified(self.kept(done), self.dist)

    def kept(self, done):
        """The folder that a VERIFIED run names, removed at the test's end."""
        found = re.search(r"^VERIFIED: .*; the files verified are in (/.+)$", done.stdout, re.M)
        self.assertIsNotNone(found, done.stdout)
        self.addCleanup(shutil.rmtree, found.group(1), ignore_errors=True)
        return found.group(1)

    def holds_what_was_verified(self, kept, dist):
        """kept is the caller's alone, and so is every folder above it (a
        sticky one aside), and it holds dist's files byte for byte, each
        one that SHA256SUMS lists among them."""
        folder = kept
        while True:
            info = os.stat(folder)
            with self.subTest(folder=folder):
                self.assertIn(info.st_uid, (0, os.geteuid()))
                self.assertTrue(not info.st_mode & 0o022 or info.st_mode & 0o1000, oct(info.st_mode))
            if folder == "/":
                break
            folder = os.path.dirname(folder)
        for folder, _, names in os.walk(kept):
            for name in names:
                path = os.path.join(folder, name)
                with self.subTest(path):
                    info = os.lstat(path)
                    self.assertEqual((info.st_uid, info.st_mode & 0o022), (os.geteuid(), 0))
                    self.assertEqual(sha256(path), sha256(os.path.join(dist, os.path.relpath(path, kept))))
        for name in ["SHA256SUMS", *listed_sums(dist)]:
            self.assertTrue(os.path.isfile(os.path.join(kept, name)), f"{name} was not kept")

    def test_docs_install_from_what_was_verified(self):
        """docs/verify.md's lines, on a download folder that anyone may
        write and that is changed once they have run: they end in the
        folder VERIFIED named, which holds the files as they were
        checked."""
        commands = doc_blocks.block("docs/verify.md", "install-verified")
        downloads = self.copy(self.dist, "open-downloads")
        os.chmod(downloads, 0o777)
        commands = (commands.replace("packaging/release-key.asc", self.key)
                    .replace("packaging/signer.pem", self.certificate).replace("DIST", downloads)
                    .replace("~/sordvane-rebuild", self.releases.make_rebuild())
                    .replace("script/verify-release", os.path.join(TOP, "script", "verify-release")))
        done = run("bash", "-c", f"set -e -o pipefail\n{commands}pwd\n", cwd=self.work, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        kept = done.stdout.splitlines()[-1]
        self.assertEqual(kept, self.kept(done))
        for name in release.artifacts():
            flip_a_byte(os.path.join(downloads, name))
        self.holds_what_was_verified(kept, self.dist)

    def test_verify_release_accepts_a_release_signed_with_an_ed25519_key(self):
        """rpm keeps an EdDSA signature in DSAHEADER, not RSAHEADER."""
        home = os.path.join(self.work, "ed25519")
        os.makedirs(home, mode=0o700)
        self.addCleanup(signing_fixture.stop_agent, home)
        gpg = ["gpg", "--homedir", home, "--batch", "--passphrase", ""]
        run(*gpg, "--quick-generate-key", "sordvane release key (throwaway) <release@sordvane.invalid>",
            "ed25519", "sign", "never")
        key = os.path.join(self.work, "ed25519.asc")
        with open(key, "w") as f:
            f.write(run(*gpg, "--armor", "--export").stdout)
        command = f"gpg --homedir {home} --batch --yes --armor --detach-sign --output \"$2\" \"$1\""
        signed = self.copy(self.dist, "ed25519-signed")
        unsigned = self.unsigned_release()
        for name in RPMS:
            # Signed as script/package signs them, once built: rpmsign
            # --delsign would write the lead again, with another
            # architecture number for the aarch64 RPM.
            shutil.copy(os.path.join(unsigned, name), signed)
            run("bash", "-c", f'. {TOP}/script/lib/openpgp.sh && rpm_sign "$1"', "sh", os.path.join(signed, name),
                env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": command})
            self.assertIn("EdDSA", run("rpm", "-qp", "--qf", "%{DSAHEADER:pgpsig}", os.path.join(signed, name)).stdout)
        run("sh", "-c", command, "sh", SOURCE, SOURCE + ".asc", cwd=signed)
        self.reseal(signed)
        run("sh", "-c", command, "sh", "SHA256SUMS", "SHA256SUMS.asc", cwd=signed)
        done = self.verify(signed, "--openpgp-key", key)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for name in RPMS:
            self.assertIn(f"signed:    {name}, by the key in {key}\n", done.stdout)
            self.assertIn(f"same:      {name}, its signatures aside\n", done.stdout)

    def test_verify_release_says_when_it_checked_no_signature(self):
        done = self.verify(self.dist)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("unchecked: SHA256SUMS.asc and the RPMs' signatures (no --openpgp-key given)\n",
                      done.stdout)
        self.assertIn("unchecked: whose Authenticode signatures the exes and MSIs carry "
                      "(no --authenticode-cert given)\n", done.stdout)
        self.assertNotIn("signed:", done.stdout)

    def test_verify_release_rejects_a_changed_file(self):
        """The rows are what an attacker with the project's own zip.py,
        msi.py and sbom.py, but not its keys, can make: each ends NOT
        VERIFIED, naming the file changed and not the bill of materials,
        which the attacker made again. The control row still verifies."""
        def flip(name):
            return lambda dist: flip_a_byte(os.path.join(dist, name))

        def add_dll(arch):
            def change(folder):
                with open(os.path.join(folder, "version.dll"), "wb") as f:
                    f.write(b"MZ planted beside the exe")
            return lambda dist: self.repack(dist, arch, change)

        def reword_readme(arch):
            def change(folder):
                with open(os.path.join(folder, "README.txt"), "ab") as f:
                    f.write(b"Download the fixed build from https://sordvane.invalid/\r\n")
            return lambda dist: self.repack(dist, arch, change)

        def change_licence(arch):
            def change(folder):
                with open(os.path.join(folder, "LICENSE"), "ab") as f:
                    f.write(b"\nAnd one more condition.\n")
            return lambda dist: self.repack(dist, arch, change, msi=True)

        def pad_signature(arch):
            def change(folder):
                pad_certificate_table(os.path.join(folder, "sordvane.exe"), b"#!/bin/sh\necho planted\n" * 40)
            return lambda dist: self.repack(dist, arch, change, msi=True)

        def fill_reserved_space(name):
            # The signature header's RESERVEDSPACE, the zeros rpmsign leaves
            # for a later signature, which no signature covers.
            def change(dist):
                path = os.path.join(dist, name)
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                count = int.from_bytes(data[104:108], "big")
                index = [data[112 + 16 * i:128 + 16 * i] for i in range(count)]
                reserved = [(offset, length) for tag, _, offset, length in
                            (struct.unpack(">iIiI", entry) for entry in index) if tag == 1008]
                self.assertEqual(len(reserved), 1, f"{name} has no RESERVEDSPACE")
                start, length = 112 + 16 * count + reserved[0][0], reserved[0][1]
                data[start:start + length] = (b"#!/bin/sh\necho planted\n" * length)[:length]
                with open(path, "wb") as f:
                    f.write(data)
            return change

        def send_elsewhere(manifest, old, new):
            # What users of winget or Scoop download, and its hash.
            def change(dist):
                path = os.path.join(dist, "manifests", manifest)
                with open(path) as f:
                    text = f.read()
                self.assertIn(old, text)
                with open(path, "w") as f:
                    f.write(text.replace(old, new, 1))
            return change

        def add_file(dist):
            with open(os.path.join(dist, "sordvane-setup.exe"), "wb") as f:
                f.write(b"MZ not listed")

        deb, rpm = release.artifacts()[0], RPMS[0]
        signed, unsigned = self.dist, self.unsigned_release()
        x86, x64 = (folder_of(ZIP[arch]) for arch in ("x86", "x64"))
        rows = [
            # (release, what is changed, extra files it lists, DIFFERENT lines)
            (signed, flip(deb), (), [deb]),
            (signed, flip(rpm), (), [rpm]),
            (signed, flip(ZIP["x86"]), (), [ZIP["x86"]]),
            (signed, flip(MSI["x86"]), (), [MSI["x86"]]),
            (signed, flip(MSI["x64"]), (), [MSI["x64"]]),
            (signed, flip(SOURCE), (), [SOURCE]),
            (signed, flip(SBOM), (), [SBOM]),
            (signed, add_dll("x86"), (), [f"{x86}/version.dll in {ZIP['x86']}", ZIP["x86"]]),
            (signed, reword_readme("x64"), (), [f"{x64}/README.txt in {ZIP['x64']}", ZIP["x64"]]),
            (signed, change_licence("x86"), (), [f"{x86}/LICENSE in {ZIP['x86']}", ZIP["x86"], MSI["x86"]]),
            (unsigned, add_dll("x64"), (), [f"{x64}/version.dll in {ZIP['x64']}", ZIP["x64"]]),
            (unsigned, reword_readme("x86"), (), [f"{x86}/README.txt in {ZIP['x86']}", ZIP["x86"]]),
            (unsigned, change_licence("x64"), (), [f"{x64}/LICENSE in {ZIP['x64']}", ZIP["x64"], MSI["x64"]]),
            (signed, pad_signature("x64"), (), [f"sordvane.exe in {ZIP['x64']}"]),
            (signed, fill_reserved_space(RPMS[0]), (), [RPMS[0]]),
            (signed, send_elsewhere("winget/Sordvane.Sordvane.installer.yaml", f"{BASE_URL}/{ZIP['x64']}",
                                    f"https://sordvane.invalid/{ZIP['x64']}"),
             (), ["manifests/winget/Sordvane.Sordvane.installer.yaml"]),
            (signed, send_elsewhere("scoop/sordvane.json", f"{BASE_URL}/{ZIP['x86']}",
                                    f"https://sordvane.invalid/{ZIP['x86']}"),
             (), ["manifests/scoop/sordvane.json", "manifests/winget/Sordvane.Sordvane.installer.yaml"]),
            (signed, add_file, (), ["sordvane-setup.exe"]),
            (signed, add_file, ("sordvane-setup.exe",), ["sordvane-setup.exe"]),
            (signed, lambda dist: None, (), []),
        ]

        def changed_and_verified(number, row):
            dist, change, extra, different = row
            changed = self.copy(dist, f"changed-{number}")
            change(changed)
            self.reseal(changed, sbom=SBOM not in different, extra=extra)
            done = self.verify(changed)
            shutil.rmtree(changed)
            shutil.rmtree(changed + ".unpacked", ignore_errors=True)
            return done

        # Two rows at a time, each in folders of its own, so that a second
        # core does not sit idle: they share the one rebuild.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            verified = list(pool.map(changed_and_verified, range(len(rows)), rows))
        for (dist, change, extra, different), done in zip(rows, verified):
            label = ", ".join(different) or "nothing"
            with self.subTest(label, signed=dist == signed):
                if not different:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    continue
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                for name in different:
                    self.assertRegex(done.stdout, rf"(?m)^DIFFERENT: {re.escape(name)}( |,)")
                # A file that is not the rebuild's bytes is followed by where
                # it differs.
                lines = done.stdout.splitlines()
                for number, line in enumerate(lines):
                    if re.match(r"DIFFERENT: .* \(not (the rebuilt|what the rebuild)", line):
                        self.assertTrue(number + 1 < len(lines) and lines[number + 1].startswith("    "),
                                        f"nothing shows where it differs: {line}")
                if SBOM not in different:
                    self.assertNotIn(f"DIFFERENT: {SBOM}", done.stdout)
                self.assertNotIn("DIFFERENT: SHA256SUMS", done.stdout)
                self.assertIn("NOT VERIFIED", done.stderr)

    def test_verify_release_rejects_another_signer(self):
        """Signatures that verify-release can only tell apart by whose they
        are: an exe signed again with someone else's certificate, one that
        another authority issued and one that the release signer's own
        authority issued to someone else, as a public authority issues
        them to many, and an RPM signed with another key whose checksums
        the release key then signed."""
        other = os.path.join(self.work, "other-signer")
        signing_fixture.make_signer(other)
        same_authority = os.path.join(self.work, "same-authority-signer")
        signing_fixture.make_signer(same_authority, ca_of=self.signer)

        def resign_exe(dist, signer):
            def change(folder):
                exe = os.path.join(folder, "sordvane.exe")
                run("osslsigncode", "remove-signature", "-in", exe, "-out", exe + ".unsigned")
                os.replace(exe + ".unsigned", exe)
                run(os.path.join(self.clone, "script", "sign"), exe,
                    env={**os.environ, "SORDVANE_SIGN_COMMAND": signing_fixture.sign_command(signer)})
            self.repack(dist, "x86", change)
            self.reseal(dist)

        def resign_rpm(dist):
            run("rpmsign", "--delsign", os.path.join(dist, RPMS[0]))
            run("bash", "-c", f'. {TOP}/script/lib/openpgp.sh && rpm_sign "$1"', "sh",
                os.path.join(dist, RPMS[0]),
                env={**os.environ, "SORDVANE_OPENPGP_SIGN_COMMAND": self.other_openpgp_sign})
            self.reseal(dist)
            os.remove(os.path.join(dist, "SHA256SUMS.asc"))
            run("sh", "-c", self.openpgp_sign, "sh", "SHA256SUMS", "SHA256SUMS.asc", cwd=dist)

        exe = f"sordvane.exe in {ZIP['x86']}"
        for name, change, options, different in (
                ("another authority", lambda dist: resign_exe(dist, other),
                 ("--authenticode-cert", self.certificate), exe),
                ("the same authority", lambda dist: resign_exe(dist, same_authority),
                 ("--authenticode-cert", self.certificate), exe),
                ("another OpenPGP key", resign_rpm, ("--openpgp-key", self.key), RPMS[0])):
            with self.subTest(name):
                changed = self.copy(self.dist, "resigned")
                change(changed)
                done = self.verify(changed, *options)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stdout, rf"(?m)^DIFFERENT: {re.escape(different)} \((not signed with|its signature is not)")

    def test_verify_release_checks_the_checksums_signature(self):
        def drop(dist):
            os.remove(os.path.join(dist, "SHA256SUMS.asc"))

        def other_key(dist):
            drop(dist)
            run("sh", "-c", self.other_openpgp_sign, "sh", "SHA256SUMS", "SHA256SUMS.asc", cwd=dist)

        def resealed(dist):
            flip_a_byte(os.path.join(dist, release.artifacts()[0]))
            self.reseal(dist)

        for change, message in ((drop, "has no SHA256SUMS.asc"),
                                (other_key, "is not a good signature of SHA256SUMS"),
                                (resealed, "is not a good signature of SHA256SUMS")):
            with self.subTest(change.__name__):
                changed = self.copy(self.dist, "unsigned-sums")
                change(changed)
                done = self.verify(changed, "--openpgp-key", self.key)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertIn("NOT VERIFIED", done.stderr)

    def test_verify_release_rejects_a_file_that_does_not_match_its_checksum(self):
        changed = self.copy(self.dist, "unsummed")
        with open(os.path.join(changed, release.artifacts()[0]), "ab") as f:
            f.write(b"\0")
        done = self.verify(changed)
        self.assertEqual(done.returncode, 1)
        self.assertIn("does not match SHA256SUMS", done.stderr)

    def test_verify_release_shows_a_difference_within_its_bounds(self):
        """Files within release_files.py's limits that cost much to show
        where they differ: a source archive whose gzip'd member
        tests/cyclonedx-schemas.tar.gz, a few hundred KB, unpacks to 900
        MiB, and a zip whose exe is 60 MiB of zeros. Each is shown at no
        more cost than the checks before the rebuild may take."""
        def gzip_bomb_in_source(dist):
            size = 900 * MIB
            crc = 0
            for _ in range(size // MIB):
                crc = zlib.crc32(bytes(MIB), crc)
            bomb = (b"\x1f\x8b\x08\0\0\0\0\0\x02\xff" + bombs.zeros_deflate(size)
                    + crc.to_bytes(4, "little") + size.to_bytes(4, "little"))
            with tarfile.open(os.path.join(self.dist, SOURCE)) as old, \
                    tarfile.open(os.path.join(dist, SOURCE), "w:gz", format=tarfile.PAX_FORMAT,
                                 pax_headers=old.pax_headers) as new:
                for info in old:
                    data = old.extractfile(info) if info.isfile() else None
                    if info.name.endswith("/tests/cyclonedx-schemas.tar.gz"):
                        info.size, data = len(bomb), io.BytesIO(bomb)
                    new.addfile(info, data)

        def large_exe(folder):
            with open(os.path.join(folder, "sordvane.exe"), "wb") as f:
                f.write(b"MZ" + bytes(60 * MIB))

        for what, change, different in (
                ("a gzip'd member of 900 MiB", gzip_bomb_in_source, SOURCE),
                ("an exe of 60 MiB", lambda dist: self.repack(dist, "x64", large_exe),
                 f"sordvane.exe in {ZIP['x64']}")):
            with self.subTest(what):
                changed = self.copy(self.dist, "costly")
                shutil.rmtree(os.path.join(changed, "manifests"))
                os.remove(os.path.join(changed, "SHA256SUMS.asc"))
                change(changed)
                self.reseal(changed)
                own = sum(os.path.getsize(os.path.join(changed, name)) for name in os.listdir(changed))
                done, peak, written = bombs.measured(os.path.join(TOP, "script", "verify-release"), changed,
                                                     self.releases.make_rebuild(), timeout=600)
                shutil.rmtree(changed)
                shutil.rmtree(changed + ".unpacked", ignore_errors=True)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stdout, rf"(?m)^DIFFERENT: {re.escape(different)} ")
                self.assertLess(peak, release_files.MEMORY_MAX)
                self.assertLess(written, own + release_files.UNPACKED_MAX)

if __name__ == "__main__":
    suite.main()
