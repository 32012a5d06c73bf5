"""Packs an installed Windows tree into the download zip: members sorted by
name, every one dated SOURCE_DATE_EPOCH and carrying no host-specific
fields, so that the same tree always gives the same bytes.

    zip.py TREE OUTPUT.zip      (members go under OUTPUT's stem)
"""

import os
import sys
import time
import zipfile


def main(tree, output):
    top = os.path.splitext(os.path.basename(output))[0]
    date = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
    files = sorted(os.path.relpath(os.path.join(folder, name), tree)
                   for folder, _, names in os.walk(tree) for name in names)
    with zipfile.ZipFile(output, "w") as archive:
        for name in files:
            member = zipfile.ZipInfo(f"{top}/{name}", date_time=date)
            member.create_system = 0  # MS-DOS: no Unix owner or mode
            member.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(tree, name), "rb") as f:
                archive.writestr(member, f.read(), compresslevel=9)


if __name__ == "__main__":
    main(*sys.argv[1:])
