"""Prints one line per test from a ctest JUnit report: its time, and passed,
failed, or skipped and why, and on standard error what each failed test said
about its failure. Exits 1 when any test failed or the report is missing.

    ctest_summary.py PRESET REPORT.xml
"""

import re
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(case):
    out = case.findtext("system-out") or ""
    found = re.search(r"^SKIPPED: (.+)$", out, re.M)
    return found.group(1).strip() if found else "no reason given"


def failure_lines(out, tail=40):
    """A GoogleTest suite's failure messages, each up to the suite's next
    line of its own; for any other test, the end of what it wrote."""
    lines = out.splitlines()
    kept = []
    inside = False
    for line in lines:
        if re.search(r"(^|: )Failure$", line):
            inside = True
        elif line.startswith("["):
            inside = False
        if inside:
            kept.append(line)
    return kept or lines[-tail:]


def main(preset, path):
    try:
        cases = ElementTree.parse(path).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        print(f"{preset + ' tests':<28} failed (no report: {error})")
        return 1
    failed = False
    for case in cases:
        name = f"{preset}/{case.get('name')} "
        name = f"{name:<28}{round(float(case.get('time') or 0))} s"
        if case.find("failure") is not None or case.find("error") is not None:
            print(f"{name:<36} failed")
            for line in failure_lines(case.findtext("system-out") or ""):
                print(f"{preset}/{case.get('name')}: {line}", file=sys.stderr)
            failed = True
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            print(f"{name:<36} skipped ({skip_reason(case)})")
        else:
            where = "; ".join(line.strip() for line in
                              re.findall(r"^RAN: (.+)$", case.findtext("system-out") or "", re.M))
            print(f"{name:<36} passed{f' ({where})' if where else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
