"""Renders the Windows packages' README.txt: the manual as plain text from
mandoc, without the overstrikes that mark bold and underlined words on a
terminal, then the Windows page of the docs as plain text (its Markdown
without the block ids, fences and link targets), with CR LF line ends for
Notepad and type.

    readme.py MANUAL WINDOWS_PAGE OUTPUT
"""

import re
import subprocess
import sys


def plain(markdown):
    """The Markdown of a page as text to read: [words](target) as words,
    with no comments and no fence lines. A fenced block stays as written,
    for a reader to copy: PowerShell's [int](...) is no link."""
    text = re.sub(r"^<!-- .* -->\n", "", markdown, flags=re.M)
    # Split at the fences: the odd parts are the blocks' contents.
    parts = re.split(r"^```[a-z]*\n", text, flags=re.M)
    for i in range(0, len(parts), 2):
        parts[i] = re.sub(r"\[([^]]+)\]\([^)]+\)", r"\1", parts[i])
    return "".join(parts)


def main(manual, page, output):
    text = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=78", manual],
                          check=True, capture_output=True, text=True).stdout
    text = re.sub(r".\x08", "", text)
    with open(page) as f:
        text += "\n\n" + plain(f.read())
    with open(output, "w", newline="\r\n") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
