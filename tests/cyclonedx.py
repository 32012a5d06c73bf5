"""The CycloneDX project's JSON schema for a 1.6 bill of materials, as its
JavaScript library ships it (res/schema/), and a validator made from it.

The package is fetched with npm pack at the pinned version, checked against
the pinned SHA-512 and kept in a cache folder of the build tree.
"""

import base64
import hashlib
import json
import os
import subprocess
import tarfile
import warnings

import jsonschema

PACKAGE = "@cyclonedx/cyclonedx-library"
VERSION = "10.3.0"
# What the registry gave for this version (dist.integrity), checked before
# anything is taken out of the tarball.
INTEGRITY = "sha512-RIT28sp1U0PCHaaeF3yNRwk6Jig/XJ8UsYAVOMYaHQ+0VVOvsjcp0PTWQFLUqJFF8XMud+Kdq6G+wtDAh+QJFA=="
TARBALL = f"cyclonedx-cyclonedx-library-{VERSION}.tgz"
# The main schema and the two it refers to, by the names it uses for them.
SCHEMAS = ["bom-1.6.SNAPSHOT.schema.json", "spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"]


def integrity(path):
    with open(path, "rb") as f:
        return "sha512-" + base64.b64encode(hashlib.sha512(f.read()).digest()).decode()


def fetch(cache):
    """The tarball's path in cache, fetched when it is not there intact."""
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, TARBALL)
    if not os.path.exists(tarball) or integrity(tarball) != INTEGRITY:
        done = subprocess.run(["npm", "pack", f"{PACKAGE}@{VERSION}", "--pack-destination", cache],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"npm pack {PACKAGE}@{VERSION} failed:\n{done.stderr}")
    found = integrity(tarball)
    if found != INTEGRITY:
        os.remove(tarball)
        raise RuntimeError(f"{TARBALL} is not the pinned package: {found}")
    return tarball


def validator(cache):
    """A Draft 7 validator for a CycloneDX 1.6 document. The schemas it refers
    to are served from the tarball; it never goes to the network for one."""
    schemas = {}
    with tarfile.open(fetch(cache)) as archive:
        for name in SCHEMAS:
            with archive.extractfile(f"package/res/schema/{name}") as f:
                schemas[name] = json.load(f)
    main = schemas[SCHEMAS[0]]
    base = main["$id"].rsplit("/", 1)[0]
    store = {f"{base}/{name}": schema for name, schema in schemas.items()}
    store.update({schema["$id"]: schema for schema in schemas.values()})

    def refuse(uri):
        raise RuntimeError(f"the schema refers to {uri}, which the package does not hold")

    with warnings.catch_warnings():
        # Newer jsonschema prefers the referencing library, which Debian 12's
        # does not have; RefResolver works in both.
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver(main["$id"], main, store=store,
                                          handlers={"http": refuse, "https": refuse})
    return jsonschema.Draft7Validator(main, resolver=resolver, format_checker=jsonschema.FormatChecker())
