#!/usr/bin/env python3
"""Writes the release's bill of materials, a CycloneDX 1.6 JSON document: the
source archive and each artifact of packaging/targets with its SHA-256, the
version and the commit, and inside each artifact, the third-party code
linked into its binary.

    sbom.py DIST COMMIT OUT

The artifacts are hashed as they are in DIST, so a signed release describes
its own files. What is linked comes from each target's build tree in this
checkout: the linker's map (build/<preset>/sordvane.map) names the archive
members placed in the binary, and dpkg says which installed package each
archive belongs to, at which version. SOURCE_DATE_EPOCH dates the document.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid
from datetime import datetime, timezone

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release  # noqa: E402

# An input section in the map's memory layout: its name (alone on the line
# before when it is long), address, size and the file it came from.
SECTION = re.compile(r"^ (\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")


class Error(Exception):
    pass


def placed_members(map_path):
    """{input file: {archive member ("" for an object file): {section, ...}}}
    for every input that put a non-empty section into the binary."""
    with open(map_path) as f:
        text = f.read()
    _, found, layout = text.partition("\nLinker script and memory map\n")
    if not found:
        raise Error(f"{map_path} is not a GNU ld map")
    lines = layout.splitlines()
    # The files the linker read, named from the folder it ran in, the tree's
    # top, where the map is. A name that is no file ("dll stuff") is its own
    # making; a file gone since the link leaves the map out of date.
    inputs = set()
    for line in lines:
        if line.startswith("LOAD "):
            name = line[5:]
            if os.path.exists(os.path.join(os.path.dirname(map_path), name)):
                inputs.add(name)
            elif os.path.isabs(name):
                raise Error(f"{map_path} names {name}, which is gone: build the tree again")
    placed = {}
    name = None
    for line in lines:
        match = SECTION.match(line)
        if not match:
            alone = re.fullmatch(r" ([^\s*]\S*)", line)
            name = alone.group(1) if alone else None
            continue
        section, size, origin = match.group(1) or name, int(match.group(2), 16), match.group(3)
        name = None
        if not size:
            continue
        if origin in inputs:
            placed.setdefault(origin, {}).setdefault("", set()).add(section)
            continue
        archive, _, member = origin.partition("(")
        if archive in inputs and member.endswith(")"):
            placed.setdefault(archive, {}).setdefault(member[:-1], set()).add(section)
    return placed


def linked_files(map_path):
    """The files outside the build tree whose code is in the binary, as real
    paths, sorted."""
    tree = os.path.realpath(os.path.dirname(map_path))
    files = set()
    for name, members in placed_members(map_path).items():
        # A member of an import library (dlltool's stubs) holds only an entry
        # of the import table, in .idata$N, and a jump into a system DLL: it
        # calls Windows, it brings no code of its own.
        if all(any(s.startswith(".idata$") for s in sections) for sections in members.values()):
            continue
        path = os.path.realpath(os.path.join(tree, name))
        if not path.startswith(tree + os.sep):
            files.add(path)
    return sorted(files)


def owners(paths):
    """{path: installed package (with its architecture when dpkg gives it)}."""
    if not paths:
        return {}
    done = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    found = {}
    for line in done.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in paths and not line.startswith("diversion "):
            found[path] = packages.split(", ")[0]
    missing = [path for path in paths if path not in found]
    if missing:
        raise Error("linked into the binary, but no installed package owns it: " + " ".join(missing))
    return found


FIELDS = ["Package", "Version", "Architecture", "binary:Summary",
          "source:Package", "source:Version", "Built-Using"]
_packages = {}


def query_format(fields):
    return "-f=" + "\\t".join("${%s}" % f for f in fields)


def read_packages(names):
    """Reads what package() gives for each of names in one dpkg-query, as
    each call reads the whole package database. A name that dpkg spells
    otherwise in its answer is left for package() to read on its own."""
    wanted = sorted(set(names) - set(_packages))
    if not wanted:
        return
    out = subprocess.run(["dpkg-query", "-W", query_format(["binary:Package", *FIELDS]) + "\\n", *wanted],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, *values = line.split("\t")
        if name in wanted:
            _packages[name] = dict(zip(FIELDS, values))


def package(name):
    if name not in _packages:
        out = subprocess.run(["dpkg-query", "-W", query_format(FIELDS), name],
                             check=True, capture_output=True, text=True).stdout
        _packages[name] = dict(zip(FIELDS, out.split("\t")))
    return _packages[name]


def distribution():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields["ID"].strip('"'), fields["VERSION_CODENAME"].strip('"')


def purl(name, version, arch):
    quote = lambda text: urllib.parse.quote(text, safe=":")
    vendor, codename = distribution()
    return f"pkg:deb/{vendor}/{quote(name)}@{quote(version)}?arch={arch}&distro={codename}"


def built_from(info):
    """[(source package, version)]: the package's own source, then the
    sources it was built with (a cross or mingw-w64 runtime's is gcc-12)."""
    sources = [(info["source:Package"], info["source:Version"])]
    for entry in filter(None, (e.strip() for e in info["Built-Using"].split(","))):
        match = re.fullmatch(r"(\S+) \(= (\S+)\)", entry)
        if match and match.groups() not in sources:
            sources.append(match.groups())
    return sources


def linked_files_of(preset):
    """The files linked into the preset's binary (linked_files)."""
    map_path = os.path.join(TOP, "build", preset, "sordvane.map")
    if not os.path.exists(map_path):
        raise Error(f"{map_path} is missing: build it first (script/lib/build_preset {preset} JOBS)")
    return linked_files(map_path)


def linked_packages(files, owned):
    """[(package info, [linked files])] of a binary that links files, by
    name; owned is owners() of them."""
    by_package = {}
    for path in files:
        by_package.setdefault(owned[path], []).append(path)
    found = []
    for name, paths in by_package.items():
        info = package(name)
        # The C library is the system's, loaded at run time: a dependency of
        # the package, not part of it. The few objects of it that every
        # program links (start files, libc_nonshared.a) come with it.
        if "glibc" in (source for source, _ in built_from(info)):
            continue
        found.append((info, sorted(paths)))
    return sorted(found, key=lambda item: item[0]["Package"])


# The licence of a component, by its source package, where it asks something
# of a binary that carries it: musl's (MIT) wants its notice in every copy,
# which the static builds' tarballs carry in their LICENSE. GCC's runtime
# comes under its runtime library exception, which asks nothing of one.
LICENCES = {"musl": "MIT"}


def component(info, paths, artifact):
    ref = purl(info["Package"], info["Version"], info["Architecture"])
    licences = [{"license": {"id": LICENCES[source]}} for source, _ in built_from(info)[:1]
                if source in LICENCES]
    return {
        "type": "library",
        "bom-ref": f"{artifact}/{ref}",
        "name": info["Package"],
        "version": info["Version"],
        **({"licenses": licences} if licences else {}),
        "description": info["binary:Summary"],
        "purl": ref,
        "pedigree": {"ancestors": [
            {"type": "library", "name": source, "version": version,
             "purl": purl(source, version, "source")} for source, version in built_from(info)]},
        "properties": [{"name": "sordvane:linked", "value": path} for path in paths],
    }


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def bom(dist, commit):
    version = release.version()
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        raise Error("SOURCE_DATE_EPOCH is not set: it dates the document")
    source = os.path.join(dist, release.source())
    if not os.path.isfile(source):
        raise Error(f"{source} is missing")
    # The source archive holds the commit's files, not a build: nothing is
    # linked into it and no target builds it.
    artifacts = [{
        "type": "file",
        "bom-ref": release.source(),
        "name": release.source(),
        "version": version,
        "hashes": [{"alg": "SHA-256", "content": sha256(source)}],
        "properties": [{"name": "sordvane:commit", "value": commit}],
    }]
    targets = release.targets()
    files = {preset: linked_files_of(preset) for _, preset, _ in targets}
    # One dpkg-query for all: each call reads the whole package database.
    owned = owners(sorted(set().union(*files.values())))
    read_packages(owned.values())
    for target, preset, names in targets:
        linked = linked_packages(files[preset], owned)
        for name in names:
            path = os.path.join(dist, name)
            if not os.path.isfile(path):
                raise Error(f"{path} is missing")
            artifacts.append({
                "type": "file",
                "bom-ref": name,
                "name": name,
                "version": version,
                "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
                "properties": [{"name": "sordvane:commit", "value": commit},
                               {"name": "sordvane:target", "value": target}],
                "components": [component(info, paths, name) for info, paths in linked],
            })
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "version": 1,
        "metadata": {
            "timestamp": datetime.fromtimestamp(int(epoch), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "lifecycles": [{"phase": "build"}],
            "component": {
                "type": "application",
                "bom-ref": "sordvane",
                "name": "sordvane",
                "version": version,
                # As LICENSE says.
                "licenses": [{"license": {"id": "MIT"}}],
                "properties": [{"name": "sordvane:commit", "value": commit}],
            },
        },
        "components": artifacts,
    }
    # The same content always gets the same serial number.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "sordvane-sbom:" + json.dumps(document, sort_keys=True))
    return {"$schema": document.pop("$schema"), "bomFormat": document.pop("bomFormat"),
            "specVersion": document.pop("specVersion"), "serialNumber": f"urn:uuid:{serial}",
            **document}


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    dist, commit, out = argv
    try:
        document = bom(dist, commit)
    except (Error, subprocess.CalledProcessError) as error:
        sys.exit(f"sbom.py: {error}")
    with open(out, "w") as f:
        f.write(json.dumps(document, indent=2) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
