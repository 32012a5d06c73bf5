"""The release's bill of materials (packaging/sbom.py), made from the build
trees of every target in packaging/targets for stand-in artifacts: valid
CycloneDX 1.6, the source archive and each artifact with its hash, version
and commit (and target), and inside each artifact the packages that really
went into its binary.

    sbom_test.py [unittest options]
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import cyclonedx  # noqa: E402
import platforms  # noqa: E402
import release  # noqa: E402
import sbom  # noqa: E402
import suite  # noqa: E402
from suite import sha256  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"
EPOCH = "1767225600"


def make_sbom(dist, out):
    return subprocess.run([sys.executable, os.path.join(TOP, "packaging", "sbom.py"), dist, COMMIT, out],
                          capture_output=True, text=True, env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})


def owner(path):
    out = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], check=True,
                         capture_output=True, text=True).stdout
    return out.split(":")[0]


def windows(preset):
    return os.path.exists(os.path.join(TOP, "build", preset, "sordvane.exe"))


def parse_purl(purl):
    """(name, version, {qualifier: value}) of a pkg:deb/debian purl."""
    match = re.fullmatch(r"pkg:deb/debian/([^@/?]+)@([^?]+)\?(.+)", purl)
    assert match, purl
    name, version, qualifiers = match.groups()
    return (urllib.parse.unquote(name), urllib.parse.unquote(version),
            dict(urllib.parse.parse_qsl(qualifiers)))


class BillOfMaterials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.dist = os.path.join(cls.work.name, "dist")
        os.mkdir(cls.dist)
        for name in [release.source(), *release.artifacts()]:
            with open(os.path.join(cls.dist, name), "w") as f:
                f.write(f"stands in for {name}\n")
        cls.out = os.path.join(cls.work.name, "bom.json")
        done = make_sbom(cls.dist, cls.out)
        assert done.returncode == 0, done.stderr
        with open(cls.out) as f:
            cls.bom = json.load(f)
        cls.artifacts = {c["name"]: c for c in cls.bom["components"]}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_valid_cyclonedx_1_6(self):
        validator = cyclonedx.validator()
        self.assertEqual([e.message for e in validator.iter_errors(self.bom)], [])
        self.assertEqual((self.bom["bomFormat"], self.bom["specVersion"]), ("CycloneDX", "1.6"))
        # The validator bites, down to the licence list it takes from the
        # SPDX schema.
        damaged = json.loads(json.dumps(self.bom))
        damaged["metadata"]["component"]["licenses"][0]["license"]["id"] = "Not-A-Licence"
        self.assertFalse(validator.is_valid(damaged))

    def test_each_artifact_with_its_hash_version_commit_and_target(self):
        self.assertEqual(list(self.artifacts), [release.source(), *release.artifacts()])
        source = self.artifacts[release.source()]
        self.assertEqual(source["hashes"], [{"alg": "SHA-256",
                                             "content": sha256(os.path.join(self.dist, release.source()))}])
        self.assertEqual((source["version"], source["properties"]),
                         (release.version(), [{"name": "sordvane:commit", "value": COMMIT}]))
        self.assertNotIn("components", source)
        for target, _, names in release.targets():
            for name in names:
                with self.subTest(name):
                    artifact = self.artifacts[name]
                    self.assertEqual(artifact["hashes"], [{"alg": "SHA-256",
                                                           "content": sha256(os.path.join(self.dist, name))}])
                    self.assertEqual(artifact["version"], release.version())
                    self.assertEqual({p["name"]: p["value"] for p in artifact["properties"]},
                                     {"sordvane:commit": COMMIT, "sordvane:target": target})
        self.assertEqual(self.bom["metadata"]["component"]["version"], release.version())
        self.assertEqual(self.bom["metadata"]["timestamp"], "2026-01-01T00:00:00Z")

    def test_one_target_s_artifacts_carry_the_same_components(self):
        refs = [c["bom-ref"] for a in self.bom["components"] for c in [a, *a.get("components", [])]]
        self.assertEqual(len(refs), len(set(refs)), "bom-refs repeat")
        for target, _, names in release.targets():
            with self.subTest(target):
                lists = [[{k: v for k, v in c.items() if k != "bom-ref"}
                          for c in self.artifacts[name]["components"]] for name in names]
                for other in lists[1:]:
                    self.assertEqual(other, lists[0])

    def test_components_are_the_installed_packages_less_the_c_library(self):
        for name in release.artifacts():
            artifact = self.artifacts[name]
            with self.subTest(name):
                self.assertTrue(artifact["components"], "nothing linked in")
                for component in artifact["components"]:
                    name, version, qualifiers = parse_purl(component["purl"])
                    self.assertEqual((name, version), (component["name"], component["version"]))
                    query = name if qualifiers["arch"] == "all" else f"{name}:{qualifiers['arch']}"
                    installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", query],
                                               capture_output=True, text=True).stdout
                    self.assertEqual(installed, version, f"{query} is not installed at {version}")
                    self.assertNotIn("glibc", [a["name"] for a in component["pedigree"]["ancestors"]])
                    self.assertFalse(name.startswith("libc6"), name)
        # The native binary does link glibc's start files: they are left out,
        # not missed.
        linked = sbom.linked_files(os.path.join(TOP, "build", "release", "sordvane.map"))
        self.assertIn("libc6-dev", {owner(path) for path in linked})

    def test_the_compiler_s_own_runtime_is_listed(self):
        """Each target's compiler names the libstdc++ it links (the clock
        comes from it), and the exes' the winpthreads they link statically."""
        for target, preset, names in release.targets():
            (settings,) = glob.glob(os.path.join(TOP, "build", preset, "CMakeFiles", "*",
                                                 "CMakeCXXCompiler.cmake"))
            with open(settings) as f:
                compiler = re.search(r'^set\(CMAKE_CXX_COMPILER "(.+)"\)$', f.read(), re.M).group(1)
            libraries = ["libstdc++.a"] + (["libwinpthread.a"] if windows(preset) else [])
            listed = {c["name"] for c in self.artifacts[names[0]]["components"]}
            for library in libraries:
                with self.subTest(target=target, library=library):
                    path = subprocess.run([compiler, f"-print-file-name={library}"], check=True,
                                          capture_output=True, text=True).stdout.strip()
                    self.assertIn(owner(path), listed)
            with self.subTest(target=target, member="chrono.o"):
                placed = sbom.placed_members(os.path.join(TOP, "build", preset, "sordvane.map"))
                self.assertIn("chrono.o", *[members for path, members in placed.items()
                                            if path.endswith("/libstdc++.a")])

    def test_static_builds_carry_musl_with_its_version_and_licence(self):
        static = [(preset, names) for _, preset, names in release.targets() if preset.endswith("-static")]
        self.assertTrue(static)
        for preset, names in static:
            for name in names:
                with self.subTest(name):
                    (musl,) = [c for c in self.artifacts[name]["components"]
                               if "musl" in [a["name"] for a in c["pedigree"]["ancestors"]]]
                    arch = parse_purl(musl["purl"])[2]["arch"]
                    installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"musl-dev:{arch}"],
                                               check=True, capture_output=True, text=True).stdout
                    self.assertEqual((musl["name"], musl["version"]), ("musl-dev", installed))
                    self.assertEqual(musl["licenses"], [{"license": {"id": "MIT"}}])
                    musl_folder = platforms.by_processor(preset.split("-")[1])["musl"]
                    self.assertIn(f"/usr/lib/{musl_folder}/libc.a",
                                  [p["value"] for p in musl["properties"]])
        # The glibc builds list no C library: theirs is the system's.
        for name in release.artifacts():
            if not name.endswith("-static.tar.gz"):
                self.assertNotIn("licenses", json.dumps(self.artifacts[name]["components"]))

    def test_import_libraries_of_windows_dlls_are_not_components(self):
        exes = [(target, preset) for target, preset, _ in release.targets() if windows(preset)]
        self.assertTrue(exes)
        for target, preset in exes:
            with self.subTest(target):
                map_path = os.path.join(TOP, "build", preset, "sordvane.map")
                placed = {os.path.basename(path) for path in sbom.placed_members(map_path)}
                linked = {os.path.basename(path) for path in sbom.linked_files(map_path)}
                self.assertLessEqual({"libkernel32.a", "libws2_32.a"}, placed)
                self.assertEqual({"libkernel32.a", "libws2_32.a"} & linked, set())
                # msvcrt's import library also holds mingw-w64's own code.
                self.assertIn("libmsvcrt.a", linked)

    def test_same_input_same_bytes_and_a_new_serial_for_new_content(self):
        again = os.path.join(self.work.name, "again.json")
        self.assertEqual(make_sbom(self.dist, again).returncode, 0)
        with open(self.out, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())
        changed = os.path.join(self.work.name, "changed")
        os.mkdir(changed)
        for name in [release.source(), *release.artifacts()]:
            with open(os.path.join(self.dist, name)) as f, open(os.path.join(changed, name), "w") as g:
                g.write(f.read().upper() if name == release.artifacts()[-1] else f.read())
        self.assertEqual(make_sbom(changed, again).returncode, 0)
        with open(again) as f:
            other = json.load(f)
        self.assertRegex(other["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-")
        self.assertNotEqual(other["serialNumber"], self.bom["serialNumber"])

    def test_what_it_cannot_account_for_stops_it(self):
        missing = os.path.join(self.work.name, "missing")
        os.mkdir(missing)
        for name in [release.source(), *release.artifacts()[1:]]:
            open(os.path.join(missing, name), "w").close()
        done = make_sbom(missing, os.path.join(self.work.name, "none.json"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(f"{release.artifacts()[0]} is missing", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "none.json")))
        # Code in the binary that no installed package owns.
        stray = os.path.join(self.work.name, "libstray.a")
        open(stray, "w").close()
        with self.assertRaisesRegex(sbom.Error, "no installed package owns it: .*libstray.a"):
            sbom.owners([stray])


if __name__ == "__main__":
    suite.main()
