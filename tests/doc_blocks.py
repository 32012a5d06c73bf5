"""The blocks of the docs that the suites run, each found by the id on the
line before its fence, never by headings or prose:

    <!-- block: ID -->
    ```sh
    ...
    ```
"""

import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def block(path, block_id):
    """The text of the one block with that id in path (relative to the
    top of the tree)."""
    with open(os.path.join(TOP, path)) as f:
        text = f.read()
    found = re.findall(rf"^<!-- block: {re.escape(block_id)} -->\n```[a-z]*\n(.*?)^```$", text, re.M | re.S)
    if len(found) != 1:
        raise AssertionError(f"{path} has {len(found)} blocks with the id {block_id}, not one")
    return found[0]
