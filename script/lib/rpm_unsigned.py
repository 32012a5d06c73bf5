#!/usr/bin/env python3
"""Writes an RPM without its signature header: the lead, then the header and
payload that follow it. Signing an RPM rewrites only the signature header,
so an RPM signed after its build and the unsigned build give the same
output here (rpmsign --delsign does not give the unsigned bytes back).

    rpm_unsigned.py RPM OUT
"""

import struct
import sys

LEAD = 96
HEADER_MAGIC = b"\x8e\xad\xe8\x01\0\0\0\0"


def without_signature(data):
    magic = data[LEAD:LEAD + 8]
    if data[:4] != b"\xed\xab\xee\xdb" or magic != HEADER_MAGIC:
        raise ValueError("not an RPM")
    entries, size = struct.unpack(">II", data[LEAD + 8:LEAD + 16])
    end = LEAD + 16 + 16 * entries + size
    # The signature header is padded to a multiple of 8 bytes.
    end += -end % 8
    if end > len(data):
        raise ValueError("cut short")
    return data[:LEAD] + data[end:]


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    with open(argv[0], "rb") as f:
        data = f.read()
    try:
        body = without_signature(data)
    except ValueError as error:
        sys.exit(f"rpm_unsigned.py: {argv[0]}: {error}")
    with open(argv[1], "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main(sys.argv[1:])
