#!/usr/bin/env python3
"""What a release ships (packaging/targets) and the version it carries (the
project() line of CMakeLists.txt, its one home).

    release.py version     the version
    release.py targets     one line per target: name, preset, artifacts
    release.py artifacts   every artifact's file name, one per line
    release.py artifact TARGET ENDING   the target's one artifact whose file
                           name ends with ENDING (.zip, -static.tar.gz)
    release.py source      the file name of the release's source archive
    release.py source_signature   the file name of its detached signature
    release.py sbom        the file name of the release's bill of materials
    release.py listed      every file SHA256SUMS lists, in its order
    release.py listed signed   the same for a release signed with the release
                           key, which also lists the source archive's
                           detached signature

package(name) says which target's .deb or .rpm a file of a release, of this
version or an earlier one, is; monitoring_files() what the packages install
of packaging/monitoring.
"""

import collections
import os
import re
import sys

import platforms

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"^project\(sordvane VERSION ([0-9.]+)", f.read(), re.M).group(1)


def patterns():
    """[(target, preset, [artifact with VERSION in it, ...]), ...] in the
    list's order, a line with PROCESSOR once for each platform."""
    found = []
    with open(os.path.join(TOP, "packaging", "targets")) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            processors = ([row["processor"] for row in platforms.platforms().values()]
                          if "PROCESSOR" in line else ["PROCESSOR"])
            for processor in processors:
                target, preset, *artifacts = [field.replace("PROCESSOR", processor) for field in fields]
                found.append((target, preset, artifacts))
    return found


def targets():
    """[(target, preset, [artifact, ...]), ...] in the list's order."""
    return [(target, preset, [a.replace("VERSION", version()) for a in artifacts])
            for target, preset, artifacts in patterns()]


def artifacts():
    return [artifact for _, _, names in targets() for artifact in names]


def source():
    """The tracked files of the commit, as packaging/source_archive.sh packs
    them."""
    return f"sordvane-{version()}.tar.gz"


def sbom():
    """What packaging/sbom.py writes beside the artifacts."""
    return f"sordvane-{version()}.cdx.json"


def source_signature():
    """The release key's detached signature of the source archive, which
    distributions' tools (Debian's uscan) check."""
    return source() + ".asc"


def listed(signed=False):
    """What SHA256SUMS vouches for: COMMIT first, so that a signature over
    SHA256SUMS names the commit, then everything built from it."""
    return ["COMMIT", source(), *([source_signature()] if signed else []), *artifacts(), sbom()]


# How dpkg and rpm name a package's file (dpkg-name; rpm's
# %_build_name_fmt), and so the parts of an artifact's name that the
# package's own fields must repeat.
PACKAGE_NAMES = {
    "deb": re.compile(r"(?P<name>[a-z0-9][a-z0-9+.-]*)_VERSION_(?P<architecture>[a-z0-9-]+)\.deb"),
    "rpm": re.compile(r"(?P<name>[A-Za-z0-9_+-]+)-VERSION-(?P<release>[A-Za-z0-9_+.]+)"
                      r"\.(?P<architecture>[A-Za-z0-9_]+)\.rpm"),
}
# What VERSION stands for in an earlier release's file names too.
ANY_VERSION = r"[0-9]+(?:\.[0-9]+)*"
Package = collections.namedtuple("Package", "target kind name version release architecture")


def package(file_name):
    """The Package a .deb or .rpm of packaging/targets, of any version, is
    named as, or None: its release is None for a .deb."""
    for target, _, artifacts in patterns():
        for pattern in artifacts:
            for kind, form in PACKAGE_NAMES.items():
                if not pattern.endswith("." + kind):
                    continue
                parts = form.fullmatch(pattern)
                if not parts:
                    sys.exit(f"release.py: packaging/targets names {pattern}, which is not how {kind} names "
                             "a package's file")
                found = re.fullmatch(re.escape(pattern).replace("VERSION", f"({ANY_VERSION})"), file_name)
                if found:
                    return Package(target, kind, parts["name"], found[1], parts.groupdict().get("release"),
                                   parts["architecture"])
    return None


def monitoring_files(windows=False):
    """{path under packaging/monitoring: mode} of the files a Linux package
    installs in /usr/share/sordvane, or with windows those of windows/ that
    a Windows zip carries in monitoring/ (paths under windows/). A program
    is one that git keeps executable."""
    top = os.path.join(TOP, "packaging", "monitoring")
    files = {}
    for folder, folders, names in os.walk(top):
        if folder == top:
            folders[:] = ["windows"] if windows else [f for f in folders if f != "windows"]
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, os.path.join(top, "windows") if windows else top)
            files[relative] = 0o755 if os.access(path, os.X_OK) else 0o644
    return dict(sorted(files.items()))


def artifact(target, ending):
    found = [name for name_of_target, _, names in targets() if name_of_target == target
             for name in names if name.endswith(ending)]
    if len(found) != 1:
        sys.exit(f"release.py: packaging/targets lists no one artifact of {target} ending in {ending}")
    return found[0]


def main(what, *args):
    if what == "version":
        print(version())
    elif what == "targets":
        for target, preset, names in targets():
            print(target, preset, *names)
    elif what == "artifacts":
        print(*artifacts(), sep="\n")
    elif what == "artifact" and len(args) == 2:
        print(artifact(*args))
    elif what == "source":
        print(source())
    elif what == "source_signature":
        print(source_signature())
    elif what == "sbom":
        print(sbom())
    elif what == "listed":
        print(*listed(list(args) == ["signed"]), sep="\n")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(*sys.argv[1:] or ["help"])
