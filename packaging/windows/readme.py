"""Renders the manual as the Windows packages' README.txt: plain text from
mandoc, without the overstrikes that mark bold and underlined words on a
terminal, and with CR LF line ends for Notepad and type.

    readme.py MANUAL OUTPUT
"""

import re
import subprocess
import sys


def main(manual, output):
    text = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=78", manual],
                          check=True, capture_output=True, text=True).stdout
    text = re.sub(r".\x08", "", text)
    with open(output, "w", newline="\r\n") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
