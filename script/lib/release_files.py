#!/usr/bin/env python3
"""What script/verify-release and script/repository check of a release's
files before anything else reads them: a download is not trusted until its
signatures and its rebuild say so, and the tools that read it later (unzip,
tar, rpm, osslsigncode) would follow a symlink, a ../ or an absolute name out
of their folder, or read a length the file does not hold.

    release_files.py check FILE...         each file is what its name says,
                                           whole, and names nothing outside;
                                           one line for each file that is not
    release_files.py rpm-signature RPM SIG HEADER
                                           writes the RPM's OpenPGP header
                                           signature to SIG and the header it
                                           signs to HEADER
    release_files.py rpm-digests RPM       rpm finds its header's and
                                           payload's digests match
    release_files.py package FILE          a .deb or .rpm whose name is one of
                                           packaging/targets, of any version,
                                           and whose own name, version and
                                           architecture fields say the same:
                                           prints "deb ARCHITECTURE" or "rpm
                                           ARCHITECTURE BUILDTIME", the
                                           architecture as packaging/targets
                                           gives it

Each says what is wrong on standard error and exits 1.
"""

import os
import re
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

import release_snapshot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "packaging"))
import release  # noqa: E402

# Far more than any archive of a release unpacks to (the source archive, a
# few megabytes), and little enough to check in seconds.
UNPACKED_MAX = 256 * 1024 * 1024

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

OLE_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
FREE_SECTOR = 0xFFFFFFFF
AR_MAGIC = b"!<arch>\n"


class Refused(Exception):
    pass


def plain_file(path):
    """A regular file, not a link to one: a link could lead to /dev/zero or
    to a file outside the release."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def safe_member(name):
    """A member name that stays inside the folder it is unpacked into."""
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    return all(part not in ("..",) for part in name.split("/"))


def check_zip(path):
    try:
        with zipfile.ZipFile(path) as archive:
            names = set()
            for member in archive.infolist():
                if not safe_member(member.filename):
                    raise Refused(f"holds a member named {member.filename!r}, outside its folder")
                if member.filename in names:
                    raise Refused(f"holds {member.filename} twice")
                names.add(member.filename)
                mode = member.external_attr >> 16
                # Only a Unix entry's type is read by unzip; one without a
                # type is a plain file.
                if member.create_system == 3 and stat.S_IFMT(mode) not in (0, stat.S_IFREG, stat.S_IFDIR):
                    raise Refused(f"holds {member.filename}, which is not a plain file or folder (a link?)")
            # Under a member that is a file, nothing: unpacking would need a
            # folder of that name.
            for name in names:
                parts = name.rstrip("/").split("/")
                for depth in range(1, len(parts)):
                    if "/".join(parts[:depth]) in names:
                        raise Refused(f"holds {name} under a member that is not a folder")
            # Bounded work whatever the zip claims: a release's zip unpacks
            # to well under a megabyte.
            if sum(member.file_size for member in archive.infolist()) > UNPACKED_MAX:
                raise Refused(f"unpacks to more than {UNPACKED_MAX} bytes")
            bad = archive.testzip()
            if bad is not None:
                raise Refused(f"holds {bad}, whose CRC does not match")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, OSError, zlib.error,
            NotImplementedError, ValueError) as error:
        raise Refused(f"is not a whole zip: {error}") from None


def check_tar(path):
    try:
        with tarfile.open(path, "r:gz") as archive:
            unpacked = 0
            for member in archive:
                unpacked += member.size
                if unpacked > UNPACKED_MAX:
                    raise Refused(f"unpacks to more than {UNPACKED_MAX} bytes")
                if not safe_member(member.name):
                    raise Refused(f"holds a member named {member.name!r}, outside its folder")
                if not (member.isfile() or member.isdir()):
                    if member.issym() and safe_link(member.name, member.linkname):
                        continue
                    raise Refused(f"holds {member.name}, a link or device that leads outside its folder")
    except (tarfile.TarError, EOFError, OSError, zlib.error) as error:
        raise Refused(f"is not a whole gzip'd tar archive: {error}") from None


def safe_link(name, target):
    """A relative symbolic link that resolves inside the archive's folder."""
    if target.startswith("/"):
        return False
    depth = len(name.split("/")) - 1
    for part in target.split("/"):
        if part == "..":
            depth -= 1
            if depth < 1:
                return False
        elif part not in ("", "."):
            depth += 1
    return True


def check_deb(path):
    """An ar archive of debian-binary, control.tar.* and data.tar.*, each
    member whole."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if f.read(8) != AR_MAGIC:
            raise Refused("is not a Debian package (no ar header)")
        names = []
        offset = 8
        while offset < size:
            f.seek(offset)
            header = f.read(60)
            if len(header) != 60 or header[58:60] != b"`\n":
                raise Refused("is not a whole Debian package (a member's header is cut short)")
            try:
                length = int(header[48:58].decode("ascii").strip())
            except ValueError:
                raise Refused("is not a whole Debian package (a member's size is not a number)") from None
            offset += 60 + length + length % 2
            if offset - length % 2 > size:
                raise Refused("is not a whole Debian package (a member is cut short)")
            names.append(header[:16].decode("ascii", "replace").strip().rstrip("/"))
    if names[:1] != ["debian-binary"] or len(names) != 3 or not names[1].startswith("control.tar") \
            or not names[2].startswith("data.tar"):
        raise Refused(f"is not a Debian package (its members are {', '.join(names)})")


def rpm_header(data, offset, what):
    """(index entries, data store offset, end) of the header at offset,
    within data and rpm's own limits."""
    if data[offset:offset + 8] != HEADER_MAGIC:
        raise Refused(f"is not an RPM (no {what} header)")
    if offset + 16 > len(data):
        raise Refused(f"is not a whole RPM (its {what} header is cut short)")
    count, length = struct.unpack(">II", data[offset + 8:offset + 16])
    if count > HEADER_MAX_TAGS or length > HEADER_MAX_DATA:
        raise Refused(f"is not an RPM (its {what} header claims {count} tags and {length} bytes)")
    store = offset + 16 + 16 * count
    end = store + length
    if end > len(data):
        raise Refused(f"is not a whole RPM (its {what} header claims more bytes than the file holds)")
    entries = [struct.unpack(">iIiI", data[offset + 16 + 16 * i:offset + 32 + 16 * i]) for i in range(count)]
    for tag, kind, at, n in entries:
        if at < 0 or at > length:
            raise Refused(f"is not an RPM (tag {tag} of its {what} header points outside it)")
    return entries, store, end


def read_rpm(path):
    """(signature header entries, its data store, the RPM's bytes, the main
    header's start and end)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != RPM_MAGIC or len(data) < RPM_LEAD:
        raise Refused("is not an RPM (no lead)")
    signature, store, end = rpm_header(data, RPM_LEAD, "signature")
    start = end + (-end % 8)
    _, _, header_end = rpm_header(data, start, "main")
    if header_end >= len(data):
        raise Refused("is not a whole RPM (it has no payload)")
    return signature, store, data, start, header_end


def check_rpm(path):
    """Its headers within the file, and as long as its signature header
    says the header and payload are (rpm's SIZE or LONGSIZE)."""
    entries, store, data, start, _ = read_rpm(path)
    for tag, kind, at, _ in entries:
        if (tag, kind) in ((SIZE, INT32), (LONGSIZE, INT64)):
            width = 4 if kind == INT32 else 8
            if store + at + width > start:
                raise Refused("is not an RPM (its size lies outside its signature header)")
            size = int.from_bytes(data[store + at:store + at + width], "big")
            if size != len(data) - start:
                raise Refused(f"is not a whole RPM (it says it holds {size} bytes after its signature, "
                              f"not {len(data) - start})")
            return
    raise Refused("is not an RPM rpm writes (its signature header gives no size)")


def check_msi(path):
    """A compound file: its header, and as many whole sectors as it says it
    has at the least."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        header = f.read(512)
    if len(header) < 512 or header[:8] != OLE_MAGIC:
        raise Refused("is not an MSI (no compound file header)")
    shift = struct.unpack("<H", header[30:32])[0]
    if shift not in (9, 12):
        raise Refused("is not an MSI (its sector size is neither 512 nor 4096)")
    sector = 1 << shift
    fat_sectors = struct.unpack("<I", header[44:48])[0]
    if size % sector or size < sector * (1 + fat_sectors):
        raise Refused("is not a whole MSI (it ends within a sector, or before its allocation table)")
    # The allocation table's own sectors, as the header lists them, lie in
    # the file, and every sector the table gives out too: a file cut at a
    # sector's end loses sectors still in use.
    sectors = size // sector - 1
    with open(path, "rb") as f:
        for i in range(min(fat_sectors, 109)):
            number = struct.unpack("<I", header[76 + 4 * i:80 + 4 * i])[0]
            if number >= sectors:
                raise Refused("is not a whole MSI (its allocation table lies past its end)")
            f.seek((number + 1) * sector)
            table = struct.unpack(f"<{sector // 4}I", f.read(sector))
            for index, entry in enumerate(table):
                used = entry != FREE_SECTOR
                if used and i * (sector // 4) + index >= sectors:
                    raise Refused("is not a whole MSI (it ends before sectors it uses)")


CHECKS = [(".zip", check_zip), (".tar.gz", check_tar), (".deb", check_deb), (".rpm", check_rpm),
          (".msi", check_msi)]


def check(path):
    for ending, checker in CHECKS:
        if path.endswith(ending):
            checker(path)
            return
    # Files of no kind checked here (text) are read as bytes only.


def rpm_signature(path, sig_out, header_out):
    entries, store, data, start, end = read_rpm(path)
    for wanted in (RSAHEADER, DSAHEADER):
        for tag, kind, at, count in entries:
            if tag == wanted and kind == BIN:
                if store + at + count > start:
                    raise Refused("is not an RPM (its signature lies outside its header)")
                with open(sig_out, "wb") as f:
                    f.write(data[store + at:store + at + count])
                with open(header_out, "wb") as f:
                    f.write(data[start:end])
                return
    raise Refused("carries no OpenPGP signature")


# rpm with Debian's rpmrc and macros alone: a macro file in /etc/rpm or in
# the caller's home can run a command (%(...)) in every rpm call, as root.
RPM_OWN_CONFIG = ["--rcfile", "/usr/lib/rpm/rpmrc", "--macros", "/usr/lib/rpm/macros"]
# The fields that must say, byte for byte, what the file's name says, as
# each tool names them.
DEB_FIELDS = {"name": "Package", "version": "Version", "architecture": "Architecture"}
RPM_FIELDS = {"name": "NAME", "version": "VERSION", "release": "RELEASE", "architecture": "ARCH"}


def rpm_digests(path):
    said = subprocess.run(["rpmkeys", *RPM_OWN_CONFIG, "--checksig", "--nosignature", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="backslashreplace")
    lines = said.stdout.splitlines()
    if not any(line.endswith(": digests OK") for line in lines):
        raise Refused(f"fails rpm's check of its digests: {lines[0] if lines else 'rpmkeys said nothing'}")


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
        return f"{name} {error}"
    except OSError as error:
        return f"{name} cannot be read: {error.strerror}"
    return None


def check_plain(path):
    if not plain_file(path):
        raise Refused("is not a plain file")
    check(path)


def main(argv):
    if len(argv) >= 2 and argv[0] == "check":
        # Every file, in one process, so that a release's files cost one
        # interpreter's start.
        refused = [refusal(path, check_plain, path) for path in argv[1:]]
    elif len(argv) == 4 and argv[0] == "rpm-signature":
        refused = [refusal(argv[1], rpm_signature, *argv[1:])]
    elif len(argv) == 2 and argv[0] == "rpm-digests":
        refused = [refusal(argv[1], rpm_digests, argv[1])]
    elif len(argv) == 2 and argv[0] == "package":
        refused = [refusal(argv[1], check_package, argv[1])]
    else:
        sys.exit(__doc__)
    refused = [line for line in refused if line]
    for line in refused:
        print(line, file=sys.stderr)
    sys.exit(1 if refused else 0)


if __name__ == "__main__":
    main(sys.argv[1:])
