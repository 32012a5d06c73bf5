"""Checks a built Windows exe as a user's machine would meet it: a console
program for the expected architecture, importing nothing but system DLLs,
with its manifest embedded.

    pe_test.py --exe sordvane.exe --objdump OBJDUMP --arch i386|x86-64
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import unittest

ARGS = None

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll"}
EXPECTED = {"i386": ("pei-i386", 0x10B), "x86-64": ("pei-x86-64", 0x20B)}


def sections(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        raw = image[table + 40 * i: table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode()
        _, virtual_address, _, raw_pointer = struct.unpack_from("<IIII", raw, 8)
        yield name, virtual_address, raw_pointer


def resource(image, type_id, name_id):
    """The bytes of the first language version of resource (type_id, name_id)."""
    rsrc = next((s for s in sections(image) if s[0] == ".rsrc"), None)
    if rsrc is None:
        return None
    _, base_rva, base = rsrc

    def find(directory, wanted):
        named, ids = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + ids):
            entry_id, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            if wanted is None or entry_id == wanted:
                return target
        return None

    level = find(0, type_id)
    if level is None or not level & 0x80000000:
        return None
    level = find(level & 0x7FFFFFFF, name_id)
    if level is None or not level & 0x80000000:
        return None
    leaf = find(level & 0x7FFFFFFF, None)
    if leaf is None or leaf & 0x80000000:
        return None
    data_rva, size = struct.unpack_from("<II", image, base + leaf)
    start = data_rva - base_rva + base
    return image[start:start + size]


class WindowsExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.exe, "rb") as f:
            cls.image = f.read()
        cls.headers = subprocess.run([ARGS.objdump, "-p", ARGS.exe], check=True,
                                     capture_output=True, text=True).stdout

    def test_console_program_for_the_architecture(self):
        file_format, magic = EXPECTED[ARGS.arch]
        self.assertIn(f"file format {file_format}", self.headers)
        self.assertRegex(self.headers, rf"Magic\s+0*{magic:x}\b")
        self.assertRegex(self.headers, r"Subsystem\s+0*3\s+\(Windows CUI\)")

    def test_imports_only_system_dlls(self):
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.headers)}
        self.assertIn("ws2_32.dll", dlls)
        self.assertEqual(dlls - SYSTEM_DLLS, set())

    def test_steady_clock_reads_the_performance_counter(self):
        imported = set(re.findall(r"^\t[0-9a-f]+\s+\d+\s+(\w+)$", self.headers, re.M))
        self.assertLessEqual({"QueryPerformanceCounter", "QueryPerformanceFrequency"}, imported)

    def test_manifest_is_embedded(self):
        manifest = resource(self.image, 24, 1)
        self.assertIsNotNone(manifest, "no RT_MANIFEST resource with id 1")
        text = manifest.decode("utf-8")
        self.assertRegex(text, r'requestedExecutionLevel\s+level="asInvoker"')
        self.assertRegex(text, r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"')
        self.assertNotIn("activeCodePage", text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--arch", required=True, choices=sorted(EXPECTED))
    ARGS, rest = parser.parse_known_args()
    if not os.path.exists(ARGS.exe):
        sys.exit(f"{ARGS.exe} is not built: cmake --build --preset windows-*")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
