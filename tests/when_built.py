#!/usr/bin/env python3
"""Runs a check of files that another preset's tree builds, once they are
there; until then the check is skipped, naming the preset that builds
each missing one (with SORDVANE_REQUIRE_ALL, it fails). The checks are
declared whether or not those trees were built before this one was
configured.

    when_built.py FILE... -- COMMAND...
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))
import netlab  # noqa: E402


def not_built(path):
    # The presets build in build/<preset>/.
    parts = os.path.abspath(path).split(os.sep)
    if "build" in parts[:-2]:
        return f"{path} is not built: build the {parts[parts.index('build') + 1]} preset"
    return f"{path} is not built"


def main(argv):
    split = argv.index("--")
    files, command = argv[:split], argv[split + 1:]
    missing = [path for path in files if not os.path.exists(path)]
    if missing:
        netlab.cannot_run("; ".join(map(not_built, missing)))
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
