#!/usr/bin/env python3
"""The Linux platforms of packaging/platforms, the one table of them, for
the tests and scripts written in Python.

    platforms.py FIELD   that field of every platform, one a line
    platforms.py of PROCESSOR   the platform whose processor that is
"""

import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "platforms")


def platforms():
    """{platform: {field: value, ...}, ...} in the table's order; packages
    as a list."""
    found, fields = {}, None
    with open(TABLE) as f:
        for line in f:
            if line.startswith("# platform "):
                fields = line[1:].split()
            elif line.strip() and not line.startswith("#"):
                row = dict(zip(fields, line.split()))
                row["packages"] = row["packages"].split(",")
                found[row["platform"]] = row
    return found


def by_processor(processor):
    """The row of the platform whose processor that is."""
    (row,) = [row for row in platforms().values() if row["processor"] == processor]
    return row


def main(field, *args):
    if field == "of" and len(args) == 1:
        try:
            print(by_processor(args[0])["platform"])
        except ValueError:
            sys.exit(f"platforms.py: packaging/platforms has no platform of the processor {args[0]}")
        return
    for row in platforms().values():
        print(row[field])


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
