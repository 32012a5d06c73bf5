#!/usr/bin/env python3
"""The kinds of file a release holds, and what script/verify-release and
script/repository check of them before anything else reads them: a download is not trusted until its
signatures and its rebuild say so, and the tools that read it later (unzip,
tar, rpm, osslsigncode) would follow a symlink, a ../ or an absolute name out
of their folder, or read a length the file does not hold.

    release_files.py kinds NAME...         "NAME KIND COMPARED" for each of
                                           the names that is a release's
                                           archive or package (KINDS below)
    release_files.py check FILE...         each file is what its name says,
                                           whole, and names nothing outside;
                                           one line for each file that is not
    release_files.py rpm-signed-like RPM REBUILT
                                           RPM's signature header is REBUILT's
                                           with only OpenPGP signatures added,
                                           each one rpm reads
    release_files.py rpm-signature RPM DIR writes each of the RPM's OpenPGP
                                           header signatures to DIR/rpm.sig.TAG
                                           (printing its name) and the header
                                           they sign to DIR/rpm.header
    release_files.py package FILE          a .deb or .rpm whose name is one of
                                           packaging/targets, of any version,
                                           and whose own name, version and
                                           architecture fields say the same:
                                           prints "deb ARCHITECTURE" or "rpm
                                           ARCHITECTURE BUILDTIME", the
                                           architecture as packaging/targets
                                           gives it
    release_files.py manifest-base SCOOP   the base URL and the homepage of a
                                           Scoop manifest script/manifests
                                           wrote, one a line, each a plain
                                           https URL
    release_files.py unpack-zip ZIP DIR    unpacks ZIP, checked as check does,
                                           into DIR, an empty folder: plain
                                           files and folders only, asking
                                           nothing; then prints its members'
                                           names, escaped where they are not
                                           plain, one a line

Each says what is wrong on standard error and exits 1. Every archive is read
within the limits below, counted on the bytes it unpacks as they come rather
than on the sizes it declares, and each command runs within MEMORY_MAX.
"""

import bz2
import gzip
import json
import lzma
import os
import re
import resource
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

import olefile

import release_snapshot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "packaging"))
import release  # noqa: E402

try:
    import zstandard
except ImportError:
    # Only a .deb whose members are compressed with zstd needs it; without
    # it such a .deb is refused, saying so.
    zstandard = None

# What reading one archive of a release may cost, whatever it declares. A
# release's archives are small: a Windows zip holds an exe and a few text
# files (well under 1 MB), the source archive the tree's 115 files (860 KB
# unpacked), a .deb or a static tarball a binary and its documents.
KIB, MIB = 1024, 1024 * 1024
# Bytes one archive unpacks to, all its members and headers together (a
# .deb's control and data archives too), which unpack-zip also counts as it
# writes them: dozens of times the source archive, and decompressed in well
# under a second.
UNPACKED_MAX = 64 * MIB
# What all the archives of one call together may unpack, and how long one
# archive and all of them may take to read: a release's archives (the
# source archive, nine static tarballs, five .debs and two zips; 1.4 MB in
# all) unpack to 2.9 MB together, headers counted, and are checked in 0.7 s
# on one core; the names were checked before any was read, so there are no
# more of them.
RUN_UNPACKED_MAX = 128 * MIB
FILE_SECONDS = 30
RUN_SECONDS = 60
# Members of one archive: the source archive holds 115, and zipfile and
# tarfile keep every member they have read (about 500 bytes each).
MEMBERS_MAX = 4096
# Bytes in a member's name or in a link's target, and the folders a name goes
# down: the tree's longest name is 33 characters, 4 folders deep with the
# archive's own folder.
NAME_MAX = 1024
DEPTH_MAX = 32
# The headers of one tar member: its own, and any GNU long name or link and
# pax extended or global header before it, each of which tarfile reads whole
# into memory (and one after the other by recursion). Those of a name and a
# link of NAME_MAX bytes and a member's other fields take under 4 KB.
HEADER_MAX = 64 * KIB
# All the headers of one tar archive: 512 bytes for each of MEMBERS_MAX
# members, and as much again for extensions. tarfile keeps every member it
# has read, with its pax records in a dict, until the end.
HEADERS_MAX = 4 * MIB
# Records of pax global headers, which tarfile copies into every member's
# dict: git archive writes one, the commit.
PAX_GLOBAL_MAX = 16
# A zip's central directory, which zipfile reads whole and turns into a
# ZipInfo (about 500 bytes) for each member: a release's zip's is a few
# hundred bytes, and 1 MiB lists thousands of members.
ZIP_DIRECTORY_MAX = 1 * MIB
# An RPM header's index and data, each read whole: a release's are a few
# KB, the largest package's in a distribution a few MB.
RPM_HEADER_MAX = 16 * MIB
# The decompressors' own memory, which an xz or zstd stream sets in its
# header: xz's highest preset (-9) needs 65 MiB, and zstd's levels below its
# --ultra ones use windows of at most 8 MiB.
XZ_MEMORY_MAX = 96 * MIB
ZSTD_WINDOW_MAX = 32 * MIB
# The address space of the process, a backstop behind the limits above,
# which keep it far below: each command reads one archive at a time.
MEMORY_MAX = 256 * MIB
# The pieces compressed and unpacked data are read in.
CHUNK = 64 * KIB

RPM_LEAD = 96
RPM_MAGIC = b"\xed\xab\xee\xdb"
HEADER_MAGIC = b"\x8e\xad\xe8\x01\0\0\0\0"
# rpm's own limits on a header (rpm's header.c: hdrchkTags, hdrchkData).
HEADER_MAX_TAGS = 0xFFFF
HEADER_MAX_DATA = 256 * 1024 * 1024
# The OpenPGP signatures of the header alone, in the signature header: rpm
# keeps an RSA one under RSAHEADER and a DSA, ECDSA or EdDSA one under
# DSAHEADER.
DSAHEADER, RSAHEADER = 267, 268
# The size of the header and the payload, in the signature header.
SIZE, LONGSIZE = 1000, 270
INT32, INT64, BIN = 4, 5, 7

AR_MAGIC = b"!<arch>\n"
ZIP_LOCAL_MAGIC = b"PK\x03\x04"
ZIP_UTF8 = 0x800
ZIP_ENCRYPTED = 0x1


class Refused(Exception):
    pass


class Budget:
    """What one archive may still unpack, and how long it may still take to
    read; and the same for all the archives one command reads together
    (check reads a whole release in one process), whose bounds are kept in
    the class."""

    run_left = RUN_UNPACKED_MAX
    run_deadline = time.monotonic() + RUN_SECONDS

    def __init__(self):
        self.left = UNPACKED_MAX
        self.deadline = min(time.monotonic() + FILE_SECONDS, Budget.run_deadline)

    def spend(self, count):
        self.left -= count
        Budget.run_left -= count
        if self.left < 0:
            raise Refused(f"unpacks to more than {UNPACKED_MAX} bytes")
        if Budget.run_left < 0:
            raise Refused(f"takes the archives read together past {RUN_UNPACKED_MAX} bytes unpacked")
        if time.monotonic() > self.deadline:
            raise Refused(f"takes more than {FILE_SECONDS} s to read, or the archives read together more "
                          f"than {RUN_SECONDS} s")


class Slice:
    """length bytes of f from offset, as a file to read: a member's data,
    which its decompressor cannot read past."""

    def __init__(self, f, offset, length):
        self.f, self.offset, self.left = f, offset, length

    def read(self, size):
        self.f.seek(self.offset)
        data = self.f.read(min(size, self.left))
        self.offset += len(data)
        self.left -= len(data)
        return data


class Decompressed:
    """The data a bz2, lzma or Inflater decompressor makes of raw, as a file
    to read: each read gives at most the bytes asked for, however little
    input makes them. zipfile's bzip2 reader decompresses a whole read's
    input at once, and lzma.LZMAFile gives its decoder no memory limit."""

    def __init__(self, raw, decompressor):
        self.raw, self.decompressor = raw, decompressor

    def read(self, size):
        while not self.decompressor.eof:
            wanted = self.decompressor.needs_input
            data = self.raw.read(CHUNK) if wanted else b""
            out = self.decompressor.decompress(data, size)
            if out:
                return out
            if wanted and not data:
                raise EOFError("its compressed data ends before its end")
        if self.decompressor.unused_data or self.raw.read(1):
            raise Refused("holds bytes after the end of its compressed data")
        return b""


class Inflater:
    """zlib's raw deflate with the interface of bz2's and lzma's
    decompressors, for Decompressed."""

    def __init__(self):
        self.inflate = zlib.decompressobj(-zlib.MAX_WBITS)

    @property
    def eof(self):
        return self.inflate.eof

    @property
    def needs_input(self):
        return not self.inflate.unconsumed_tail

    @property
    def unused_data(self):
        return self.inflate.unused_data

    def decompress(self, data, size):
        return self.inflate.decompress(self.inflate.unconsumed_tail + data, size)


class TarStream:
    """A decompressed tar archive as tarfile reads it, read only forwards.
    tarfile reads a header, GNU long name or link and pax header whole, at
    the size its header gives: a read that would take a member's headers
    past HEADER_MAX, or the archive's past HEADERS_MAX, is refused before
    anything is read. Every byte read or skipped is spent from the
    archive's budget."""

    def __init__(self, stream, budget):
        self.stream, self.budget, self.position = stream, budget, 0
        self.member_headers = self.headers = 0

    def read(self, size):
        self.member_headers += size
        self.headers += size
        if self.member_headers > HEADER_MAX:
            raise Refused(f"holds a member whose headers (a GNU long name or link, or pax headers) take more "
                          f"than {HEADER_MAX} bytes")
        if self.headers > HEADERS_MAX:
            raise Refused(f"holds more than {HEADERS_MAX} bytes of headers")
        return self.take(size)

    def next_member(self):
        self.member_headers = 0

    def take(self, size):
        pieces = []
        while size > 0:
            piece = self.stream.read(min(size, CHUNK))
            if not piece:
                break
            self.budget.spend(len(piece))
            self.position += len(piece)
            size -= len(piece)
            pieces.append(piece)
        return b"".join(pieces)

    def tell(self):
        return self.position

    def seek(self, offset):
        if offset < self.position:
            raise OSError("a tar archive is read only forwards here")
        while self.position < offset and self.take(min(offset - self.position, CHUNK)):
            pass
        return self.position

    def drain(self):
        """Reads to the end: the compression's own check (gzip's CRC) comes
        last."""
        while self.take(CHUNK):
            pass


def plain_file(path):
    """A regular file, not a link to one: a link could lead to /dev/zero or
    to a file outside the release."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def shown(name):
    """A name from an archive as a message shows it: a plain one as it
    is, any other quoted with every byte outside printable ASCII escaped,
    so that no name can move the cursor, clear a line or hide the text
    after it. A folder's entry keeps its slash at the end."""
    folder = name.endswith("/") and len(name) > 1
    return release_snapshot.shown(name.removesuffix("/").encode("utf-8", "surrogateescape")) + "/" * folder


def printable(text):
    """A message with any character a terminal would act on escaped: the
    libraries' own errors can quote the bytes they choked on."""
    return "".join(c if c.isascii() and c.isprintable() else repr(c)[1:-1] for c in text)


def safe_member(name):
    """A member name that stays inside the folder it is unpacked into."""
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    return all(part not in ("..",) for part in name.split("/"))


class ZipFileReads:
    """A zip file as zipfile reads it: zipfile reads the central directory
    whole, at the size the zip's end record gives, so a read of more than
    ZIP_DIRECTORY_MAX is refused before anything is read."""

    def __init__(self, f):
        self.f = f
        self.size = os.fstat(f.fileno()).st_size

    def read(self, size=-1):
        if size is None or size < 0:
            size = self.size - self.f.tell()
        if size > ZIP_DIRECTORY_MAX:
            raise Refused(f"has a central directory of more than {ZIP_DIRECTORY_MAX} bytes")
        return self.f.read(size)

    def seek(self, offset, whence=os.SEEK_SET):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()


def zip_name_parts(name):
    """The folders and the file a member's name goes down: a name unzip and
    Windows both unpack to that one place, and to no other member's."""
    if len(name.encode("utf-8", "surrogateescape")) > NAME_MAX:
        raise Refused(f"holds a member whose name is longer than {NAME_MAX} bytes")
    if not safe_member(name):
        raise Refused(f"holds a member named {shown(name)}, outside its folder")
    parts = name.removesuffix("/").split("/")
    if len(parts) > DEPTH_MAX:
        raise Refused(f"holds {shown(name)}, which lies more than {DEPTH_MAX} folders deep")
    if "" in parts or "." in parts:
        raise Refused(f"holds {shown(name)}, whose name has an empty or '.' part")
    # Windows takes C: for a drive and a colon for a stream of a file.
    if any(":" in part for part in parts):
        raise Refused(f"holds a member named {shown(name)}, outside its folder on Windows")
    return parts


def windows_part(part):
    """The one name Windows gives to the files named part: case does not
    tell them apart, nor dots and blanks at the end, which it drops."""
    return part.rstrip(". ").casefold()


def check_zip_tree(members):
    """No two members of one name (a folder's entry ends with a slash, its
    name without it), as Windows reads a name too, and nothing under a
    member that is a file: unpacking would need a folder of that name. Each name's parts are looked up once,
    in a tree of (folder, part) keys."""
    nodes = {}
    folders, files, named = set(), set(), set()
    for member, parts in members:
        parts = [windows_part(part) for part in parts]
        node = 0
        for part in parts[:-1]:
            node = nodes.setdefault((node, part), len(nodes) + 1)
            if node in files:
                raise Refused(f"holds {shown(member.orig_filename)} under a member that is not a folder")
            folders.add(node)
        node = nodes.setdefault((node, parts[-1]), len(nodes) + 1)
        if node in named:
            raise Refused(f"holds {shown(member.orig_filename)} twice")
        named.add(node)
        if member.is_dir():
            folders.add(node)
        elif node in folders:
            raise Refused(f"holds a member under {shown(member.orig_filename)}, which is not a folder")
        else:
            files.add(node)


def zip_members(archive):
    """[(member, its name's parts)] of a zip whose names and kinds unzip
    and unpack-zip unpack inside its folder, each member a plain file or
    folder stored in a way read here."""
    members = archive.infolist()
    if len(members) > MEMBERS_MAX:
        raise Refused(f"holds more than {MEMBERS_MAX} members")
    checked = []
    for member in members:
        # zipfile cuts its filename at a NUL, which the name itself holds.
        parts = zip_name_parts(member.orig_filename)
        mode = member.external_attr >> 16
        # unzip reads a Unix type from the entry of a zip made on Unix and
        # on the systems it treats alike (VMS, Atari, BeOS, AtheOS); one
        # without a type is a plain file. No release's zip holds another.
        if stat.S_IFMT(mode) not in (0, stat.S_IFREG, stat.S_IFDIR):
            raise Refused(f"holds {shown(member.orig_filename)}, which is not a plain file or folder (a link?)")
        if member.is_dir() and member.file_size:
            raise Refused(f"holds {shown(member.orig_filename)}, a folder with data")
        if member.flag_bits & ZIP_ENCRYPTED:
            raise Refused(f"holds {shown(member.orig_filename)}, which is encrypted")
        if member.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2):
            raise Refused(f"holds {shown(member.orig_filename)}, compressed with method {member.compress_type}, "
                          "which is not read here (only stored, deflate and bzip2 are)")
        checked.append((member, parts))
    check_zip_tree(checked)
    return checked


def zip_member_data(f, member):
    """The member's bytes, in pieces of at most CHUNK, as its data unpacks
    (zipfile reads only as many bytes as the member declares, where unzip
    writes all its data gives): no more and no fewer than it declares, with
    its CRC, and its compressed data ending where the directory says."""
    f.seek(member.header_offset)
    local = f.read(30)
    if len(local) != 30 or local[:4] != ZIP_LOCAL_MAGIC:
        raise Refused(f"is not a whole zip: {shown(member.orig_filename)} has no local header")
    name_length, extra_length = struct.unpack("<HH", local[26:30])
    encoding = "utf-8" if member.flag_bits & ZIP_UTF8 else "cp437"
    if f.read(name_length) != member.orig_filename.encode(encoding):
        raise Refused(f"holds {shown(member.orig_filename)}, whose local header names another file")
    raw = Slice(f, member.header_offset + 30 + name_length + extra_length, member.compress_size)
    stream = {zipfile.ZIP_STORED: lambda: raw,
              zipfile.ZIP_DEFLATED: lambda: Decompressed(raw, Inflater()),
              zipfile.ZIP_BZIP2: lambda: Decompressed(raw, bz2.BZ2Decompressor())}[member.compress_type]()
    unpacked, crc = 0, 0
    while piece := stream.read(CHUNK):
        unpacked += len(piece)
        if unpacked > member.file_size:
            raise Refused(f"holds {shown(member.orig_filename)}, which unpacks to more than the {member.file_size} "
                          "bytes it declares")
        crc = zlib.crc32(piece, crc)
        yield piece
    if unpacked < member.file_size:
        raise Refused(f"is not a whole zip: {shown(member.orig_filename)} unpacks to fewer bytes than it declares")
    if raw.left:
        raise Refused(f"holds {shown(member.orig_filename)}, with bytes after the end of its compressed data")
    if crc != member.CRC:
        raise Refused(f"holds {shown(member.orig_filename)}, whose CRC does not match")


# What a damaged zip makes zipfile, zlib and bz2 raise.
ZIP_ERRORS = (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, OSError, zlib.error, ValueError,
              NotImplementedError, UnicodeDecodeError)


def read_zip(path, unpack_member):
    """Hands each checked member of the zip at path, with its name's parts
    and its data's pieces, to unpack_member, which spends what it unpacks
    from the budget it is given."""
    budget = Budget()
    try:
        with open(path, "rb") as f, zipfile.ZipFile(ZipFileReads(f)) as archive:
            for member, parts in zip_members(archive):
                unpack_member(member, parts, zip_member_data(f, member), budget)
    except ZIP_ERRORS as error:
        raise Refused(f"is not a whole zip: {error}") from None


def count_member(member, parts, data, budget):
    for piece in data:
        budget.spend(len(piece))


def check_zip(path):
    read_zip(path, count_member)


def open_folder(name, folder):
    """A file descriptor of the folder name in the folder open at folder,
    made if missing, never a link."""
    try:
        os.mkdir(name, 0o755, dir_fd=folder)
    except FileExistsError:
        pass
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)


def write_member(member, parts, data, budget, root):
    """The member under the folder open at root, its folders made as they
    are needed; a file is made anew, and each piece is spent from the
    budget before it is written."""
    folders = [root]
    try:
        for part in parts[:-1] if not member.is_dir() else parts:
            folders.append(open_folder(part, folders[-1]))
        if member.is_dir():
            # Its data, which can only be refused: a folder declares none.
            for _ in data:
                pass
            return
        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=folders[-1])
        try:
            for piece in data:
                budget.spend(len(piece))
                view = memoryview(piece)
                while view:
                    view = view[os.write(out, view):]
        finally:
            os.close(out)
    except OSError as error:
        raise Refused(f"cannot be unpacked: {shown(member.orig_filename)}: {error.strerror}") from None
    finally:
        for folder in reversed(folders[1:]):
            os.close(folder)


def unpack_zip(path, folder):
    """Unpacks the zip into folder, then prints its member names, as shown()
    shows them, one a line in byte order: a name that is not plain cannot
    be taken for another or split across lines, and no rebuilt zip's name
    is one."""
    names = []

    def unpack_member(member, parts, data, budget):
        names.append(shown(member.orig_filename))
        write_member(member, parts, data, budget, root)
    try:
        root = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as error:
        raise Refused(f"cannot be unpacked into {folder}: {error.strerror}") from None
    try:
        if os.listdir(root):
            raise Refused(f"cannot be unpacked into {folder}, which is not empty")
        read_zip(path, unpack_member)
    finally:
        os.close(root)
    for name in sorted(names, key=lambda name: name.encode()):
        print(name)


# What a damaged compressed tar archive makes tarfile and its decompressors
# raise.
TAR_ERRORS = (tarfile.TarError, EOFError, OSError, zlib.error, lzma.LZMAError, ValueError,
              *((zstandard.ZstdError,) if zstandard else ()))


def tar_members(stream, budget):
    """The members of the tar archive that stream decompresses, each within
    the limits on names, and no more than MEMBERS_MAX of them; then the
    stream read to its end."""
    reader = TarStream(stream, budget)
    with tarfile.open(fileobj=reader, mode="r:") as archive:
        for count, member in enumerate(archive, 1):
            if count > MEMBERS_MAX:
                raise Refused(f"holds more than {MEMBERS_MAX} members")
            if max(len(name.encode("utf-8", "surrogateescape")) for name in (member.name, member.linkname)) \
                    > NAME_MAX:
                raise Refused(f"holds a member whose name or link is longer than {NAME_MAX} bytes")
            if member.name.count("/") >= DEPTH_MAX:
                raise Refused(f"holds {shown(member.name)}, which lies more than {DEPTH_MAX} folders deep")
            if len(archive.pax_headers) > PAX_GLOBAL_MAX:
                raise Refused(f"holds pax global headers of more than {PAX_GLOBAL_MAX} records")
            yield member
            reader.next_member()
    reader.drain()


def check_tar(path):
    try:
        with open(path, "rb") as f, gzip.GzipFile(fileobj=f) as stream:
            check_tar_members(tar_members(stream, Budget()))
    except TAR_ERRORS as error:
        raise Refused(f"is not a whole gzip'd tar archive: {error}") from None


def check_tar_members(members):
    """Each member a plain file, a folder or a relative link that stays in
    the archive's folder; no two of one name, as a tool reads it ('.' and
    empty parts go no deeper), since tools differ in which one they take;
    and no link passed through, by a member's name or a link's target,
    since a check of names alone cannot see where it leads."""
    seen, links = set(), {}
    for member in members:
        if not safe_member(member.name):
            raise Refused(f"holds a member named {shown(member.name)}, outside its folder")
        name = "/".join(plain_parts(member.name))
        if name in seen:
            raise Refused(f"holds {shown(member.name)} twice, by names that differ only in '.' or empty parts")
        seen.add(name)
        if member.isfile() or member.isdir():
            continue
        if not member.issym() or link_folders(member.name, member.linkname) is None:
            raise Refused(f"holds {shown(member.name)}, a link or device that leads outside its folder")
        links[name] = member.linkname
    for name in seen:
        passed = [prefix for prefix in prefixes(plain_parts(name)) if prefix in links]
        if passed:
            raise Refused(f"holds {shown(name)}, whose name leads through the link {shown(passed[0])}")
    for name, target in links.items():
        passed = [folder for folder in link_folders(name, target) if folder in links]
        if passed:
            raise Refused(f"holds {shown(name)}, a link that leads through the link {shown(passed[0])}")


def plain_parts(path):
    return [part for part in path.split("/") if part not in ("", ".")]


def prefixes(parts):
    """The folders a path of parts goes through, each as a name."""
    return ["/".join(parts[:depth]) for depth in range(1, len(parts))]


def link_folders(name, target):
    """The folders a relative symbolic link at name goes through to reach
    its target, read as names alone, its own folder's among them; or None
    if it leads outside the archive's folder."""
    if target.startswith("/"):
        return None
    parts = plain_parts(name)[:-1]
    folders = prefixes(parts) + ["/".join(parts)]
    steps = plain_parts(target)
    for number, part in enumerate(steps):
        if part != "..":
            parts.append(part)
        else:
            parts.pop()
            if not parts:
                return None
        if number < len(steps) - 1:
            folders.append("/".join(parts))
    return folders


class Blocks:
    """The data of the member libarchive is reading, as a file to read:
    libarchive hands it out in blocks of its own size, so no more than one
    block beyond what was asked for is held."""

    def __init__(self, entry):
        self.blocks, self.pending = iter(entry.get_blocks()), b""

    def read(self, size=-1):
        while size < 0 or len(self.pending) < size:
            block = next(self.blocks, None)
            if block is None:
                break
            self.pending += bytes(block)
        if size < 0:
            size = len(self.pending)
        data, self.pending = self.pending[:size], self.pending[size:]
        return data


def ar_entries(path):
    """The ar archive at path as libarchive reads it, each member whole."""
    return libarchive_module().file_reader(path, format_name="ar", filter_name="none")


def libarchive_module():
    """python3-libarchive-c, imported only where a .deb is read: it finds
    its library through ctypes' find_library, which runs ldconfig."""
    import libarchive
    return libarchive


def ar_names(path):
    """The names of the ar archive's members, read before any member is: no
    more than a .deb holds."""
    names = []
    with ar_entries(path) as archive:
        for entry in archive:
            names.append(entry.pathname)
            if len(names) > 3:
                raise Refused("is not a Debian package (it holds more than 3 members)")
    return names


def deb_member_stream(name, raw):
    """The decompressed data of a .deb's member name (control.tar.* or
    data.tar.*), read from raw, with the decompressor's memory bounded."""
    compression = name.partition(".tar")[2]
    if compression == "":
        return raw
    if compression == ".gz":
        return gzip.GzipFile(fileobj=raw)
    if compression == ".xz":
        return Decompressed(raw, lzma.LZMADecompressor(lzma.FORMAT_XZ, memlimit=XZ_MEMORY_MAX))
    if compression == ".zst":
        if zstandard is None:
            raise Refused(f"holds {shown(name)}, compressed with zstd, which is not read here without "
                          "python3-zstandard, the one reader whose memory can be bounded")
        return zstandard.ZstdDecompressor(max_window_size=ZSTD_WINDOW_MAX).stream_reader(
            raw, read_across_frames=True)
    raise Refused(f"holds {shown(name)}, whose compression is not read here within bounds (only gz, xz, zst "
                  "or none are)")


def check_deb(path):
    """An ar archive of debian-binary, control.tar.* and data.tar.*, each
    member whole, and each of the two archives a whole tar archive whose
    members check_tar_members takes. libarchive reads the ar archive; the
    tar archives inside are read here, within the limits above, since
    libarchive bounds neither their headers nor their decompressors'
    memory, and python3-libarchive-c sets no option that would."""
    try:
        names = ar_names(path)
        if names[:1] != ["debian-binary"] or len(names) != 3 or not names[1].startswith("control.tar") \
                or not names[2].startswith("data.tar"):
            raise Refused(f"is not a Debian package (its members are {', '.join(shown(name) for name in names)})")
        budget = Budget()
        with ar_entries(path) as archive:
            for entry in archive:
                name = entry.pathname
                if name == "debian-binary":
                    budget.spend(sum(len(block) for block in entry.get_blocks()))
                    continue
                try:
                    check_tar_members(tar_members(deb_member_stream(name, Blocks(entry)), budget))
                except Refused as error:
                    raise Refused(f"is not a Debian package dpkg and apt read alike ({shown(name)} {error})") \
                        from None
                except TAR_ERRORS as error:
                    raise Refused(f"is not a whole Debian package ({shown(name)}: {error})") from None
    except libarchive_module().ArchiveError as error:
        if not starts_as_ar(path):
            raise Refused("is not a Debian package (no ar header)") from None
        raise Refused(f"is not a whole Debian package ({error.msg})") from None


def starts_as_ar(path):
    """Whether the file starts as an ar archive does."""
    with open(path, "rb") as f:
        return f.read(len(AR_MAGIC)) == AR_MAGIC


def rpm_header(f, offset, size, what):
    """(index entries, data store, end) of the header at offset in the RPM
    open at f, size bytes long, within rpm's own limits and RPM_HEADER_MAX,
    read only once its size is known to be within them."""
    f.seek(offset)
    intro = f.read(16)
    if intro[:8] != HEADER_MAGIC:
        raise Refused(f"is not an RPM (no {what} header)")
    if len(intro) != 16:
        raise Refused(f"is not a whole RPM (its {what} header is cut short)")
    count, length = struct.unpack(">II", intro[8:])
    if count > HEADER_MAX_TAGS or length > HEADER_MAX_DATA or 16 * count + length > RPM_HEADER_MAX:
        raise Refused(f"is not an RPM (its {what} header claims {count} tags and {length} bytes)")
    end = offset + 16 + 16 * count + length
    if end > size:
        raise Refused(f"is not a whole RPM (its {what} header claims more bytes than the file holds)")
    index = f.read(16 * count)
    entries = [struct.unpack(">iIiI", index[16 * i:16 * i + 16]) for i in range(count)]
    for tag, kind, at, n in entries:
        if at < 0 or at > length:
            raise Refused(f"is not an RPM (tag {tag} of its {what} header points outside it)")
    return entries, f.read(length), end


def read_rpm(path):
    """(signature header entries, its data store, the main header's bytes,
    and the size of all after the signature header), the payload unread."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if f.read(RPM_LEAD)[:4] != RPM_MAGIC or size < RPM_LEAD:
            raise Refused("is not an RPM (no lead)")
        signature, store, end = rpm_header(f, RPM_LEAD, size, "signature")
        start = end + (-end % 8)
        _, _, header_end = rpm_header(f, start, size, "main")
        if header_end >= size:
            raise Refused("is not a whole RPM (it has no payload)")
        f.seek(start)
        header = f.read(header_end - start)
    return signature, store, header, size - start


# The tags of a signature header that signing changes: the region trailer,
# whose index it counts, and the space rpmsign leaves for signatures, which
# holds zeros only.
HEADER_SIGNATURES, RESERVEDSPACE = 62, 1008
# Bytes of one value of each fixed-size tag type.
TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}
STRING, STRING_ARRAY, I18NSTRING = 6, 8, 9


def tag_value(store, kind, at, count):
    """A tag's type, count and bytes in its header's data store."""
    if kind in TYPE_SIZES:
        end = at + TYPE_SIZES[kind] * count
    elif kind in (STRING, STRING_ARRAY, I18NSTRING):
        end = at
        for _ in range(1 if kind == STRING else count):
            end = store.find(b"\0", end) + 1
            if end == 0:
                raise Refused("is not an RPM (a string of its signature header has no end)")
    else:
        raise Refused(f"is not an RPM (its signature header holds a tag of type {kind})")
    if end > len(store):
        raise Refused("is not an RPM (a tag of its signature header lies outside it)")
    return kind, count, store[at:end]


def signature_tags(path):
    entries, store, _, _ = read_rpm(path)
    return {tag: tag_value(store, kind, at, count) for tag, kind, at, count in entries}


# Where each type of value starts in a header's data store: rpm aligns a
# number to its width and pads with zeros.
TYPE_ALIGN = {3: 2, 4: 4, 5: 8}


def region_trailer_of(entries, store):
    """The signature header's first entry is its region's trailer, 16 bytes
    at the store's end, counting every entry, as rpmsign writes it."""
    tag, kind, at, count = entries[0]
    wanted = struct.pack(">iIiI", HEADER_SIGNATURES, BIN, -16 * len(entries), 16)
    if (tag, kind, at, count) != (HEADER_SIGNATURES, BIN, len(store) - 16, 16) or store[at:] != wanted:
        raise Refused("has a signature header whose region is not the one rpm writes")


def covered(entries, store):
    """Every byte of the signature header's data store belongs to one tag,
    or is a zero that aligns the next: rpm reads only what its tags point
    at, so any other byte would reach the user unchecked."""
    spans = []
    for tag, kind, at, count in entries:
        end = at + len(tag_value(store, kind, at, count)[2])
        spans.append((at, end, kind, tag))
    position = 0
    for at, end, kind, tag in sorted(spans):
        gap = store[position:at]
        if at < position:
            raise Refused(f"has tag {tag} of its signature header overlapping another")
        if len(gap) >= TYPE_ALIGN.get(kind, 1) or gap.strip(b"\0") or at % TYPE_ALIGN.get(kind, 1):
            raise Refused(f"carries {len(gap)} bytes in its signature header that no tag holds")
        position = end
    if position != len(store):
        raise Refused(f"carries {len(store) - position} bytes in its signature header that no tag holds")


def rpm_checked_by_rpm(path):
    """rpm's own reading of the package, its digests and each signature it
    finds: every line OK, or NOKEY where rpm has no key (the signatures are
    checked by gpgv, which knows revocation and expiry)."""
    said = bounded_run(["rpmkeys", *RPM_OWN_CONFIG, "--checksig", "--verbose", path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="backslashreplace")
    lines = [line.strip() for line in said.stdout.splitlines()[1:]]
    bad = [line for line in lines if not (line.endswith(": OK") or line.endswith(": NOKEY"))]
    if bad or not lines:
        raise Refused(f"fails rpm's own check: {bad[0] if bad else 'rpmkeys said nothing'}")


def rpm_signed_like(release, rebuilt):
    """The release's signature header is the rebuilt RPM's with OpenPGP
    signatures of the header added, and nothing else: the same other tags
    with the same values, the space left for signatures shrunk by as much
    as they take and holding only zeros, no byte that no tag holds, and
    every signature one rpm reads; the signatures themselves are checked by
    key. rpm's bindings and tools give the signature header's tags merged
    into the main header's, so its index and store are read here; check_rpm
    has seen that every byte of it is a tag's."""
    ours, ours_store, _, ours_after = read_rpm(release)
    theirs, theirs_store, _, theirs_after = read_rpm(rebuilt)
    if 16 * len(ours) + len(ours_store) != 16 * len(theirs) + len(theirs_store) or ours_after != theirs_after:
        raise Refused("has a signature header of another size than the rebuilt RPM's, which signing keeps")
    ours = {tag: tag_value(ours_store, kind, at, count) for tag, kind, at, count in ours}
    theirs = {tag: tag_value(theirs_store, kind, at, count) for tag, kind, at, count in theirs}
    skipped = {HEADER_SIGNATURES, RESERVEDSPACE, RSAHEADER, DSAHEADER}
    added = sorted(set(ours) - set(theirs) - skipped)
    if added:
        raise Refused(f"has tags {added} in its signature header, which the rebuilt RPM's lacks")
    for tag in sorted(set(theirs) - skipped):
        if ours.get(tag) != theirs[tag]:
            raise Refused(f"has tag {tag} of its signature header other than the rebuilt RPM's")
    for tag in (RSAHEADER, DSAHEADER):
        if tag in ours and ours[tag][0] != BIN:
            raise Refused(f"has tag {tag} of its signature header, a signature, of type {ours[tag][0]}")
    if RESERVEDSPACE in ours and ours[RESERVEDSPACE][2].strip(b"\0"):
        raise Refused("carries bytes other than zeros in its signature header's reserved space")


def check_rpm(path):
    """Its headers within the file, and as long as its signature header
    says the header and payload are (rpm's SIZE or LONGSIZE); its signature
    header's region as rpm writes it and every byte of it a tag's (rpm's
    tools skip what no tag points at); then rpm's own check."""
    entries, store, _, after_signature = read_rpm(path)
    region_trailer_of(entries, store)
    covered(entries, store)
    check_rpm_size(entries, store, after_signature)
    rpm_checked_by_rpm(path)


def check_rpm_size(entries, store, after_signature):
    for tag, kind, at, _ in entries:
        if (tag, kind) in ((SIZE, INT32), (LONGSIZE, INT64)):
            width = 4 if kind == INT32 else 8
            if at + width > len(store):
                raise Refused("is not an RPM (its size lies outside its signature header)")
            size = int.from_bytes(store[at:at + width], "big")
            if size != after_signature:
                raise Refused(f"is not a whole RPM (it says it holds {size} bytes after its signature, "
                              f"not {after_signature})")
            return
    raise Refused("is not an RPM rpm writes (its signature header gives no size)")


def check_msi(path):
    """A compound file as olefile reads it, refusing what it finds wrong
    rather than reading around it, and each of its streams read whole: a
    file cut short loses sectors a stream or the allocation table still
    uses. olefile reads no more than the file holds, which the copy bounds
    to FILE_MAX."""
    try:
        with olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT) as compound:
            streams = compound.listdir(streams=True, storages=False)
            if len(streams) > MEMBERS_MAX:
                raise Refused(f"holds more than {MEMBERS_MAX} streams")
            for stream in streams:
                with compound.openstream(stream) as data:
                    while data.read(CHUNK):
                        pass
    except OSError as error:
        if not olefile.isOleFile(path):
            raise Refused("is not an MSI (no compound file header)") from None
        raise Refused(f"is not a whole MSI ({error})") from None


# A detached signature as gpg --armor writes it: one armour, with no
# header line, and nothing before or after it. gpgv skips any text around
# an armour, and its headers, so a good signature could carry bytes no
# signature covers to whoever downloads it.
ARMOUR = re.compile(rb"-----BEGIN PGP SIGNATURE-----\n\n(?:[A-Za-z0-9+/]{1,76}={0,2}\n)+"
                    rb"=[A-Za-z0-9+/]{4}\n-----END PGP SIGNATURE-----\n\Z")
# Far more than a few signatures (an Ed25519 one is 119 bytes, an RSA
# 4096 one under 600), as release_snapshot.py bounds SHA256SUMS.asc.
SIGNATURE_MAX = release_snapshot.SIGNATURE_MAX
# A packet as gpg --list-packets announces it, and the tag of a signature.
PACKET = re.compile(r"# off=[0-9]+ ctb=[0-9a-f]+ tag=([0-9]+) ")
SIGNATURE_PACKET = "2"


def bounded_run(argv, **options):
    """subprocess.run within the time one file may take to read."""
    try:
        return subprocess.run(argv, timeout=FILE_SECONDS, **options)
    except subprocess.TimeoutExpired:
        raise Refused(f"takes {argv[0]} more than {FILE_SECONDS} s to read") from None


def check_asc(path):
    """One armour of OpenPGP signatures and nothing else: its form here,
    its packets as gpg reads them (every one a signature; two while the
    release key is replaced)."""
    with open(path, "rb") as f:
        data = f.read(SIGNATURE_MAX + 1)
    if len(data) > SIGNATURE_MAX:
        raise Refused(f"is longer than {SIGNATURE_MAX} bytes, more than a few signatures")
    if not ARMOUR.match(data):
        raise Refused("is not one armoured OpenPGP signature and nothing else (text before or after it, "
                      "or armour headers)")
    with tempfile.TemporaryDirectory() as home:
        said = bounded_run(["gpg", "--homedir", home, "--batch", "--no-options", "--list-packets"],
                           input=data, capture_output=True)
    tags = PACKET.findall(said.stdout.decode("ascii", "replace"))
    if said.returncode or not tags:
        raise Refused("holds no OpenPGP packets gpg can read")
    if any(tag != SIGNATURE_PACKET for tag in tags):
        raise Refused(f"holds OpenPGP packets other than signatures (tags {', '.join(sorted(set(tags)))})")


# Each kind of file a release holds, by how its name ends (the first that
# fits): how it is checked before any tool reads it, and how verify-release
# compares it with the rebuild's. script/package makes a kind with its
# function pack_KIND, and verify-release compares with compare_COMPARED:
#   bytes   byte for byte
#   rpm     byte for byte once both lose their signature headers
#   zip     member by member, the exe without its signature, then the zip
#           the rebuild packs around the release's exe
#   msi     made again from that zip's tree, with the release's signature
#           put onto it
#   signature  not compared: checked by the release key
# A kind with no pack function is made by script/package's own steps (the
# source archive, the bill of materials, signatures, COMMIT).
#   ending            kind         check       compared
KINDS = [
    (".asc",           "signature", check_asc,  "signature"),
    (".deb",           "deb",       check_deb,  "bytes"),
    (".rpm",           "rpm",       check_rpm,  "rpm"),
    (".zip",           "zip",       check_zip,  "zip"),
    (".msi",           "msi",       check_msi,  "msi"),
    ("-static.tar.gz", "static",    check_tar,  "bytes"),
    (".tar.gz",        "source",    check_tar,  "bytes"),
]


def kind_of(name):
    """(kind, check, compared) of a file of the release, or None for a file
    read as bytes only (text)."""
    for ending, kind, checker, compared in KINDS:
        if name.endswith(ending):
            return kind, checker, compared
    return None


def check(path):
    found = kind_of(path)
    if found:
        found[1](path)


def print_kinds(names):
    for name in names:
        found = kind_of(name)
        if found:
            print(name, found[0], found[2])


def rpm_signature(path, folder):
    """Writes each OpenPGP signature of the RPM's header to folder/rpm.sig.TAG
    and the header they sign to folder/rpm.header; prints each signature's
    file name."""
    entries, store, header, _ = read_rpm(path)
    found = [(tag, store[at:at + count]) for tag, kind, at, count in entries
             if tag in (RSAHEADER, DSAHEADER)]
    for tag, kind, at, count in entries:
        if tag in (RSAHEADER, DSAHEADER) and (kind != BIN or at + count > len(store)):
            raise Refused("is not an RPM (its signature lies outside its header, or is not binary)")
    if not found:
        raise Refused("carries no OpenPGP signature")
    with open(os.path.join(folder, "rpm.header"), "wb") as f:
        f.write(header)
    for tag, signature in found:
        with open(os.path.join(folder, f"rpm.sig.{tag}"), "wb") as f:
            f.write(signature)
        print(os.path.join(folder, f"rpm.sig.{tag}"))


# Scoop's manifest, the one of the manifests whose base URL is plain to
# read: script/manifests writes each download as BASE_URL/<file>, and the
# homepage as --homepage or BASE_URL.
MANIFEST_MAX = release_snapshot.MANIFEST_MAX
# A URL as it can stand unquoted in winget's YAML and Scoop's JSON, and be
# shown: a scheme, a host, and a path of plain characters, no query.
PLAIN_URL = re.compile(r"https://[A-Za-z0-9.-]+(?::[0-9]+)?(?:/[A-Za-z0-9._~%+-]+)*\Z")


def manifest_base(path):
    """Prints the base URL and the homepage the Scoop manifest at path
    names, one a line: the URL of its first download without the file's
    name, which must be a zip of the release."""
    with open(path, "rb") as f:
        data = f.read(MANIFEST_MAX + 1)
    if len(data) > MANIFEST_MAX:
        raise Refused(f"is longer than {MANIFEST_MAX} bytes")
    try:
        manifest = json.loads(data)
        url = next(iter(manifest["architecture"].values()))["url"]
        homepage = manifest["homepage"]
    except (ValueError, KeyError, TypeError, StopIteration, AttributeError):
        raise Refused("is not a Scoop manifest as script/manifests writes it") from None
    if not isinstance(url, str) or not isinstance(homepage, str):
        raise Refused("is not a Scoop manifest as script/manifests writes it")
    base, _, name = url.rpartition("/")
    for what, value in (("download", base), ("homepage", homepage)):
        if not PLAIN_URL.match(value):
            raise Refused(f"names a {what} URL that is not a plain https URL: {shown(value)}")
    if not name.endswith(".zip"):
        raise Refused(f"names a download that is no zip: {shown(name)}")
    print(base)
    print(homepage)


# rpm with Debian's rpmrc and macros alone: a macro file in /etc/rpm or in
# the caller's home can run a command (%(...)) in every rpm call, as root.
RPM_OWN_CONFIG = ["--rcfile", "/usr/lib/rpm/rpmrc", "--macros", "/usr/lib/rpm/macros"]
# The fields that must say, byte for byte, what the file's name says, as
# each tool names them.
DEB_FIELDS = {"name": "Package", "version": "Version", "architecture": "Architecture"}
RPM_FIELDS = {"name": "NAME", "version": "VERSION", "release": "RELEASE", "architecture": "ARCH"}


def printed_fields(argv, fields):
    """{field: bytes} from argv, which prints them one a line: a value that
    holds a line end is refused rather than split."""
    said = subprocess.run(argv, capture_output=True)
    if said.returncode:
        why = said.stderr.decode("utf-8", "backslashreplace").strip().splitlines()
        raise Refused(f"cannot be read by {argv[0]}: {why[-1] if why else 'it failed'}")
    values = said.stdout.split(b"\n")
    if len(values) != len(fields) + 1 or values[-1]:
        raise Refused(f"holds a line end in one of its fields {', '.join(fields)}")
    return dict(zip(fields, values))


def deb_fields(path):
    fields = list(DEB_FIELDS.values())
    return printed_fields(["dpkg-deb", "--show", "--showformat=" + "".join(f"${{{f}}}\\n" for f in fields), path],
                          fields)


def rpm_fields(path):
    """Also BUILDTIME, which dates the repository."""
    fields = [*RPM_FIELDS.values(), "BUILDTIME"]
    return printed_fields(["rpm", *RPM_OWN_CONFIG, "--query", "--package", "--nosignature", "--nodigest",
                           "--queryformat", "".join(f"%{{{f}}}\\n" for f in fields), path], fields)


def check_package(path):
    """A .deb or .rpm whose name packaging/targets gives, and whose fields
    say the same: prints its kind, its architecture and an RPM's build
    time."""
    name = os.path.basename(path)
    expected = release.package(name)
    if expected is None:
        raise Refused("is no .deb or .rpm of a target in packaging/targets")
    names, said = (DEB_FIELDS, deb_fields(path)) if expected.kind == "deb" else (RPM_FIELDS, rpm_fields(path))
    for part, field in names.items():
        wanted = getattr(expected, part).encode()
        if said[field] != wanted:
            raise Refused(f"says {field} {release_snapshot.shown(said[field])}, where its name and "
                          f"packaging/targets say {release_snapshot.shown(wanted)}")
    if expected.kind == "deb":
        print("deb", expected.architecture)
        return
    if not re.fullmatch(rb"[0-9]+", said["BUILDTIME"]):
        raise Refused(f"says BUILDTIME {release_snapshot.shown(said['BUILDTIME'])}, which is no time")
    print("rpm", expected.architecture, said["BUILDTIME"].decode())


def refusal(where, step, *args):
    """What is wrong with the file at where, as its line says it (its name
    escaped if it is not one script/package writes), or None."""
    name = release_snapshot.shown(os.fsencode(os.path.basename(where)))
    try:
        step(*args)
    except Refused as error:
        return f"{name} {printable(str(error))}"
    except OSError as error:
        return f"{name} cannot be read: {printable(error.strerror or str(error))}"
    except MemoryError:
        return f"{name} needs more than {MEMORY_MAX} bytes of memory to read"
    return None


def check_plain(path):
    if not plain_file(path):
        raise Refused("is not a plain file")
    check(path)


def limit_memory():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = MEMORY_MAX if hard == resource.RLIM_INFINITY else min(MEMORY_MAX, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def main(argv):
    limit_memory()
    if len(argv) >= 2 and argv[0] == "check":
        # Every file, in one process, so that a release's files cost one
        # interpreter's start.
        refused = [refusal(path, check_plain, path) for path in argv[1:]]
    elif argv and argv[0] == "kinds":
        print_kinds(argv[1:])
        refused = []
    elif len(argv) == 3 and argv[0] == "rpm-signed-like":
        refused = [refusal(argv[1], rpm_signed_like, *argv[1:])]
    elif len(argv) == 3 and argv[0] == "rpm-signature":
        refused = [refusal(argv[1], rpm_signature, *argv[1:])]
    elif len(argv) == 2 and argv[0] == "package":
        refused = [refusal(argv[1], check_package, argv[1])]
    elif len(argv) == 2 and argv[0] == "manifest-base":
        refused = [refusal(argv[1], manifest_base, argv[1])]
    elif len(argv) == 3 and argv[0] == "unpack-zip":
        refused = [refusal(argv[1], unpack_zip, *argv[1:])]
    else:
        sys.exit(__doc__)
    refused = [line for line in refused if line]
    for line in refused:
        print(line, file=sys.stderr)
    sys.exit(1 if refused else 0)


if __name__ == "__main__":
    main(sys.argv[1:])
