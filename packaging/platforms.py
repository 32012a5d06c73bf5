#!/usr/bin/env python3
"""The Linux platforms of packaging/platforms, the one table of them, and
its one reader: every other reader takes what this module writes.

    platforms.py of PROCESSOR   the platform whose processor that is
    platforms.py tsv            the table checked, tab-separated, with a
                                header line of the columns (for the shell)
    platforms.py cmake FILE     the table checked, as a CMake file that sets
                                the variables cmake/platforms.cmake reads

A table this module refuses stops each of them with the line at fault:
a duplicate name or processor, a missing or unknown column, an empty or
missing field.
"""

import os
import re
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "platforms")
# The columns, in any order the table's header line gives them; the
# table's comment says what each holds.
COLUMNS = ("platform", "architecture", "processor", "rpm", "triplet", "musl", "qemu", "cpu", "isa",
           "binfmt", "flag", "marker", "packages")
# Columns that name a platform, so that no two lines may share a value.
UNIQUE = ("platform", "processor")
# A column whose value is one of a few words.
CHOICES = {"binfmt": ("yes", "no")}
# The names that become folders, presets, labels and CMake variables.
NAME = re.compile(r"[a-z0-9][a-z0-9_.-]*")
# The header line, the one comment line that starts so.
HEADER = "# platform "


class TableError(ValueError):
    """The table is not one this module can vouch for; the message names
    the file and line."""


def shown(table):
    return "packaging/platforms" if table == TABLE else table


def where(table, number):
    return f"{shown(table)}:{number}"


def header_columns(table, number, line):
    columns = line[1:].split()
    for column in columns:
        if column not in COLUMNS:
            raise TableError(f"{where(table, number)}: unknown column '{column}' in the header line "
                             f"(known: {' '.join(COLUMNS)})")
        if columns.count(column) > 1:
            raise TableError(f"{where(table, number)}: column '{column}' twice")
    missing = [column for column in COLUMNS if column not in columns]
    if missing:
        raise TableError(f"{where(table, number)}: no column {', '.join(repr(c) for c in missing)}")
    return columns


def parse_row(table, number, line, columns):
    fields = line.split()
    # Fields are split on blanks, so an empty one is one missing, and which
    # one cannot be told.
    if len(fields) < len(columns):
        raise TableError(f"{where(table, number)}: {len(fields)} fields for {len(columns)} columns: "
                         "one is empty or missing")
    if len(fields) > len(columns):
        raise TableError(f"{where(table, number)}: {len(fields)} fields for {len(columns)} columns")
    row = dict(zip(columns, fields))
    for column, choices in CHOICES.items():
        if row[column] not in choices:
            raise TableError(f"{where(table, number)}: {column} is '{row[column]}', not one of "
                             f"{', '.join(choices)}")
    for column in UNIQUE:
        if not NAME.fullmatch(row[column]):
            raise TableError(f"{where(table, number)}: {column} '{row[column]}' is not a name "
                             "(lower-case letters, digits, '.', '_' and '-')")
    row["packages"] = row["packages"].split(",")
    if "" in row["packages"]:
        raise TableError(f"{where(table, number)}: an empty entry in packages '{fields[columns.index('packages')]}'")
    return row


def platforms(table=TABLE):
    """{platform: {column: value, ...}, ...} in the table's order, packages
    as a list; raises TableError, naming the line, on a table it refuses."""
    found, columns, seen = {}, None, {column: {} for column in UNIQUE}
    with open(table) as f:
        for number, line in enumerate(f, 1):
            if line.startswith(HEADER):
                if columns is not None:
                    raise TableError(f"{where(table, number)}: a second header line")
                columns = header_columns(table, number, line)
                continue
            if not line.strip() or line.startswith("#"):
                continue
            if columns is None:
                raise TableError(f"{where(table, number)}: a platform before the header line ({HEADER}...)")
            row = parse_row(table, number, line, columns)
            for column in UNIQUE:
                first = seen[column].setdefault(row[column], number)
                if first != number:
                    raise TableError(f"{where(table, number)}: {column} '{row[column]}' again "
                                     f"(first on line {first})")
            found[row["platform"]] = row
    if columns is None:
        raise TableError(f"{shown(table)}: no header line ({HEADER}...)")
    return found


def by_processor(processor, table=TABLE):
    """The row of the platform whose processor that is."""
    for row in platforms(table).values():
        if row["processor"] == processor:
            return row
    raise TableError(f"{shown(table)} has no platform of the processor {processor}")


def tsv(rows):
    lines = ["\t".join(COLUMNS)]
    for row in rows.values():
        lines.append("\t".join(",".join(row[c]) if c == "packages" else row[c] for c in COLUMNS))
    return "\n".join(lines) + "\n"


def cmake_value(value):
    # A bracket argument takes any text as it is, so a value is never read
    # as a list, a variable or an escape.
    return f"[==[{value}]==]"


def cmake(rows):
    lines = ["# Written by packaging/platforms.py from packaging/platforms: edit that instead.",
             f"set(sordvane_platform_names {' '.join(cmake_value(name) for name in rows)})",
             f"set(sordvane_platform_columns {' '.join(COLUMNS)})"]
    for name, row in rows.items():
        for column in COLUMNS:
            value = ";".join(row[column]) if column == "packages" else row[column]
            lines.append(f"set(sordvane_platform_{name}_{column} {cmake_value(value)})")
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    # An unchanged file keeps its time, so nothing that depends on it is
    # built again.
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def main(command, *args):
    if command == "of" and len(args) == 1:
        print(by_processor(args[0])["platform"])
    elif command == "tsv" and not args:
        sys.stdout.write(tsv(platforms()))
    elif command == "cmake" and len(args) == 1:
        write_if_changed(args[0], cmake(platforms()))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except TableError as error:
        sys.exit(f"platforms.py: {error}")
