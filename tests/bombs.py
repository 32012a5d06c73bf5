"""Archives that unpack to far more than they hold, made small and fast: a
stream of one repeated piece is written by compressing the piece once and
repeating its compressed bytes. And the cost of a command that reads one:
the peak memory of its largest process and the bytes its processes wrote."""

import bz2
import gzip
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile
import zlib

MIB = 1024 * 1024

# Run as the child of a fresh interpreter, which then reports its
# descendants' figures: the largest one's peak RSS (ru_maxrss of
# RUSAGE_CHILDREN, in KiB) and every byte they passed to write() (wchar, in
# which the kernel counts reaped children), an upper bound on what they
# wrote to disk.
MEASURE = r"""
import json, resource, subprocess, sys
done = subprocess.run(sys.argv[2:])
with open("/proc/self/io") as f:
    io = dict(line.split(": ") for line in f.read().splitlines())
with open(sys.argv[1], "w") as f:
    json.dump({"peak": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024,
               "written": int(io["wchar"])}, f)
sys.exit(done.returncode)
"""


def measured(*argv, **kwargs):
    """(subprocess.run's result, peak bytes of memory of its largest
    process, bytes its processes wrote) of argv."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as figures:
        done = subprocess.run([sys.executable, "-c", MEASURE, figures.name, *argv], capture_output=True,
                              text=True, **kwargs)
        cost = json.load(figures)
    return done, cost["peak"], cost["written"]


def zeros_deflate(size):
    """A raw deflate stream of size zero bytes (a multiple of 1 MiB): each
    MiB's part ends on a byte with a sync flush, and refers only to the
    zeros before it, so its compressed bytes repeat as they are."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    first = compressor.compress(bytes(MIB)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    again = compressor.compress(bytes(MIB)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    return first + again * (size // MIB - 1) + compressor.flush()


# bzip2's marks, 48 bits each, at the start of a block and of the end of a
# stream.
BZIP2_BLOCK, BZIP2_END = f"{0x314159265359:048b}", f"{0x177245385090:048b}"


def zeros_bzip2(size):
    """A bzip2 stream of size zero bytes (a multiple of 8 MiB): bzip2's
    blocks start and end within a byte, so the block that 8 MiB of zeros
    make is repeated bit for bit, followed by the stream's CRC of theirs."""
    one = bz2.compress(bytes(8 * MIB), 9)
    bits = bin(int.from_bytes(one, "big"))[2:].zfill(8 * len(one))
    block = bits[32:bits.rindex(BZIP2_END)]
    assert block.startswith(BZIP2_BLOCK)
    count, block_crc, crc = size // (8 * MIB), int(block[48:80], 2), 0
    for _ in range(count):
        crc = ((crc << 1 | crc >> 31) & 0xFFFFFFFF) ^ block_crc
    stream = bits[:32] + block * count + BZIP2_END + f"{crc:032b}"
    stream += "0" * (-len(stream) % 8)
    return int(stream, 2).to_bytes(len(stream) // 8, "big")


def zip_declaring(path, members):
    """A zip of (name, method, compressed data, size declared, CRC declared)
    members, written by hand: its local and central headers say what the
    caller says, whatever the data unpacks to."""
    local, central = b"", b""
    for name, method, data, size, crc in members:
        name = name.encode()
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
        central += (b"PK\x01\x02" + struct.pack("<H", 0x314) + fields
                    + struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, len(local)) + name)
        local += b"PK\x03\x04" + fields + name + data
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(members), len(members), len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + end)


def gzip_of(parts):
    """A gzip file of (bytes, count) parts: a gzip member for each part,
    count times; gzip reads members one after the other as one stream."""
    return b"".join(gzip.compress(data, 9, mtime=0) * count for data, count in parts)


def header(name, size=0, kind=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.size, info.type = size, kind
    return info.tobuf(tarfile.GNU_FORMAT)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def long_name_tar_gz(path, name, size):
    """A tar.gz whose one member, name, has a GNU long name of size bytes
    (a multiple of 1 MiB) of "a"."""
    write(path, gzip_of([(header("././@LongLink", size, tarfile.GNUTYPE_LONGNAME), 1),
                         (b"a" * MIB, size // MIB - 1), (b"a" * (MIB - 1) + b"\0", 1),
                         (header(name) + bytes(1024), 1)]))


def pax_tar_gz(path, name, size):
    """A tar.gz whose one member, name, has a pax header of size bytes (a
    multiple of 1 MiB): one comment record of "a"."""
    prefix = f"{size} comment=".encode()
    body = size - len(prefix) - 1
    write(path, gzip_of([(header("pax", size, tarfile.XHDTYPE) + prefix, 1), (b"a" * MIB, body // MIB),
                         (b"a" * (body % MIB) + b"\n", 1), (header(name) + bytes(1024), 1)]))


def many_members_tar_gz(path, name, count):
    """A tar.gz of count empty members (a multiple of 8192), named name.0
    to name.8191 over and over: no two of one name among the first 8192,
    so that only a limit on the count stops a reader before them."""
    block = b"".join(header(f"{name}.{number}") for number in range(8192))
    write(path, gzip_of([(block, count // 8192), (bytes(1024), 1)]))


def zeros_gzip_tar(path, name, size):
    """A tar.gz whose one member, name, holds size zero bytes (a multiple
    of 1 MiB)."""
    write(path, gzip_of([(header(name, size), 1), (bytes(MIB), size // MIB), (bytes(1024), 1)]))


def ar(path, members):
    """An ar archive of (name, bytes) members, as dpkg-deb writes one."""
    with open(path, "wb") as f:
        f.write(b"!<arch>\n")
        for name, data in members:
            f.write(f"{name:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(data):<10}`\n".encode())
            f.write(data + b"\n" * (len(data) % 2))


def ar_members(path):
    """[(name, bytes)] of the ar archive at path, as ar() writes one."""
    with open(path, "rb") as f:
        data = f.read()
    members, offset = [], 8
    while offset < len(data):
        header = data[offset:offset + 60]
        length = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), data[offset + 60:offset + 60 + length]))
        offset += 60 + length + length % 2
    return members


def sparse_append(path, size):
    """size zero bytes after path's end, taking no room on disk."""
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) + size)
