"""Checks a built Windows exe as a user's machine would meet it: a console
program for the expected architecture and the oldest Windows it runs on,
importing nothing but system DLLs, with the system's exploit mitigations on
and the checks of a binary security review passed (no SEH on x86, no
writable code, no shared section, relocations kept, the stack protector in
the code), its manifest embedded and a version resource that Explorer and
PowerShell can show.

    pe_test.py --exe sordvane.exe --objdump OBJDUMP --arch i386|x86-64
               --version X.Y.Z --manifest FILE --license FILE
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import unittest

import suite

ARGS = None

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll"}
EXPECTED = {"i386": ("pei-i386", 0x10B), "x86-64": ("pei-x86-64", 0x20B)}
# Vista and Server 2008: winpthread imports GetTickCount64.
OLDEST_WINDOWS = (6, 0)

SECTION_SHARED = 0x10000000
SECTION_EXECUTE = 0x20000000
SECTION_WRITE = 0x80000000


def sections(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        raw = image[table + 40 * i: table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode()
        _, virtual_address, _, raw_pointer = struct.unpack_from("<IIII", raw, 8)
        characteristics = struct.unpack_from("<I", raw, 36)[0]
        yield name, virtual_address, raw_pointer, characteristics


def resource(image, type_id, name_id):
    """The bytes of the first language version of resource (type_id, name_id)."""
    rsrc = next((s for s in sections(image) if s[0] == ".rsrc"), None)
    if rsrc is None:
        return None
    _, base_rva, base, _ = rsrc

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


def version_block(data, at=0):
    """One node of a version resource: (key, value bytes, children, end).
    Nodes are a length, a value length, a type, a UTF-16 key and the value,
    each part aligned to four bytes, followed by the children."""
    length, value_length, text = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if text else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < at + length:
        node = version_block(data, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, at + length


def version_strings(data):
    """The fixed file and product versions, and the strings of every table."""
    key, fixed, children, _ = version_block(data)
    assert key == "VS_VERSION_INFO", key
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD, hex(signature)

    def quad(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, entries, _ in tables:
            for name, value, _, _ in entries:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    return quad(file_ms, file_ls), quad(product_ms, product_ls), strings


class WindowsExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.exe, "rb") as f:
            cls.image = f.read()
        cls.headers = subprocess.run([ARGS.objdump, "-p", ARGS.exe], check=True,
                                     capture_output=True, text=True).stdout

    def imported(self):
        return set(re.findall(r"^\t[0-9a-f]+\s+\d+\s+(\w+)$", self.headers, re.M))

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
        self.assertLessEqual({"QueryPerformanceCounter", "QueryPerformanceFrequency"}, self.imported())

    def test_exploit_mitigations_are_on(self):
        # TERMINAL_SERVER_AWARE as Microsoft's linker sets it for console
        # programs: on a Remote Desktop host Windows then runs the exe without
        # its compatibility shims.
        wanted = {"DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVICE_AWARE"}
        if ARGS.arch == "x86-64":
            wanted.add("HIGH_ENTROPY_VA")
        self.assertLessEqual(wanted, self.dll_characteristics())

    def dll_characteristics(self):
        block = re.search(r"DllCharacteristics\s+[0-9a-f]+\n((?:\t+\w+\n)*)", self.headers)
        self.assertIsNotNone(block, "no DllCharacteristics in the headers")
        return set(block.group(1).split())

    def test_header_names_the_oldest_windows_it_runs_on(self):
        # Windows refuses an exe whose header names a later version than its
        # own; naming an earlier one than the imports need lets an old
        # system start it and fail on a missing entry point.
        for field in ("OSystemVersion", "SubsystemVersion"):
            with self.subTest(field):
                major = re.search(rf"Major{field}\s+(\d+)", self.headers)
                minor = re.search(rf"Minor{field}\s+(\d+)", self.headers)
                self.assertEqual((int(major.group(1)), int(minor.group(1))), OLDEST_WINDOWS)

    def test_binary_review_rules(self):
        # x86 code unwinds with DWARF tables and registers no SEH handler,
        # so the image must say NO_SEH (SafeSEH cannot be built); x64 has
        # table-based unwinding and no such flag.
        if ARGS.arch == "i386":
            self.assertIn("NO_SEH", self.dll_characteristics())
        for name, _, _, flags in sections(self.image):
            with self.subTest(section=name):
                self.assertFalse(flags & SECTION_WRITE and flags & SECTION_EXECUTE,
                                 f"{name} is writable and executable")
                self.assertFalse(flags & SECTION_SHARED, f"{name} is shared between processes")
        # Without its relocations, DYNAMIC_BASE cannot move the image.
        relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation Directory", self.headers,
                                re.M)
        self.assertIsNotNone(relocations, "no base relocation directory entry")
        self.assertGreater(int(relocations.group(1), 16), 0, "the relocation table is empty")

    def test_stack_protector_is_in_the_code(self):
        # libssp's failure routine is linked, its guard is seeded from the
        # system's random numbers, and functions end by comparing their
        # canary with the guard and branching to the failure when it changed.
        self.assertTrue(b"*** stack smashing detected ***" in self.image,
                        "no stack protector failure routine")
        self.assertIn("CryptGenRandom", self.imported())
        code = subprocess.run([ARGS.objdump, "-d", "-M", "intel", "--no-show-raw-insn", ARGS.exe],
                              check=True, capture_output=True, text=True).stdout
        ops = re.findall(r"^\s+[0-9a-f]+:\s+(\w+)\s*(.*)$", code, re.M)
        checks = sum(1 for (op, operands), (following, _) in zip(ops, ops[1:])
                     if op == "sub" and "PTR" in operands and following == "jne")
        self.assertGreaterEqual(checks, 3, "too few canary checks in the code")

    def test_link_time_is_not_recorded(self):
        # A build-time stamp would make every build's bytes differ.
        self.assertRegex(self.headers, r"Time/Date\s+Thu Jan  1 00:00:00 1970")

    def test_manifest_is_embedded_unchanged(self):
        manifest = resource(self.image, 24, 1)
        self.assertIsNotNone(manifest, "no RT_MANIFEST resource with id 1")
        with open(ARGS.manifest, "rb") as f:
            self.assertEqual(manifest, f.read())
        text = manifest.decode("utf-8")
        self.assertRegex(text, r'requestedExecutionLevel\s+level="asInvoker"')
        self.assertRegex(text, r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"')
        self.assertNotIn("activeCodePage", text)

    def test_version_resource_names_the_release(self):
        data = resource(self.image, 16, 1)
        self.assertIsNotNone(data, "no RT_VERSION resource with id 1")
        file_version, product_version, strings = version_strings(data)
        self.assertEqual((file_version, product_version), (f"{ARGS.version}.0",) * 2)
        with open(ARGS.license) as f:
            copyright_line = next(line.strip() for line in f if line.startswith("Copyright"))
        self.assertEqual(strings, {
            "FileDescription": strings.get("FileDescription") or "(missing)",
            "FileVersion": ARGS.version,
            "ProductVersion": ARGS.version,
            "ProductName": "sordvane",
            "OriginalFilename": "sordvane.exe",
            "LegalCopyright": copyright_line,
        })
        self.assertIn("TCP", strings["FileDescription"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--arch", required=True, choices=sorted(EXPECTED))
    parser.add_argument("--version", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--license", required=True)
    ARGS, rest = parser.parse_known_args()
    if not os.path.exists(ARGS.exe):
        sys.exit(f"{ARGS.exe} is not built: cmake --build --preset windows-*")
    suite.main(rest)
