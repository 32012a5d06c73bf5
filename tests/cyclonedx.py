"""The CycloneDX project's JSON schema for a 1.6 bill of materials, and a
validator made from it.

cyclonedx-schemas.tar.gz holds, unchanged, the three schemas that the npm
package @cyclonedx/cyclonedx-library 10.3.0 ships in res/schema/, with the
package's LICENSE (Apache-2.0) and NOTICE. They were taken from the tarball
that npm pack fetches, whose dist.integrity is
sha512-RIT28sp1U0PCHaaeF3yNRwk6Jig/XJ8UsYAVOMYaHQ+0VVOvsjcp0PTWQFLUqJFF8XMud+Kdq6G+wtDAh+QJFA==,
and are kept here so that the check needs no network. To take a later
version: npm pack it, check its integrity against the registry's, and pack
the same files again (tar --sort=name --mtime=@0, gzip -n).
"""

import json
import os
import tarfile
import warnings

import jsonschema

ARCHIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cyclonedx-schemas.tar.gz")
# The main schema and the two it refers to, by the names it uses for them.
SCHEMAS = ["bom-1.6.SNAPSHOT.schema.json", "spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"]


def validator():
    """A Draft 7 validator for a CycloneDX 1.6 document. The schemas it refers
    to are served from the archive; it never goes to the network for one."""
    schemas = {}
    with tarfile.open(ARCHIVE) as archive:
        for name in SCHEMAS:
            with archive.extractfile(name) as f:
                schemas[name] = json.load(f)
    main = schemas[SCHEMAS[0]]
    base = main["$id"].rsplit("/", 1)[0]
    store = {f"{base}/{name}": schema for name, schema in schemas.items()}
    store.update({schema["$id"]: schema for schema in schemas.values()})

    def refuse(uri):
        raise RuntimeError(f"the schema refers to {uri}, which the archive does not hold")

    with warnings.catch_warnings():
        # Newer jsonschema prefers the referencing library, which Debian 12's
        # does not have; RefResolver works in both.
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver(main["$id"], main, store=store,
                                          handlers={"http": refuse, "https": refuse})
    return jsonschema.Draft7Validator(main, resolver=resolver, format_checker=jsonschema.FormatChecker())
