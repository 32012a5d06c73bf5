"""script/lib/release_files.py's readers, on archives made to hurt them:
zip names, kinds and data it must refuse, what unpack-zip writes and where
it will not, tar headers, names and members past their limits, a .deb in
each compression dpkg-deb writes and in those it refuses, and the memory
and writes of reading each bomb, measured in a process of its own.

    release_files_test.py [unittest options]
"""

import bz2
import gzip
import io
import lzma
import os
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
import zlib

import zstandard

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "script", "lib"))
import bombs  # noqa: E402
import release_files  # noqa: E402
import suite  # noqa: E402
from bombs import MIB  # noqa: E402

READER = os.path.join(TOP, "script", "lib", "release_files.py")
GIB = 1024 * MIB
STORED, DEFLATED, BZIP2 = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2


def deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def stored(name, data=b"x"):
    """A zip_declaring member that declares what it holds."""
    return name, STORED, data, len(data), zlib.crc32(data)


def zeros_crc(size):
    crc = 0
    for _ in range(size // MIB):
        crc = zlib.crc32(bytes(MIB), crc)
    return crc


def tar_of(members, **options):
    """A tar archive of (TarInfo, bytes) members, as bytes."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT, **options) as archive:
        for info, data in members:
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def member(name, data=b"", kind=tarfile.REGTYPE, link="", pax=None):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.pax_headers = kind, link, pax or {}
    return info, data


def refusal(step, path):
    """What release_files.py says of path, without its file's name, or
    None. Each call is a run of its own, as each command is: the budget of
    a run starts with its process, and this one reads every case."""
    release_files.Budget.run_left = release_files.RUN_UNPACKED_MAX
    release_files.Budget.run_deadline = time.monotonic() + release_files.RUN_SECONDS
    line = release_files.refusal(path, step, path)
    return line and line.split(" ", 1)[1]


class Readers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sordvane-release-files-")
        self.addCleanup(suite.remove_tree, self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def zip_cases(self, cases):
        """(what, members, the refusal's words or None to pass) of zips
        written member by member as zip_declaring writes them."""
        for what, members, message in cases:
            with self.subTest(what):
                bombs.zip_declaring(self.path("t.zip"), members)
                said = refusal(release_files.check_zip, self.path("t.zip"))
                if message is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(message, said or "passed")

    def unpack(self, zip_path, folder):
        return subprocess.run([sys.executable, READER, "unpack-zip", zip_path, folder], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)

    def tree(self, folder):
        """{path under folder: its bytes, or None for a folder}; fails on
        anything but a plain file or folder."""
        found = {}
        for where, folders, files in os.walk(folder):
            for name in folders:
                self.assertTrue(stat.S_ISDIR(os.lstat(os.path.join(where, name)).st_mode), name)
                found[os.path.relpath(os.path.join(where, name), folder)] = None
            for name in files:
                path = os.path.join(where, name)
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), path)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = f.read()
        return found

    # Zip.

    def test_zip_names_a_folder_would_not_hold_once_are_refused(self):
        deep = "/".join(["a"] * release_files.DEPTH_MAX)
        cases = [
            ("at the limits", [stored("T/" + "n" * (release_files.NAME_MAX - 2)), stored(deep)], None),
            ("longer than NAME_MAX", [stored("T/" + "n" * (release_files.NAME_MAX - 1))],
             f"whose name is longer than {release_files.NAME_MAX} bytes"),
            ("deeper than DEPTH_MAX", [stored(deep + "/a")], f"more than {release_files.DEPTH_MAX} folders deep"),
            ("a '.' part", [stored("T/./x")], "empty or '.' part"),
            ("a leading ./", [stored("./T/x")], "empty or '.' part"),
            ("an empty part", [stored("T//x")], "empty or '.' part"),
            ("a NUL, which zipfile cuts the name at", [stored("T/x\0y")], "outside its folder"),
            ("a name twice", [stored("T/x"), stored("T/x")], "T/x twice"),
            ("a folder and a file of one name", [stored("T/x/", b""), stored("T/x")], "T/x twice"),
            ("a file, then a member under it", [stored("T/x"), stored("T/x/y")], "under a member that is not"),
            ("a member under a file, then the file", [stored("T/x/y"), stored("T/x")],
             "member under T/x, which is not a folder"),
        ]
        self.zip_cases(cases)

    def test_zip_data_is_refused_unless_it_is_what_the_member_declares(self):
        text = b"sordvane " * 1000
        cases = [
            ("stored, deflate and bzip2, whole", [stored("T/a", text), ("T/b", DEFLATED, deflate(text), len(text),
                                                  zlib.crc32(text)),
                                                  ("T/c", BZIP2, bz2.compress(text), len(text),
                                                   zlib.crc32(text))], None),
            ("LZMA", [("T/a", zipfile.ZIP_LZMA, b"", 0, 0)], "method 14, which is not read here"),
            ("a folder declaring data", [stored("T/a/", text)], "T/a/, a folder with data"),
            ("a folder with data it does not declare", [("T/a/", STORED, text, 0, 0)],
             "more than the 0 bytes it declares"),
            ("stored, more than it declares", [("T/a", STORED, text, len(text) - 1, zlib.crc32(text))],
             f"more than the {len(text) - 1} bytes it declares"),
            ("stored, fewer than it declares", [("T/a", STORED, text, len(text) + 1, zlib.crc32(text))],
             "fewer bytes than it declares"),
            ("deflate, bytes after its end", [("T/a", DEFLATED, deflate(text) + b"more", len(text),
                                               zlib.crc32(text))], "bytes after the end of its compressed data"),
            ("deflate, cut short", [("T/a", DEFLATED, deflate(text)[:-20], len(text), zlib.crc32(text))],
             "ends before its end"),
            ("bzip2, its CRC wrong", [("T/a", BZIP2, bz2.compress(text), len(text), 1)],
             "CRC does not match"),
            ("more members than MEMBERS_MAX", [stored(f"T/{i}") for i in range(release_files.MEMBERS_MAX + 1)],
             f"more than {release_files.MEMBERS_MAX} members"),
            ("a central directory larger than ZIP_DIRECTORY_MAX",
             [stored(f"T/{i:04}" + "n" * 1000) for i in range(release_files.ZIP_DIRECTORY_MAX // 1000)],
             f"central directory of more than {release_files.ZIP_DIRECTORY_MAX} bytes"),
        ]
        self.zip_cases(cases)

    def test_zip_whose_local_header_names_another_file_is_refused(self):
        bombs.zip_declaring(self.path("t.zip"), [stored("T/a")])
        with open(self.path("t.zip"), "r+b") as f:
            f.seek(30)
            f.write(b"T/b")
        self.assertIn("whose local header names another file", refusal(release_files.check_zip, self.path("t.zip")))

    def test_unpack_zip_writes_its_plain_files_and_folders(self):
        text = os.urandom(5000)
        bombs.zip_declaring(self.path("t.zip"), [
            stored("T/", b""), ("T/a", DEFLATED, deflate(text), len(text), zlib.crc32(text)),
            ("T/sub/b", BZIP2, bz2.compress(text), len(text), zlib.crc32(text)), stored("T/empty/", b""),
            stored("T/zero", b""), stored("T/c", b"c")])
        os.mkdir(self.path("out"))
        done = self.unpack(self.path("t.zip"), self.path("out"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.tree(self.path("out")), {"T": None, "T/a": text, "T/sub": None, "T/sub/b": text,
                                                       "T/empty": None, "T/zero": b"", "T/c": b"c"})

    def test_unpack_zip_writes_nothing_where_it_should_not(self):
        os.mkdir(self.path("target"))
        os.symlink(self.path("target"), self.path("link"))
        os.mkdir(self.path("full"))
        open(self.path("full/there"), "w").close()
        os.mkdir(self.path("empty"))
        link_member = ("T/link", STORED, b"/etc", 4, zlib.crc32(b"/etc"))
        cases = [
            ("into a link to an empty folder", [stored("T/a")], self.path("link"), "cannot be unpacked into"),
            ("into a folder that is not empty", [stored("T/a")], self.path("full"), "which is not empty"),
            ("into no folder", [stored("T/a")], self.path("missing"), "cannot be unpacked into"),
            ("a link after a file", [stored("T/a")], self.path("empty"), None),
        ]
        for what, members, folder, message in cases:
            with self.subTest(what):
                bombs.zip_declaring(self.path("t.zip"), members)
                if message is None:
                    # zip_declaring writes regular files; a Unix link's mode
                    # goes into the second member's external attributes.
                    with zipfile.ZipFile(self.path("t.zip"), "a") as archive:
                        info = zipfile.ZipInfo(link_member[0])
                        info.create_system, info.external_attr = 3, 0o120777 << 16
                        archive.writestr(info, link_member[2])
                    message = "not a plain file or folder"
                done = self.unpack(self.path("t.zip"), folder)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(self.path("target")), [])
                self.assertEqual(os.listdir(self.path("empty")), [])
                self.assertEqual(os.listdir(self.path("full")), ["there"])

    # Tar.

    def test_tar_headers_names_and_members_past_their_limits_are_refused(self):
        limits = release_files
        deep = "/".join(["a"] * limits.DEPTH_MAX)
        long_name = "s/" + "n" * (limits.NAME_MAX - 2)

        def chain(count):
            """count pax headers of 1 KiB before one member."""
            record = b"1012 comment=" + b"a" * 998 + b"\n"
            one = bombs.header("pax", len(record), tarfile.XHDTYPE) + record + bytes(-len(record) % 512)
            return one * count + bombs.header("s/a") + bytes(1024)

        cases = [
            ("at the limits", tar_of([member(long_name), member(deep), member("s/l", kind=tarfile.SYMTYPE,
                                                                              link="n" * limits.NAME_MAX)]
                                     + [member(f"s/{i}") for i in range(limits.MEMBERS_MAX - 3)],
                                     pax_headers={f"k{i}": "v" for i in range(limits.PAX_GLOBAL_MAX)}), None),
            ("a GNU long link past HEADER_MAX",
             bombs.header("././@LongLink", limits.HEADER_MAX, tarfile.GNUTYPE_LONGLINK)
             + b"a" * limits.HEADER_MAX + bombs.header("s/a", kind=tarfile.SYMTYPE) + bytes(1024),
             "headers (a GNU long name or link, or pax headers) take more than"),
            ("a pax global header past HEADER_MAX", tar_of([member("s/a")], pax_headers={"comment": "a" * 70000}),
             "headers (a GNU long name or link, or pax headers) take more than"),
            ("pax headers of 1 KiB, more than HEADER_MAX of them", chain(64),
             "headers (a GNU long name or link, or pax headers) take more than"),
            ("more than HEADERS_MAX of headers",
             tar_of([member(f"s/{i}", pax={"comment": "a" * 600}) for i in range(limits.MEMBERS_MAX)]),
             f"more than {limits.HEADERS_MAX} bytes of headers"),
            ("more pax global records than PAX_GLOBAL_MAX",
             tar_of([member("s/a")], pax_headers={f"k{i}": "v" for i in range(limits.PAX_GLOBAL_MAX + 1)}),
             f"pax global headers of more than {limits.PAX_GLOBAL_MAX} records"),
            ("a name longer than NAME_MAX", tar_of([member(long_name + "n")]),
             f"name or link is longer than {limits.NAME_MAX} bytes"),
            ("a link longer than NAME_MAX", tar_of([member("s/l", kind=tarfile.SYMTYPE,
                                                          link="n" * (limits.NAME_MAX + 1))]),
             f"name or link is longer than {limits.NAME_MAX} bytes"),
            ("deeper than DEPTH_MAX", tar_of([member(deep + "/a")]), f"more than {limits.DEPTH_MAX} folders deep"),
            ("more members than MEMBERS_MAX", tar_of([member(f"s/{i}") for i in range(limits.MEMBERS_MAX + 1)]),
             f"more than {limits.MEMBERS_MAX} members"),
        ]
        for what, tar, message in cases:
            with self.subTest(what):
                with open(self.path("t.tar.gz"), "wb") as f:
                    f.write(gzip.compress(tar, 1))
                said = refusal(release_files.check_tar, self.path("t.tar.gz"))
                if message is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(message, said or "passed")

    def test_tar_gz_is_read_to_its_end(self):
        """gzip's CRC, after the end of the tar archive, is checked."""
        data = bytearray(gzip.compress(tar_of([member("s/a", b"a" * 1000)])))
        data[-8] ^= 1
        with open(self.path("t.tar.gz"), "wb") as f:
            f.write(data)
        self.assertIn("CRC check failed", refusal(release_files.check_tar, self.path("t.tar.gz")))

    def test_the_source_archive_as_git_archive_writes_it_passes(self):
        with open(self.path("source.tar.gz"), "wb") as f:
            archive = subprocess.run(["git", "-C", TOP, "archive", "--format=tar", "--prefix=sordvane/", "HEAD"],
                                     capture_output=True, check=True).stdout
            f.write(gzip.compress(archive, 9, mtime=0))
        self.assertIsNone(refusal(release_files.check_tar, self.path("source.tar.gz")))

    # .deb.

    def deb(self, compression):
        """A .deb dpkg-deb builds with that compression."""
        root = self.path("root")
        if not os.path.isdir(root):
            os.makedirs(os.path.join(root, "DEBIAN"))
            os.makedirs(os.path.join(root, "usr", "share", "doc", "sordvane"))
            with open(os.path.join(root, "usr", "share", "doc", "sordvane", "copyright"), "wb") as f:
                f.write(os.urandom(3000))
            with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
                f.write("Package: sordvane\nVersion: 1.0.0\nArchitecture: amd64\n"
                        "Maintainer: tests <tests@sordvane.invalid>\nDescription: test only\n")
        path = self.path(f"{compression}.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", f"-Z{compression}", "--build", root, path],
                       capture_output=True, check=True)
        return path

    def test_a_deb_in_each_compression_dpkg_deb_writes_is_read(self):
        for compression in ("gzip", "xz", "zstd", "none"):
            with self.subTest(compression):
                self.assertIsNone(refusal(release_files.check_deb, self.deb(compression)))

    def test_a_deb_that_cannot_be_read_within_bounds_is_refused(self):
        members = bombs.ar_members(self.deb("xz"))
        data = lzma.decompress(members[2][1])
        control = members[1]
        # The first block header's LZMA2 dictionary size, past its size,
        # flags, filter ID and property size, set to 128 MiB (30), and the
        # header's CRC: more than XZ_MEMORY_MAX, less than MEMORY_MAX.
        xz = bytearray(lzma.compress(data, lzma.FORMAT_XZ))
        header_size = (xz[12] + 1) * 4
        self.assertEqual((xz[13], xz[14], xz[15]), (0, 0x21, 1), "not the block header written here")
        xz[16] = 30
        xz[12 + header_size - 4:12 + header_size] = zlib.crc32(xz[12:12 + header_size - 4]).to_bytes(4, "little")
        # A frame whose header gives a window (its size not written), set
        # to 64 MiB: more than ZSTD_WINDOW_MAX, less than zstd's own limit.
        compressor = zstandard.ZstdCompressor(write_content_size=False).compressobj()
        zstd = bytearray(compressor.compress(data) + compressor.flush())
        self.assertFalse(zstd[4] & 0x20, "a frame of a single segment has no window")
        zstd[5] = 16 << 3
        cases = [
            ("bzip2", [members[0], control, ("data.tar.bz2", bz2.compress(data))],
             "data.tar.bz2, whose compression is not read here within bounds"),
            ("xz with a 128 MiB dictionary", [members[0], control, ("data.tar.xz", bytes(xz))],
             "data.tar.xz: Memory usage limit"),
            ("zstd with a 64 MiB window", [members[0], control, ("data.tar.zst", bytes(zstd))],
             "data.tar.zst: zstd decompress error: Frame requires too much memory"),
            ("four members", [*members, ("extra", b"x")], "more than 3 members"),
        ]
        for what, ar_members, message in cases:
            with self.subTest(what):
                bombs.ar(self.path("t.deb"), ar_members)
                self.assertIn(message, refusal(release_files.check_deb, self.path("t.deb")) or "passed")

    # Bombs, each read in a process of its own.

    def test_bombs_are_refused_within_memory_and_writes(self):
        limits = release_files
        zeros = ("T/LICENSE", DEFLATED, bombs.zeros_deflate(300 * MIB), 300 * MIB, zeros_crc(300 * MIB))
        thirds = [(f"T/{i}", DEFLATED, bombs.zeros_deflate(30 * MIB), 30 * MIB, zeros_crc(30 * MIB))
                  for i in range(3)]
        declared = "more than the 1077 bytes it declares"
        unpacked = f"unpacks to more than {limits.UNPACKED_MAX} bytes"
        cases = [
            ("bzip2 data of 1 GiB declaring 1077 bytes",
             [("T/LICENSE", BZIP2, bombs.zeros_bzip2(GIB), 1077, zlib.crc32(bytes(1077)))], declared),
            ("deflate data of 2 GiB declaring 1077 bytes",
             [("T/LICENSE", DEFLATED, bombs.zeros_deflate(2 * GIB), 1077, zlib.crc32(bytes(1077)))], declared),
            ("a member of 300 MiB", [zeros], unpacked),
            ("three members of 30 MiB", thirds, unpacked),
        ]
        for what, members, message in cases:
            bombs.zip_declaring(self.path("bomb.zip"), members)
            for command in ("check", "unpack-zip"):
                with self.subTest(what, command=command):
                    folder = tempfile.mkdtemp(dir=self.work)
                    argv = [self.path("bomb.zip")] + ([folder] if command == "unpack-zip" else [])
                    # No byte-code cache among its writes.
                    done, peak, written = bombs.measured(sys.executable, READER, command, *argv, timeout=60,
                                                         env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(message, done.stderr)
                    self.assertLess(peak, limits.MEMORY_MAX)
                    on_disk = sum(len(data) for data in self.tree(folder).values() if data)
                    self.assertLessEqual(on_disk, limits.UNPACKED_MAX)
                    self.assertLessEqual(written, on_disk + len(done.stderr))

    def test_other_bombs_are_read_within_memory(self):
        limits = release_files
        bombs.zeros_gzip_tar(self.path("zeros.tar.gz"), "s/zeros", 2 * limits.UNPACKED_MAX)
        with open(self.path("sordvane.spec"), "w") as f:
            f.write("Name: sordvane\nVersion: 1.0.0\nRelease: 1\nSummary: test only\nLicense: MIT\n"
                    "%description\nTest only.\n%files\n")
        subprocess.run(["rpmbuild", "-bb", "--define", f"_topdir {self.path('rpmbuild')}", "--define",
                        f"_rpmdir {self.work}", "--define", "_build_name_fmt big.rpm", self.path("sordvane.spec")],
                       capture_output=True, check=True)
        rpm = self.path("big.rpm")
        self.assertIsNone(refusal(release_files.check_rpm, rpm))
        bombs.sparse_append(rpm, 300 * MIB)
        cases = [
            ("a tar.gz of 128 MiB", self.path("zeros.tar.gz"), f"unpacks to more than {limits.UNPACKED_MAX}"),
            ("an RPM of 300 MiB", rpm, "is not a whole RPM"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                done, peak, written = bombs.measured(sys.executable, READER, "check", path, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertLess(peak, limits.MEMORY_MAX)


if __name__ == "__main__":
    suite.main()
