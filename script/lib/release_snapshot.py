#!/usr/bin/env python3
"""A release read once: what script/verify-release checks is a copy that no
other user can write, taken before any check, so that a release changed
while it is checked (SHA256SUMS renamed into place after its signature was
read, a symlinked folder pointed elsewhere) is checked as it was read.

    release_snapshot.py [--release-names] DIST COPY

Opens DIST once and, through that one handle, copies SHA256SUMS, its
signature (if any) and every file SHA256SUMS lists into COPY, which it
makes (mode 0700; it must not exist), each file opened once, never through
a link, and hashed as it is copied; COPY/../listed gets the listed names,
one a line. Every other entry of DIST, of any kind and at any depth, is
reported on standard output:

    DIFFERENT: NAME (why)      an entry SHA256SUMS does not list

but for the package-manager manifests (script/manifests writes them after
SHA256SUMS): each plain file in manifests/FOLDER/ is copied into
COPY/manifests/FOLDER/, within the bounds below, for verify-release to
compare with the manifests it makes again.

With --release-names, before any file is read, the names SHA256SUMS lists
must be what packaging/targets says a release holds, of the version its source archive
names, with or without the source archive's signature: each name listed
that should not be, and each missing, is reported as DIFFERENT, with exit
status 1.

A name that is not plain is shown escaped, as Python writes a bytes
literal. What makes the release unreadable (SHA256SUMS missing or
malformed, a listed file missing, not a plain file, too large or not
matching its line) is said on standard error, with exit status 1.
"""

import hashlib
import os
import re
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "packaging"))
import release  # noqa: E402

# What script/package writes: letters, digits and . _ + - (no slash, no
# leading dot or dash), so that a name can only be a file in the release's
# folder and never reads as an option to the tools it is handed to.
NAME = re.compile(rb"[A-Za-z0-9_+][A-Za-z0-9._+-]*\Z")
# sha256sum's two forms: "HASH  NAME", and "HASH *NAME" from sha256sum -b,
# whose star says the file was read in binary mode, which on Linux is the
# same hash. A line starting with a backslash escapes an odd name, which no
# release holds.
SUM_LINE = re.compile(rb"([0-9a-f]{64}) ([ *])(.*)\Z")
SUMS = b"SHA256SUMS"
SIGNATURE = b"SHA256SUMS.asc"
MANIFESTS = b"manifests"
# Far more than a release's few dozen lines, and its one signature (two
# while the key is replaced).
SUMS_MAX = 64 * 1024
SIGNATURE_MAX = 64 * 1024
# Far more than any file of a release (the largest, the source archive, is
# a few megabytes), and little enough that a tool that reads a file whole
# (osslsigncode, rpm) stays well under 256 MiB; and what the copy may write
# in all.
FILE_MAX = 64 * 1024 * 1024
RELEASE_MAX = 512 * 1024 * 1024
# The manifests: script/manifests writes four files of a few KB.
MANIFEST_MAX = 64 * 1024
MANIFESTS_MAX = 16
# How many entries and how deep an unlisted folder is shown: enough to see
# what was planted, bounded whatever was.
SHOWN_MAX = 1000
DEPTH_MAX = 16
CHUNK = 1024 * 1024
OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class Refused(Exception):
    pass


class Misnamed(Exception):
    """SHA256SUMS lists other names than a release's: the lines that say
    which."""


def shown(name):
    """A name or path of bytes as it can be printed on one line: a plain
    one as it is, any other escaped and quoted."""
    if all(NAME.match(part) for part in name.split(b"/")):
        return name.decode("ascii")
    return repr(name)[1:]


def parse_sums(data):
    """{name: hash} of SHA256SUMS's bytes, each name plain and once."""
    if len(data) > SUMS_MAX:
        raise Refused(f"SHA256SUMS is longer than {SUMS_MAX} bytes")
    if b"\r" in data:
        raise Refused("SHA256SUMS has CR line ends or a CR in a name")
    if not data.endswith(b"\n"):
        raise Refused("SHA256SUMS does not end with a line end")
    sums = {}
    for number, line in enumerate(data[:-1].split(b"\n"), 1):
        if line.startswith(b"\\"):
            raise Refused(f"SHA256SUMS line {number} escapes its name, which is not a plain file name")
        match = SUM_LINE.match(line)
        if not match:
            raise Refused(f"SHA256SUMS line {number} is not a SHA-256 and a file name")
        digest, name = match.group(1).decode("ascii"), match.group(3)
        if not NAME.match(name):
            raise Refused(f"SHA256SUMS line {number} names {shown(name)}, "
                          "which is not a file in the release's folder")
        if name in sums:
            raise Refused(f"SHA256SUMS names {shown(name)} twice")
        if name in (SUMS, SIGNATURE):
            raise Refused(f"SHA256SUMS names {shown(name)}, which cannot vouch for itself")
        sums[name] = digest
    return sums


def release_names(version, signed):
    """What SHA256SUMS lists in a release of version, as packaging/targets
    says (with the source archive's signature, if signed)."""
    return [name.replace(release.version(), version).encode() for name in release.listed(signed)]


def pattern_of(name):
    """A regular expression of a file name of this version's release that
    takes any version, which it captures."""
    return re.compile(re.escape(name.replace(release.version(), "VERSION"))
                      .replace("VERSION", f"({release.ANY_VERSION})") + r"\Z")


def check_names(sums):
    """The names SHA256SUMS lists against what packaging/targets says a
    release holds, before any file is read: of the version of its source
    archive, whose signature may be there or not. Returns a report line for
    each name listed that should not be and each that should be and is
    not."""
    source = pattern_of(release.source())
    versions = sorted({found[1] for name in sums if (found := source.match(name.decode("ascii")))})
    if len(versions) != 1:
        raise Refused(f"SHA256SUMS lists {len(versions) or 'no'} source archives, so it names no one "
                      "version of a release")
    version = versions[0]
    listed = set(sums)
    signed = release.source_signature().replace(release.version(), version).encode() in listed
    wanted = set(release_names(version, signed))
    return [f"DIFFERENT: {shown(name)} (listed in SHA256SUMS, but a release of {version} holds no such file)"
            for name in sorted(listed - wanted)] + \
           [f"DIFFERENT: {shown(name)} (a release of {version} holds it, but SHA256SUMS does not list it)"
            for name in sorted(wanted - listed)]


def kind(mode):
    for test, what in ((stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"),
                       (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return what
    return "a file"


def open_plain(folder, name):
    """A descriptor of the plain file name in folder, opened once: never
    through a link, and never waiting on a named pipe."""
    try:
        fd = os.open(name, OPEN_FLAGS, dir_fd=folder)
    except FileNotFoundError:
        raise Refused(f"SHA256SUMS names {shown(name)}, which the release does not hold") from None
    except OSError as error:
        try:
            what = kind(os.lstat(name, dir_fd=folder).st_mode)
        except OSError:
            what = error.strerror
        raise Refused(f"{shown(name)} is not a plain file in the release's folder ({what})") from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise Refused(f"{shown(name)} is not a plain file in the release's folder ({kind(mode)})")
    return fd


def read_whole(folder, name, limit):
    fd = open_plain(folder, name)
    try:
        data = b""
        while len(data) <= limit:
            chunk = os.read(fd, CHUNK)
            if not chunk:
                return data
            data += chunk
        raise Refused(f"{shown(name)} is longer than {limit} bytes")
    finally:
        os.close(fd)


def copy(folder, name, into, digest):
    """Copies the plain file name of folder into the folder into, checking
    on the bytes it copies that they are what SHA256SUMS says; returns how
    many it copied."""
    source = open_plain(folder, name)
    try:
        target = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=into)
        try:
            hashed = hashlib.sha256()
            size = 0
            while chunk := os.read(source, CHUNK):
                size += len(chunk)
                if size > FILE_MAX:
                    raise Refused(f"{shown(name)} is longer than {FILE_MAX} bytes")
                hashed.update(chunk)
                os.write(target, chunk)
        finally:
            os.close(target)
    finally:
        os.close(source)
    if hashed.hexdigest() != digest:
        raise Refused(f"{shown(name)} does not match SHA256SUMS")
    return size


def present(folder, name):
    try:
        os.lstat(name, dir_fd=folder)
    except FileNotFoundError:
        return False
    return True


def write_new(into, name, data):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                 dir_fd=into)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def walk(folder, prefix, depth, seen):
    """(path, mode) of every entry under the open folder, in name order,
    at most SHOWN_MAX of them in all and DEPTH_MAX deep; a folder that
    cannot be opened or is too deep is itself the last entry shown."""
    for entry in sorted(os.scandir(folder), key=lambda e: os.fsencode(e.name)):
        if seen[0] >= SHOWN_MAX:
            yield prefix + b"...", None
            return
        seen[0] += 1
        name = prefix + os.fsencode(entry.name)
        mode = entry.stat(follow_symlinks=False).st_mode
        yield name, mode
        if stat.S_ISDIR(mode) and depth < DEPTH_MAX:
            try:
                inner = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=folder)
            except OSError:
                continue
            try:
                yield from walk(inner, name + b"/", depth + 1, seen)
            finally:
                os.close(inner)


def unlisted(folder, sums, manifests):
    """The report lines for what DIST holds beside what SHA256SUMS lists;
    adds the paths of the manifests to manifests."""
    lines = []
    for path, mode in walk(folder, b"", 0, [0]):
        top, _, rest = path.partition(b"/")
        if mode is None:
            lines.append(f"DIFFERENT: {shown(path)} (and more, not shown)")
        elif not rest and (top in sums or top == SUMS or (top == SIGNATURE and stat.S_ISREG(mode))):
            continue
        elif top == MANIFESTS and stat.S_ISDIR(mode):
            continue
        elif top == MANIFESTS and rest.count(b"/") == 1 and stat.S_ISREG(mode):
            manifests.append(path)
        elif top == MANIFESTS and rest:
            lines.append(f"DIFFERENT: {shown(path)} ({kind(mode)}, where only manifests belong)")
        else:
            lines.append(f"DIFFERENT: {shown(path)} ({kind(mode)} in the release, "
                         "but not listed in SHA256SUMS)")
    return lines


def copy_manifests(folder, into, paths):
    """Copies each manifest (manifests/FOLDER/NAME) of the open folder into
    the open folder into, never through a link."""
    if len(paths) > MANIFESTS_MAX:
        raise Refused(f"manifests/ holds more than {MANIFESTS_MAX} files")
    for path in paths:
        top, inner, name = path.split(b"/")
        opened = []
        try:
            for parent, part in ((folder, top), (None, inner)):
                opened.append(os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                      dir_fd=opened[-1] if opened else parent))
            made = []
            for part in (top, inner):
                try:
                    os.mkdir(part, 0o700, dir_fd=made[-1] if made else into)
                except FileExistsError:
                    pass
                made.append(os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                    dir_fd=made[-1] if made else into))
            try:
                write_new(made[-1], name, read_whole(opened[-1], name, MANIFEST_MAX))
            finally:
                for fd in reversed(made):
                    os.close(fd)
        finally:
            for fd in reversed(opened):
                os.close(fd)


def snapshot(dist, into, names):
    """Copies the release at dist into the new folder into, with names its
    listed names checked first; returns them and the report lines for
    everything else."""
    try:
        folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"{dist} cannot be opened as a folder ({error.strerror})") from None
    try:
        os.mkdir(into, 0o700)
        target = os.open(into, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            data = read_whole(folder, SUMS, SUMS_MAX)
            sums = parse_sums(data)
            wrong = check_names(sums) if names else []
            if wrong:
                raise Misnamed(wrong)
            write_new(target, SUMS, data)
            signature = None
            if present(folder, SIGNATURE):
                signature = read_whole(folder, SIGNATURE, SIGNATURE_MAX)
            copied = 0
            for name, digest in sums.items():
                copied += copy(folder, name, target, digest)
                if copied > RELEASE_MAX:
                    raise Refused(f"the files SHA256SUMS lists hold more than {RELEASE_MAX} bytes")
            if signature is not None:
                write_new(target, SIGNATURE, signature)
            manifests = []
            report = unlisted(folder, sums, manifests)
            copy_manifests(folder, target, manifests)
        finally:
            os.close(target)
    finally:
        os.close(folder)
    return list(sums), report


def main(argv):
    names = argv[:1] == ["--release-names"]
    argv = argv[names:]
    if len(argv) != 2:
        sys.exit(__doc__)
    dist, into = argv
    try:
        names, report = snapshot(dist, into, names)
    except Refused as error:
        print(error, file=sys.stderr)
        sys.exit(1)
    except Misnamed as error:
        for line in error.args[0]:
            print(line)
        print("SHA256SUMS does not list what packaging/targets says a release holds", file=sys.stderr)
        sys.exit(1)
    with open(os.path.join(os.path.dirname(os.path.abspath(into)), "listed"), "wb") as f:
        f.write(b"".join(name + b"\n" for name in names))
    for line in report:
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
