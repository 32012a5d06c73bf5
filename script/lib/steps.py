"""script/test's view of its steps, as ctest lists them from the tree of
script/steps: which names exist, what a selection runs, and the summary.

    steps.py select TREE NAME...     the ctest -R expression for NAMEs; exit 2 on an unknown one
    steps.py show TREE [EXPR]        each step that would run, what it needs and installs, its command
    steps.py installs TREE [EXPR]    the sets of packages the steps that would run install, one a line
    steps.py summary TREE REPORT [EXPR]   each step's summary line; exit 1 if any failed
"""

import json
import os
import re
import subprocess
import sys


def listed(tree, expr=None):
    """The steps, in the order they are declared, each with what it needs,
    the locks it takes, its command and the sets it installs."""
    command = ["ctest", "--test-dir", tree, "--show-only=json-v1"]
    if expr:
        command += ["-R", expr]
    tests = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)["tests"]
    steps = []
    for test in tests:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        # The command is script/lib/step REPORT NAME COMMAND...
        steps.append((test["name"], props.get("FIXTURES_REQUIRED", []), props.get("RESOURCE_LOCK", []),
                      test["command"][3:], props.get("LABELS", [])))
    return steps


def select(tree, names):
    known = [name for name, *_ in listed(tree)]
    unknown = [name for name in names if name not in known]
    if unknown:
        print(f"script/test: no step {', '.join(map(repr, unknown))}; the steps are: {', '.join(known)}",
              file=sys.stderr)
        return 2
    print("^(" + "|".join(re.escape(name) for name in names) + ")$")
    return 0


def show(tree, expr=None):
    for name, needs, locks, command, sets in listed(tree, expr):
        print(name)
        if needs:
            print(f"    needs: {', '.join(needs)}")
        if locks:
            print(f"    locks: {', '.join(locks)}")
        if sets:
            print(f"    installs: {', '.join(sets)}")
        print(f"    runs:  {' '.join(command)}")
    return 0


def installs(tree, expr=None):
    """The sets of script/lib/packages.sh's ensure_for_steps that the steps install,
    each once, in the order they are first named."""
    named = []
    for *_, sets in listed(tree, expr):
        named += [name for name in sets if name not in named]
    print("\n".join(named))
    return 0


def line_file(report, name, suffix):
    return os.path.join(report, name.replace(" ", "_").replace("/", "_") + suffix)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def summary(tree, report, expr=None):
    steps = listed(tree, expr)
    lines = {name: read(line_file(report, name, ".line")) for name, *_ in steps}
    passed = {name for name, line in lines.items() if line is not None and " failed" not in line}
    for name, needs, *_ in steps:
        line = lines[name] or f"{name:<28} {'-':<7} failed ({not_run(report, name, needs, passed)})\n"
        sys.stdout.write(line)
        tests = read(line_file(report, name, ".tests"))
        if tests is not None:
            sys.stdout.write("".join(f"  {test}\n" for test in tests.splitlines()))
            if any(" failed" in test for test in tests.splitlines()):
                passed.discard(name)
    return 0 if passed == set(lines) else 1


def not_run(report, name, needs, passed):
    """Why a step wrote no summary line."""
    missing = [need for need in needs if need not in passed]
    if missing:
        return f"needs {', '.join(missing)}, which did not pass"
    log = line_file(report, name, ".log")
    if os.path.exists(log):
        return f"ended before it could say how; log: {log}"
    return "did not run"


if __name__ == "__main__":
    action, *args = sys.argv[1:]
    if action == "select":
        sys.exit(select(args[0], args[1:]))
    sys.exit({"show": show, "installs": installs, "summary": summary}[action](*args))
