"""The machine-readable copyright file the install writes against every
file of the source archive: each file that carries a notice of its own (a
licence file, a copyright line, an archive holding them) falls under a
stanza that names its holder and its licence, every Files pattern still
matches a file, and every licence named has its text.

    copyright_test.py --source DIR --copyright FILE [--build DIR]

The files are git's in a clone (git archive ships what git tracks) and the
unpacked tree in a source archive, less the build tree.
"""

import argparse
import io
import os
import re
import tarfile
import unittest

import suite

ARGS = None

# A copyright line: a "(c)", a sign or a year before the holder, which
# keeps out code and prose that only talk about copyright.
NOTICE = re.compile(r"Copyright\s+(?:\(c\)|©|(?=[0-9]{4}))\s*(?:[0-9]{4}(?:\s*[-,]\s*[0-9]{4})*,?\s+)?"
                    r"([A-Za-z][^\n]*)", re.I)
# How a licence's own text announces itself, and its name in a copyright
# file.
LICENCES = (
    (re.compile(r"Apache License\s+Version 2\.0"), "Apache-2.0"),
    (re.compile(r"Permission is hereby granted, free of charge"), "Expat"),
    (re.compile(r"GNU GENERAL PUBLIC LICENSE", re.I), "GPL"),
    (re.compile(r"GNU LESSER GENERAL PUBLIC LICENSE", re.I), "LGPL"),
    (re.compile(r"Mozilla Public License"), "MPL-2.0"),
    (re.compile(r"Redistribution and use in source and binary forms"), "BSD"),
)
LICENCE_FILE = re.compile(r"(LICEN[CS]E|COPYING|NOTICE)(\.[a-z]+)?$", re.I)


def paragraphs(text):
    """The copyright file's paragraphs, as {field: value} with continuation
    lines joined by newlines."""
    found = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields = {}
        name = None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        found.append(fields)
    return found


def pattern_regex(pattern):
    """A Files pattern: * is any run of characters, / included, and ? one."""
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c)
                              for c in pattern) + r"\Z")


def shipped_files():
    if not os.path.exists(os.path.join(ARGS.source, "packaging", "commit.cmake")):
        return suite.run("git", "-C", ARGS.source, "ls-files", "-z").stdout.split("\0")[:-1]
    build = os.path.realpath(ARGS.build) if ARGS.build else None
    files = []
    for folder, dirs, names in os.walk(ARGS.source):
        dirs[:] = [d for d in dirs if os.path.realpath(os.path.join(folder, d)) != build]
        files += [os.path.relpath(os.path.join(folder, name), ARGS.source) for name in names]
    return files


def texts(path):
    """(name, text) of the file, or of each member of an archive, as far as
    a notice would be: the whole of a licence file, the head of any other."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith((".tar.gz", ".tgz", ".tar")):
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            for member in archive.getmembers():
                if member.isfile():
                    yield from named_text(member.name, archive.extractfile(member).read())
        return
    yield from named_text(os.path.basename(path), data)


def named_text(name, data):
    if b"\0" in data[:8192]:
        return
    text = data.decode("utf-8", errors="replace")
    yield name, text if LICENCE_FILE.match(os.path.basename(name)) else text[:4000]


def notices(path):
    """({holders}, {licence names}) that the file carries of its own."""
    holders, licences = set(), set()
    for name, text in texts(path):
        for holder in NOTICE.findall(text):
            holder = re.sub(r"[.\s]*All rights reserved\.?\s*$", "", holder.strip(), flags=re.I)
            holders.add(holder.rstrip(". "))
        if LICENCE_FILE.match(os.path.basename(name)):
            licences |= {short for pattern, short in LICENCES if pattern.search(text)}
    return holders, licences


class Copyright(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.copyright) as f:
            found = paragraphs(f.read())
        cls.header = found[0]
        cls.stanzas = [p for p in found[1:] if "Files" in p]
        cls.licences = {p["License"].split("\n")[0]: p["License"] for p in found[1:] if "Files" not in p}
        cls.files = shipped_files()

    def covering(self, path):
        """The stanza that decides path: the last whose pattern matches."""
        decides = None
        for stanza in self.stanzas:
            if any(pattern_regex(p).match(path) for p in stanza["Files"].split()):
                decides = stanza
        return decides

    def test_is_machine_readable_and_names_every_licence_text(self):
        self.assertEqual(self.header.get("Format"),
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(self.stanzas[0]["Files"], "*")
        for stanza in self.stanzas:
            with self.subTest(stanza["Files"]):
                name, _, text = stanza["License"].partition("\n")
                self.assertTrue(stanza.get("Copyright"), "no Copyright field")
                self.assertTrue(text.strip() or len(self.licences.get(name, "").split("\n")) > 3,
                                f"no text for the licence {name}")

    def test_every_pattern_matches_a_shipped_file(self):
        for stanza in self.stanzas:
            for pattern in stanza["Files"].split():
                with self.subTest(pattern):
                    self.assertTrue(any(pattern_regex(pattern).match(f) for f in self.files),
                                    "the pattern matches no file the archive holds")

    def test_every_notice_falls_under_its_holder_and_licence(self):
        self.assertGreater(len(self.files), 50)
        seen = 0
        for path in self.files:
            holders, licences = notices(os.path.join(ARGS.source, path))
            if not holders and not licences:
                continue
            seen += 1
            stanza = self.covering(path)
            with self.subTest(path):
                self.assertIsNotNone(stanza, "no stanza covers it")
                for holder in holders:
                    self.assertIn(holder.lower(), stanza["Copyright"].lower(), "holder not named")
                for licence in licences:
                    self.assertTrue(stanza["License"].split("\n")[0].startswith(licence),
                                    f"{licence} but the stanza says {stanza['License'].split()[0]}")
        # The project's own LICENSE at least.
        self.assertGreater(seen, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--copyright", required=True)
    parser.add_argument("--build")
    ARGS, rest = parser.parse_known_args()
    suite.main(rest)
