"""A release as users get it, made from the last commit in a clean clone:
script/package with a signing command that fails (nothing may be left) and
then with a throwaway signing key, the package-manager manifests for it, and
script/verify-release on the release and on copies with one byte changed.
The bill of materials is checked against CycloneDX's schema and the release.
It builds the release twice, so script/test runs it on its own.

    release_test.py [unittest options]
"""

import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import zipfile

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import cyclonedx  # noqa: E402
import suite  # noqa: E402
from suite import run  # noqa: E402
import release  # noqa: E402
import signing_fixture  # noqa: E402

VERSION = release.version()
BASE_URL = f"https://downloads.sordvane.invalid/{VERSION}"
ZIP = {arch: f"sordvane-{VERSION}-Windows-{arch}.zip" for arch in ("x86", "x64")}
MSI = {arch: f"sordvane-{VERSION}-{arch}.msi" for arch in ("x86", "x64")}
SBOM = release.sbom()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sordvane-release-")
        cls.clone = os.path.join(cls.work, "clone")
        cls.dist = os.path.join(cls.clone, "build", "dist")
        run("git", "clone", "-q", TOP, cls.clone)
        cls.signer = os.path.join(cls.work, "signer")
        signing_fixture.make_signer(cls.signer)
        package = os.path.join(cls.clone, "script", "package")
        cls.refused = run(package, check=False, cwd=cls.clone, env={
            **os.environ, "SORDVANE_SIGN_COMMAND": 'echo "signing token not present" >&2; exit 1'})
        cls.refused_left = os.path.exists(cls.dist)
        run(package, cwd=cls.clone, env={
            **os.environ, "SORDVANE_SIGN_COMMAND": signing_fixture.sign_command(cls.signer)})
        run(os.path.join(cls.clone, "script", "manifests"), BASE_URL, cwd=cls.clone)
        cls.files = sorted(name for name in os.listdir(cls.dist)
                           if os.path.isfile(os.path.join(cls.dist, name)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def verify(self, dist):
        # One rebuild serves every call.
        return run(os.path.join(TOP, "script", "verify-release"), dist,
                   os.path.join(self.work, "verify"), check=False)

    def test_failed_signing_stops_the_packaging_and_leaves_nothing(self):
        self.assertNotEqual(self.refused.returncode, 0)
        self.assertIn("signing token not present", self.refused.stderr)
        self.assertFalse(self.refused_left, "build/dist was left behind")

    def test_release_holds_the_packages_checksums_and_commit(self):
        self.assertEqual(self.files, sorted(["COMMIT", "SHA256SUMS", SBOM, *release.artifacts()]))
        self.assertLessEqual({*ZIP.values(), *MSI.values()}, set(self.files))
        head = run("git", "-C", self.clone, "rev-parse", "HEAD").stdout
        with open(os.path.join(self.dist, "COMMIT")) as f:
            self.assertEqual(f.read(), head)
        run("sha256sum", "--check", "--quiet", "SHA256SUMS", cwd=self.dist)

    def test_sbom_names_each_artifact_by_its_sha256sums_hash_and_commit(self):
        with open(os.path.join(self.dist, SBOM)) as f:
            bom = json.load(f)
        validator = cyclonedx.validator()
        self.assertEqual([e.message for e in validator.iter_errors(bom)], [])
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            sums = {name.lstrip("*"): digest for digest, name in (line.split() for line in f)}
        self.assertEqual(list(sums), [*release.artifacts(), SBOM])
        self.assertEqual({a["name"]: a["hashes"] for a in bom["components"]},
                         {name: [{"alg": "SHA-256", "content": sums[name]}] for name in release.artifacts()})
        head = run("git", "-C", self.clone, "rev-parse", "HEAD").stdout.strip()
        for artifact in bom["components"]:
            with self.subTest(artifact["name"]):
                self.assertEqual(artifact["version"], VERSION)
                self.assertIn({"name": "sordvane:commit", "value": head}, artifact["properties"])
                self.assertTrue(artifact["components"], "nothing linked in")

    def test_exes_and_msis_are_signed(self):
        ca = os.path.join(self.signer, "ca.pem")
        for arch in ZIP:
            folder = ZIP[arch][:-len(".zip")]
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
                self.assertEqual(nested["RelativeFilePath"],
                                 f"sordvane-{VERSION}-Windows-{arch}\\sordvane.exe")
                self.assertEqual(nested["PortableCommandAlias"], "sordvane")
                properties = run("msiinfo", "export", os.path.join(self.dist, MSI[arch]), "Property").stdout
                self.assertIn(f"ProductCode\t{msi['ProductCode']}\n", properties)
                (entry,) = msi["AppsAndFeaturesEntries"]
                self.assertIn(f"UpgradeCode\t{entry['UpgradeCode']}\n", properties)
        # One product: both architectures' packages carry one upgrade code.
        self.assertEqual(installers["msi", "x86"]["AppsAndFeaturesEntries"],
                         installers["msi", "x64"]["AppsAndFeaturesEntries"])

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
                self.assertEqual(download["extract_dir"], f"sordvane-{VERSION}-Windows-{arch}")

    def test_verify_release_accepts_the_release(self):
        done = self.verify(self.dist)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        names = [f"sordvane_{VERSION}_amd64.deb", f"sordvane_{VERSION}_arm64.deb",
                 f"sordvane-{VERSION}-1.x86_64.rpm", f"sordvane-{VERSION}-1.aarch64.rpm", SBOM]
        for arch in ZIP:
            names += [f"sordvane.exe in {ZIP[arch]}, its signature removed", ZIP[arch],
                      f"{MSI[arch]}, with its signature put onto the rebuild"]
        for name in names:
            self.assertIn(f"same:      {name}\n", done.stdout)
        self.assertIn("VERIFIED", done.stdout)

    def test_verify_release_rejects_a_changed_byte(self):
        # With SHA256SUMS brought in line, only the rebuild can tell.
        for name in (f"sordvane_{VERSION}_arm64.deb", f"sordvane-{VERSION}-1.x86_64.rpm", ZIP["x86"], MSI["x86"],
                     MSI["x64"], SBOM):
            with self.subTest(name):
                changed = os.path.join(self.work, "changed")
                shutil.rmtree(changed, ignore_errors=True)
                shutil.copytree(self.dist, changed)
                with open(os.path.join(changed, name), "r+b") as f:
                    f.seek(os.path.getsize(f.name) // 2)
                    byte = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([byte[0] ^ 0x01]))
                with open(os.path.join(self.dist, "SHA256SUMS")) as f:
                    listed = [line.split(maxsplit=1)[1].strip().lstrip("*") for line in f]
                sums = run("sha256sum", "--", *listed, cwd=changed).stdout
                with open(os.path.join(changed, "SHA256SUMS"), "w") as f:
                    f.write(sums)
                done = self.verify(changed)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stdout, rf"DIFFERENT: {re.escape(name)}")
                self.assertNotIn("DIFFERENT: SHA256SUMS", done.stdout)
                self.assertIn("NOT VERIFIED", done.stderr)

    def test_verify_release_rejects_a_file_that_does_not_match_its_checksum(self):
        changed = os.path.join(self.work, "unsummed")
        shutil.copytree(self.dist, changed)
        with open(os.path.join(changed, f"sordvane_{VERSION}_amd64.deb"), "ab") as f:
            f.write(b"\0")
        done = self.verify(changed)
        self.assertEqual(done.returncode, 1)
        self.assertIn("does not match SHA256SUMS", done.stderr)


if __name__ == "__main__":
    suite.main()
