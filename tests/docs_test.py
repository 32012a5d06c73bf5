"""Keeps the docs true to the tool, to the release and to each other.

- Every fenced block of the docs (every Markdown file) says what it holds:
  console, sh, powershell, cmd, bat or text. Every command block carries an
  id (tests/doc_blocks.py) and is run as written, by this suite (RUN_HERE)
  or by the suite or script named in RUN_ELSEWHERE, or is on the tables of
  docs/RELEASE.md's "What no test here runs", which list nothing the docs
  do not have.
- What the README and the manual both give stands alike in each, compared
  as data: the table of outcomes row by row, the examples block by block,
  and both synopses run as written, the README's being the tool's usage
  line; so does script/run's line, in the release tree it builds.
- The manual renders under groff, as man shows it in a terminal 60, 72 or
  80 columns wide, without a warning and within the width.
- Each console transcript runs as written, every line of it: a loopback
  address in a network namespace of its own, a name through a hosts file to
  a test host as many milliseconds away as the transcript shows (needs
  root).
- The sh example runs under dash and the batch example under Wine's cmd, as
  a reader would copy them, against a loopback port that answers late, one
  that refuses, and a rejected port. The batch example also runs as an
  agent runs it, several copies started at once, each of which must read its
  own result, and from a caller's batch file, whose variables it must
  neither read nor change.
- Facts with a home elsewhere: the manual's table of lost SYNs holds the
  figures that lost_syns_test.py checks; the Windows page gives the MSI's
  upgrade code and downgrade message, from its WiX source.
- The list of a release's files (docs/verify.md) names every file that
  packaging/targets ships, with VERSION for the version, so that raising the
  version does not touch it; the changelog starts with the project's
  version and names every file too.

    docs_test.py --source DIR --manual BUILT_MANUAL --version X.Y.Z --exe SORDVANE
                 [--wine WINE64 --windows-exe SORDVANE.EXE]
"""

import argparse
import contextlib
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(TESTS, "..", "lab"))
sys.path.insert(0, os.path.join(TESTS, "..", "packaging"))
import doc_blocks  # noqa: E402
import lost_syns_test  # noqa: E402
import netlab  # noqa: E402
import signing_fixture  # noqa: E402
import suite  # noqa: E402
import release  # noqa: E402

ARGS = None
# What a fenced block of the docs may hold: a transcript (console), commands
# for a shell (sh, powershell) or for cmd.exe (cmd, and bat for a batch
# file), or text that is none of these (text).
FENCE_KINDS = ("console", "sh", "powershell", "cmd", "bat", "text")
# A transcript that shows a time runs through a link that slow, where the
# time printed also holds the wake-ups of the relay and the tool: on a busy
# machine a run can come out a few milliseconds over. Each run must print at
# least the time shown, and one in this many the time shown or a millisecond
# more. With both cores busy 6 runs in 10 did; with them three times
# oversubscribed, 25 tries out of 25 got there within 7 runs.
TRANSCRIPT_RUNS = 40
# The examples that the README and the manual both show, by id.
SHARED_EXAMPLES = ("transcript-remote", "transcript-loopback", "sh-example")
# The console transcripts, each run by Transcripts.
TRANSCRIPTS = (("README.md", "transcript-remote"), ("README.md", "transcript-loopback"))
# The blocks this suite runs, by file and id, with the class that runs each.
RUN_HERE = {
    ("README.md", "synopsis"): "Synopsis",
    ("README.md", "script-run"): "Synopsis",
    **{block: "Transcripts" for block in TRANSCRIPTS},
    ("README.md", "sh-example"): "ShExample",
    ("docs/windows.md", "batch-example"): "BatchExample",
    ("HACKING.md", "ctest-labels"): "MaintainerLines",
    ("docs/RELEASE.md", "sign-openpgp"): "MaintainerLines",
    ("docs/RELEASE.md", "sign-with-both-keys"): "MaintainerLines",
}
# The blocks that other suites and scripts run, with file names and a base
# URL of their own, by file and id: what runs each.
RUN_ELSEWHERE = {
    ("docs/windows.md", "msi-install"): "tests/msi_test.py",
    ("docs/windows.md", "msi-registry"): "tests/msi_test.py",
    ("docs/repository.md", "apt-setup"): "tests/repository_test.py",
    ("docs/repository.md", "dnf-setup"): "tests/repository_test.py",
    ("docs/repository.md", "apt-key-refresh"): "tests/repository_test.py",
    ("docs/verify.md", "check-download"): "tests/release_test.py and tests/hostile_release_test.py",
    ("docs/verify.md", "install-verified"): "tests/release_test.py",
    ("README.md", "build-from-source"): "tests/release_test.py",
    ("README.md", "install-static"): "tests/static_test.py",
    ("README.md", "install-packages"): "tests/install_lines_test.py",
    ("README.md", "remove-packages"): "tests/install_lines_test.py",
    ("HACKING.md", "quick"): "script/test, its step quick",
    ("README.md", "script-test"): ".ci/run, which is script/test with SORDVANE_REQUIRE_ALL=1",
    ("HACKING.md", "package"): "script/reproducible",
    # The same steps, with its own -j and a JUnit report from ctest.
    ("HACKING.md", "distro-build"): "tests/distro_test.py",
    **{("docs/monitoring.md", block): "tests/monitoring_test.py"
       for block in ("zabbix-install", "zabbix-include", "zabbix-test", "zabbix-triggers", "textfile-targets",
                     "textfile-metrics", "nagios-output")},
    ("docs/monitoring.md", "prometheus-rules"): "tests/prometheus_test.py",
}
# docs/RELEASE.md's tables of the blocks that no test here can run.
NOT_RUN_TABLES = ("on-real-windows", "on-a-maintainers-machine")
RELEASE_DOC = os.path.join("docs", "RELEASE.md")


def markdown_documents():
    """The Markdown files of the tree, relative to its top: build trees and
    git's own are not the project's docs."""
    names = []
    for folder, folders, files in os.walk(ARGS.source):
        folders[:] = [f for f in folders if not f.startswith(".") and
                      os.path.join(folder, f) != os.path.join(ARGS.source, "build")]
        names += [os.path.relpath(os.path.join(folder, f), ARGS.source) for f in files if f.endswith(".md")]
    return sorted(names)


def fenced_blocks(name):
    """[(kind, id or None, line)] for each fenced block of the document
    name: the id is the one marked on the line before its fence."""
    with open(os.path.join(ARGS.source, name)) as f:
        lines = f.read().split("\n")
    blocks = []
    opening = None
    for number, line in enumerate(lines, 1):
        if opening is not None:
            if line == "```":
                opening = None
        elif line.startswith("```"):
            marked = re.fullmatch(r"<!-- block: (\S+) -->", lines[number - 2]) if number > 1 else None
            blocks.append((line[3:], marked and marked.group(1), number))
            opening = number
        elif line.lstrip().startswith("```"):
            blocks.append(("indented", None, number))
    assert opening is None, f"{name}: the block opened on line {opening} is never closed"
    return blocks


def table(text, table_id, rows):
    """The rows of the table marked table_id in text, header first, each a
    list of its cells: rows(lines after the marker) reads the table's own
    syntax."""
    found = text.split(table_id, 1)
    if len(found) != 2 or table_id in found[1]:
        raise AssertionError(f"not one table {table_id!r}")
    return rows(found[1].split("\n")[1:])


def markdown_rows(lines):
    """A Markdown table's rows, without its rule, as plain cells."""
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        cells = [cell.strip().replace("`", "") for cell in line.strip().strip("|").split("|")]
        if not all(set(cell) <= set("-") for cell in cells):
            rows.append(cells)
    return rows


def manual_rows(lines):
    """An mdoc column list's rows (.It a Ta b ...), as plain cells: without
    the macros Sy and Li, quotes, or the zero-width \\&."""
    rows = []
    assert lines[0].startswith(".Bl -column"), lines[0]
    for line in lines[1:]:
        if line == ".El":
            return rows
        assert line.startswith(".It "), line
        cells = []
        for cell in line[len(".It "):].split(" Ta "):
            cell = re.sub(r"^(?:Sy|Li) ", "", cell.strip()).replace("\\&", "")
            cells.append(cell[1:-1] if cell.startswith('"') and cell.endswith('"') else cell)
        rows.append(cells)
    raise AssertionError("the column list is never closed")


def tbl_rows(lines):
    """A tbl table's rows (.TS, its options and format, then cells split at
    the tab character its options name), as plain cells: a text block
    (T{ ... T}) as its words, without the zero-width \\&, or \\%, which
    keeps a word from being hyphenated."""
    assert lines[0] == ".TS", lines[0]
    tab = re.fullmatch(r"tab\((.)\);", lines[1]).group(1)
    body = lines[2:]
    # The format ends with the line that ends in a full stop.
    body = body[next(i for i, line in enumerate(body) if line.endswith(".")) + 1:]
    text = "\n".join(body[:body.index(".TE")])
    text = re.sub(r"T\{\n(.*?)\nT\}", lambda block: " ".join(block.group(1).split("\n")), text, flags=re.S)
    return [[cell.replace("\\&", "").replace("\\%", "") for cell in line.split(tab)]
            for line in text.split("\n")]


def read(name):
    with open(os.path.join(ARGS.source, name)) as f:
        return f.read()


def manual():
    with open(ARGS.manual) as f:
        return f.read()


def manual_block(block_id):
    """The literal block of the manual as it ships marked with the id, as a
    reader sees it."""
    found = re.findall(rf'^\.\\" block: {re.escape(block_id)}\n\.Bd -literal[^\n]*\n(.*?)^\.Ed$', manual(),
                       re.M | re.S)
    if len(found) != 1:
        raise AssertionError(f"the manual has {len(found)} blocks with the id {block_id}, not one")
    return found[0].replace("\\e", "\\").replace("\\&", "")


def not_run_here():
    """{(file, id)} of docs/RELEASE.md's tables of what no test here runs."""
    listed = set()
    for table_id in NOT_RUN_TABLES:
        for cells in table(read(RELEASE_DOC), f"<!-- table: {table_id} -->", markdown_rows)[1:]:
            name, _, block_id = cells[0].partition(": ")
            listed.add((name, block_id))
    return listed


def transcript(block):
    """[(argv, output)] of a console block, each command with the lines it
    prints; every line of the block is one or the other."""
    found = re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M)
    if "".join(f"$ {command}\n{output}" for command, output in found) != block:
        raise AssertionError(f"not a transcript of commands and their output:\n{block}")
    return [(shlex.split(command), output) for command, output in found]


def calling_elsewhere(script, call):
    """script with its one call of sordvane HOST PORT made through call(port)."""
    calls = re.findall(r"\bsordvane \S+ [0-9]+", script)
    if len(calls) != 1:
        raise AssertionError(f"expected one call of sordvane HOST PORT in:\n{script}")
    return lambda port: script.replace(calls[0], call(port))


def syn_sent_to(port):
    """Whether a socket in this network namespace has sent a SYN to
    127.0.0.1:port and is still waiting for the answer."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[2] == wanted and row[3] == "02" for row in rows)


@contextlib.contextmanager
def late_port():
    """A port whose accept queue is full: the client's first SYN is dropped
    and its retransmission, a second later, gets through, so the example
    sees a set-up of a second or more."""
    with socket.create_server(("127.0.0.1", 0), backlog=0) as listener, \
            socket.create_connection(listener.getsockname()):
        port = listener.getsockname()[1]

        def drain():
            deadline = time.monotonic() + 30
            while not syn_sent_to(port) and time.monotonic() < deadline:
                time.sleep(0.005)
            # Loopback hands the SYN over at once; the pause only makes sure
            # it met the full queue before the queue is drained.
            time.sleep(0.1)
            listener.settimeout(5)
            for _ in range(2):
                with contextlib.suppress(OSError):
                    listener.accept()[0].close()

        thread = threading.Thread(target=drain)
        thread.start()
        try:
            yield port
        finally:
            thread.join()


@contextlib.contextmanager
def refusing_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


class Agreement(unittest.TestCase):
    """What the README and the manual both give, and what the docs say of
    the release, compared as data."""

    def test_readme_and_manual_show_the_same_examples(self):
        for block_id in SHARED_EXAMPLES:
            with self.subTest(block_id):
                self.assertEqual(manual_block(block_id), doc_blocks.block("README.md", block_id))
        # And the manual shows no other.
        literal = re.findall(r"^\.Bd -literal", manual(), re.M)
        self.assertEqual(len(literal), len(SHARED_EXAMPLES), "a literal block of the manual that the README lacks")

    def test_readme_and_manual_give_the_same_outcomes(self):
        marker = "<!-- table: outcomes -->"
        readme = table(read("README.md"), marker, markdown_rows)
        in_manual = table(manual(), '.\\" table: outcomes', tbl_rows)
        self.assertEqual(len(readme), 5, readme)
        self.assertEqual(in_manual, readme)

    def test_lost_syn_table_is_what_the_namespace_suite_checks(self):
        header, *rows = table(manual(), '.\\" table: lost-syns', manual_rows)
        # Each column after the first is a setting of tcp_syn_linear_timeouts,
        # its number first; each row a number of SYNs lost, and the time
        # printed under each setting, or nothing.
        settings = [int(re.match(r"[0-9]+", cell).group()) for cell in header[1:]]
        shown = {setting: {} for setting in settings}
        for lost, *times in rows:
            for setting, printed in zip(settings, times):
                if printed:
                    shown[setting][int(lost)] = int(printed)
        self.assertEqual(shown, {setting: figures for setting, figures in lost_syns_test.SYN_SCHEDULES.values()})

    def test_docs_name_no_version(self):
        for name in markdown_documents():
            with self.subTest(name):
                named = set(re.findall(r"sordvane[-_]([0-9]+\.[0-9]+\.[0-9]+)", read(name)))
                self.assertEqual(named, set(), f"{name} writes file names with VERSION for the version")

    def test_changelog_starts_with_the_projects_version(self):
        self.assertEqual(re.match(r"sordvane \(([^)]+)\)", read("docs/changelog")).group(1), ARGS.version,
                         f"add an entry for {ARGS.version} to docs/changelog")

    def test_list_of_files_and_changelog_name_every_file_released(self):
        rows = table(read("docs/verify.md"), "<!-- table: release-files -->", markdown_rows)[1:]
        listed = {name for cells in rows for name in cells[0].split(", ")}
        changelog = read("docs/changelog")
        for artifact in [release.source(), *release.artifacts()]:
            with self.subTest(artifact):
                generic = artifact.replace(ARGS.version, "VERSION")
                self.assertIn(generic, listed, "docs/verify.md does not say what this file is for")
                # Named in the entry of the version that first shipped it.
                any_version = re.escape(generic).replace("VERSION", r"[0-9]+\.[0-9]+\.[0-9]+")
                self.assertRegex(changelog, any_version, "docs/changelog does not say when it first shipped")

    def test_readme_s_table_of_static_tarballs_is_the_release_s(self):
        rows = table(read("README.md"), "<!-- table: static-tarballs -->", markdown_rows)[1:]
        shown = {cells[0]: cells[1].split(", ") for cells in rows}
        # A static target is named after its processor, which uname -m
        # prints on the machines its tarball is for.
        shipped = {name: re.fullmatch(r"linux-(.+)-static", target).group(1)
                   for target, _, names in release.patterns() for name in names if name.endswith("-static.tar.gz")}
        self.assertEqual(sorted(shown), sorted(shipped), "the README's table of static tarballs is not the release's")
        for name, processor in shipped.items():
            with self.subTest(name):
                self.assertIn(processor, shown[name], "the README's table gives other uname -m values")

    def test_readme_s_install_lines_name_every_package_s_architecture(self):
        apt, dnf = doc_blocks.block("README.md", "install-packages").splitlines()
        shown = {"deb": set(re.findall(r"_([a-z0-9]+)\b", apt)),
                 "rpm": set(re.findall(r"\.([a-z0-9_]+)(?=\.rpm|,| or )", dnf))}
        for kind in shown:
            with self.subTest(kind):
                shipped = {release.package(name).architecture for name in release.artifacts()
                           if name.endswith("." + kind)}
                self.assertEqual(shown[kind], shipped)

    def test_monitoring_files_are_those_the_packages_install(self):
        rows = table(read("docs/monitoring.md"), "<!-- table: monitoring-files -->", markdown_rows)[1:]
        self.assertEqual(sorted(cells[0] for cells in rows), list(release.monitoring_files()),
                         "docs/monitoring.md's table of files is not packaging/monitoring's")
        # Every installed file the docs name is one, and every Windows file
        # they name is in the zip's monitoring folder.
        for name in ("README.md", "docs/monitoring.md", "docs/RELEASE.md"):
            with self.subTest(name):
                text = read(name)
                for path in re.findall(r"/usr/share/sordvane/([\w./-]+\w)", text):
                    self.assertIn(path, release.monitoring_files())
                for path in re.findall(r"\bmonitoring\\([\w.-]+)", text):
                    self.assertIn(path, release.monitoring_files(windows=True))

    def test_zabbix_template_is_what_the_docs_say(self):
        # A packager's build root has no YAML reader; the suites' machine has.
        try:
            import yaml
        except ImportError:
            self.skipTest("no module yaml (package python3-yaml)")
        (template,) = yaml.safe_load(read(os.path.join("packaging", "monitoring", "zabbix",
                                                       "sordvane_template.yaml")))["zabbix_export"]["templates"]
        # Its macros and their defaults, a missing value being none.
        rows = table(read("docs/monitoring.md"), "<!-- table: zabbix-macros -->", markdown_rows)[1:]
        self.assertEqual({cells[0]: cells[1] for cells in rows},
                         {macro["macro"]: macro.get("value", "none") for macro in template["macros"]})
        # Its triggers are the docs' pair, for every target it discovers.
        (rule,) = template["discovery_rules"]
        expressions = {trigger["expression"] for item in rule["item_prototypes"]
                       for trigger in item.get("trigger_prototypes", [])}
        shown = doc_blocks.block("docs/monitoring.md", "zabbix-triggers")
        self.assertEqual(expressions, set(
            shown.replace("/H/", f"/{template['template']}/").replace("db.internal,5432", "{#HOST},{#PORT}")
            .replace(">100", ">{$SORDVANE.SLOW.MS}").splitlines()))

    def test_upgrade_code_and_downgrade_message_are_the_package_s(self):
        # Deployment tools detect the installation by the upgrade code, and
        # the MSI shows the message; both come from the WiX source.
        wxs = read(os.path.join("packaging", "windows", "sordvane.wxs"))
        code = re.search(r'UpgradeCode="([0-9A-F-]+)"', wxs).group(1)
        message = re.search(r'DowngradeErrorMessage="([^"]+)"', wxs).group(1)
        page = read(os.path.join("docs", "windows.md"))
        named = set(re.findall(r"\{([0-9A-F]{8}(?:-[0-9A-F]{4}){3}-[0-9A-F]{12})\}", page))
        self.assertEqual(named, {code}, "docs/windows.md names another upgrade code than sordvane.wxs")
        self.assertIn(f'"{message}"', " ".join(page.split()))


class ManualRendering(unittest.TestCase):
    """The manual as Debian's man shows it, through groff, in the terminal
    widths readers have: no warning, no line wider than the terminal, and
    the table of outcomes with its columns side by side."""

    WIDTHS = (60, 72, 80)

    def test_renders_within_each_width(self):
        if shutil.which("man") is None:
            self.skipTest("man not found (package man-db)")
        for width in self.WIDTHS:
            with self.subTest(width=width):
                done = subprocess.run(["man", "-l", ARGS.manual], capture_output=True, text=True, timeout=60,
                                      env={**os.environ, "MANWIDTH": str(width)})
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                lines = done.stdout.splitlines()
                self.assertEqual([line for line in lines if len(line) > width], [], "wider than the terminal")
                self.assertTrue(any(re.fullmatch(r" +Situation +Standard output +Exit status", line)
                                    for line in lines), "no header row of the table of outcomes")


class Fences(unittest.TestCase):
    """Every fenced block says what it holds, and every command block has an
    id and is run by a test or listed as one that cannot run here."""

    def test_every_block_says_what_it_holds(self):
        names = markdown_documents()
        self.assertIn("README.md", names)
        for name in names:
            for kind, _, line in fenced_blocks(name):
                with self.subTest(f"{name}:{line}"):
                    self.assertNotEqual(kind, "indented", "a fence must start its line, to carry an id")
                    self.assertIn(kind, FENCE_KINDS, "a fenced block needs one of these types")

    def test_every_command_block_is_run_or_listed(self):
        accounted = {**RUN_HERE, **RUN_ELSEWHERE, **{block: "listed" for block in not_run_here()}}
        unaccounted = []
        for name in markdown_documents():
            for kind, block_id, line in fenced_blocks(name):
                if kind == "text" and block_id is None:
                    continue
                if (name, block_id) not in accounted:
                    unaccounted.append(f"{name}:{line}: {block_id or 'no id'}")
        self.assertEqual(unaccounted, [], "blocks no test runs: give each an id and run it, or list it in "
                         'docs/RELEASE.md\'s "What no test here runs" if it cannot run here')
        for (name, block_id), runner in accounted.items():
            with self.subTest(f"{name}: {block_id}"):
                doc_blocks.block(name, block_id)
                if (name, block_id) in RUN_HERE:
                    self.assertIn(runner, globals(), f"no class {runner} runs it")

    def test_powershell_blocks_are_on_the_windows_list(self):
        windows = {tuple(cells[0].split(": ", 1)) for cells in
                   table(read(RELEASE_DOC), "<!-- table: on-real-windows -->", markdown_rows)[1:]}
        powershell = {(name, block_id) for name in markdown_documents()
                      for kind, block_id, _ in fenced_blocks(name) if kind == "powershell"}
        self.assertTrue(powershell)
        self.assertEqual(sorted(powershell - windows), [], "PowerShell blocks missing from the Windows list")


class Synopsis(unittest.TestCase):
    """The synopsis, the README's and the manual's, runs as written with a
    loopback address and a port that answers; the README's is the tool's own
    usage line, and its line for script/run runs as it says."""

    def test_readme_s_synopsis_is_the_usage_line(self):
        done = subprocess.run([ARGS.exe], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual("Usage: " + doc_blocks.block("README.md", "synopsis"), done.stdout)

    def test_synopses_run_as_written(self):
        # The probe must reach the listener, which a loopback that is down
        # would refuse.
        suite.require(netlab.loopback_unusable)
        # The substitution: a loopback address for the host, the port of a
        # listener for the port.
        for name, synopsis, host, port in (("README.md", doc_blocks.block("README.md", "synopsis"),
                                            "<host/ip>", "<port>"),
                                           ("docs/sordvane.1", self.manual_synopsis(), "host", "port")):
            with self.subTest(name), socket.create_server(("127.0.0.1", 0)) as listener:
                words = {host: "127.0.0.1", port: str(listener.getsockname()[1])}
                argv = [words.get(word, word) for word in shlex.split(synopsis)]
                self.assertEqual(argv[0], "sordvane")
                self.assertEqual(argv[1:], list(words.values()), f"the synopsis is {synopsis!r}")
                with tempfile.TemporaryDirectory() as bin_dir:
                    os.symlink(ARGS.exe, os.path.join(bin_dir, "sordvane"))
                    done = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                                          env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"})
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertRegex(done.stdout, r"^[0-9]+\n$")
                listener.settimeout(5)
                listener.accept()[0].close()

    def test_script_run_runs_as_the_readme_gives_it(self):
        (run_line,) = doc_blocks.block("README.md", "script-run").splitlines()
        if os.geteuid() != 0:
            self.skipTest("script/run's probe needs root for a network namespace")
        # In a namespace of its own, so that a line gone wrong probes
        # nothing beyond it.
        with netlab.namespace() as ns:
            with netlab.inside(ns):
                listener = socket.create_server(("127.0.0.1", 0))
            with listener:
                # The substitution: a loopback address for HOST, the
                # listener's port for PORT.
                line = run_line.replace("HOST", "127.0.0.1").replace("PORT", str(listener.getsockname()[1]))
                done = subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", line], cwd=ARGS.source,
                                      capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, r"^[0-9]+\n$")
                listener.settimeout(5)
                listener.accept()[0].close()

    @staticmethod
    def manual_synopsis():
        """The manual's SYNOPSIS as a reader sees it, "sordvane host port"."""
        page = manual()
        name = re.search(r"^\.Nm (\S+)$", page, re.M).group(1)
        section = re.search(r"^\.Sh SYNOPSIS\n(.*?)^\.Sh ", page, re.M | re.S).group(1)
        words = []
        for line in section.splitlines():
            macro, _, argument = line.partition(" ")
            if macro == ".Nm" and not argument:
                words.append(name)
            elif macro == ".Ar":
                words.append(argument)
            else:
                raise AssertionError(f"the manual's SYNOPSIS has {line!r}, which this test cannot read")
        return " ".join(words)


class MaintainerLines(unittest.TestCase):
    """The maintainers' lines that run here without building a release: each
    ctest line of HACKING.md selects tests of the release tree, each line of
    its table of suites has the steps and tests it names, and the
    OpenPGP signing commands of docs/RELEASE.md sign as the release key, or
    the two keys of a change-over, would."""

    def test_ctest_lines_select_tests(self):
        for line in doc_blocks.block("HACKING.md", "ctest-labels").splitlines():
            with self.subTest(line):
                self.assert_selects_tests(shlex.split(line, comments=True))

    def test_suite_table_lines_have_what_they_name(self):
        # Each command of a line in its dry run or with its help: the steps
        # script/test is given exist, each ctest selects tests, and the
        # contract's row is one test.
        rows = table(read("HACKING.md"), "<!-- table: suites -->", markdown_rows)[1:]
        self.assertTrue(rows)
        for suite_name, line in rows:
            for command in line.split(" && "):
                with self.subTest(suite_name, command=command):
                    argv = shlex.split(command)
                    if argv[0] == "script/test":
                        self.assert_steps(argv[1:])
                    elif argv[0] == "script/package":
                        self.assertEqual(self.run_here([*argv, "--help"]).returncode, 0)
                    elif argv[0] == "ctest":
                        self.assert_selects_tests(argv)
                    elif argv[0].endswith("/tests/cli_test"):
                        self.assert_one_contract_test(argv)
                    else:
                        self.fail(f"no dry run known for {argv[0]}")

    def run_here(self, argv):
        return subprocess.run(argv, cwd=ARGS.source, capture_output=True, text=True, timeout=120)

    def assert_steps(self, names):
        done = self.run_here(["script/test", "--dry-run", *names])
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = [line for line in done.stdout.splitlines() if not line.startswith(" ")]
        self.assertLessEqual(set(names), set(listed))

    def assert_selects_tests(self, argv):
        # As written, each would run its tests (this one among them): -N
        # lists what the line selects instead.
        done = self.run_here([*argv, "-N"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        if re.search(r"\nTotal Tests: [1-9][0-9]*\n", done.stdout):
            return
        # A tree not yet built has no tests; the line must still name some.
        with open(os.path.join(ARGS.source, "tests", "CMakeLists.txt")) as f:
            declared = f.read()
        option, wanted = argv[-2:]
        if option == "-L":
            self.assertTrue(re.search(rf"LABELS \"?(?:[\w;]*;)?{wanted}\b", declared), "no test has this label")
        else:
            names = re.findall(r"add_test\(NAME (\S+)", declared)
            self.assertTrue([n for n in names if re.search(wanted, n)], "no test has this name")

    def assert_one_contract_test(self, argv):
        # The line's tree is the quick preset's; this tree's cli_test is
        # the same program, beside its own exe.
        tree, program = argv[0].split("/tests/", 1)
        here = os.path.dirname(ARGS.exe)
        argv = [os.path.join(here, "tests", program)] + [arg.replace(tree + "/", here + "/") for arg in argv[1:]]
        done = self.run_here([*argv, "--gtest_list_tests"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(len([line for line in done.stdout.splitlines() if line.startswith("  ")]), 1,
                         done.stdout)

    def test_openpgp_sign_command_signs(self):
        (line,) = doc_blocks.block(RELEASE_DOC, "sign-openpgp").splitlines()
        with tempfile.TemporaryDirectory() as work:
            (fingerprint,) = self.keys(work, "release")
            # The substitution: a throwaway key's fingerprint for
            # FINGERPRINT, found through GNUPGHOME.
            signature = self.sign(work, line.replace("FINGERPRINT", fingerprint), "SORDVANE_OPENPGP_SIGN_COMMAND")
            self.assertEqual(self.verifies(work, signature), {fingerprint})

    def test_change_over_commands_sign_with_both_keys_and_rpms_with_the_old(self):
        lines = doc_blocks.block(RELEASE_DOC, "sign-with-both-keys")
        with tempfile.TemporaryDirectory() as work:
            old, new = self.keys(work, "old", "new")
            # The substitution: the throwaway keys' fingerprints for the
            # subkeys (each key signs with its primary, which the ! names
            # as it would a subkey).
            lines = lines.replace("OLD-SUBKEY", old).replace("NEW-SUBKEY", new)
            for variable, signers in (("SORDVANE_OPENPGP_SIGN_COMMAND", {old, new}),
                                      ("SORDVANE_OPENPGP_RPM_SIGN_COMMAND", {old})):
                with self.subTest(variable):
                    self.assertEqual(self.verifies(work, self.sign(work, lines, variable)), signers)

    def keys(self, work, *names):
        """The fingerprint of a throwaway key for each name, all in the one
        gpg home, work/gnupg, as on the signing machine; each key's public
        part is work/NAME/release-key.asc."""
        for tool in ("gpg", "gpg-agent", "gpgv"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} not found (packages gpg, gpg-agent, gpgv): the signing lines need it")
        home = os.path.join(work, "gnupg")
        os.makedirs(home, mode=0o700)
        self.addCleanup(signing_fixture.stop_agent, home)
        made = []
        for name in names:
            folder = os.path.join(work, name)
            os.makedirs(folder)
            self.addCleanup(signing_fixture.stop_openpgp_agent, folder)
            signing_fixture.make_openpgp_key(folder, f"sordvane {name} key (throwaway)")
            listing = subprocess.run(["gpg", "--homedir", os.path.join(folder, "gnupg"), "--with-colons",
                                      "--list-secret-keys"], capture_output=True, text=True, check=True).stdout
            fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
            secret = subprocess.run(["gpg", "--homedir", os.path.join(folder, "gnupg"), "--batch",
                                     "--export-secret-keys", fingerprint], capture_output=True, check=True).stdout
            subprocess.run(["gpg", "--homedir", home, "--batch", "--import"], input=secret,
                           capture_output=True, check=True)
            made.append(fingerprint)
        return made

    @staticmethod
    def sign(work, lines, variable):
        """The signature of a file by the command that lines export in the
        variable, run as script/package runs it."""
        signed = os.path.join(work, "SHA256SUMS")
        with open(signed, "w") as f:
            f.write("the file to sign\n")
        script = f'{lines}\nsh -c "${variable}" sh "$1" "$1.asc"'
        done = subprocess.run(["sh", "-ec", script, "sh", signed], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env={**os.environ, "GNUPGHOME": os.path.join(work, "gnupg")})
        assert done.returncode == 0, done.stderr
        with open(signed + ".asc", "rb") as f:
            assert f.read().startswith(b"-----BEGIN PGP SIGNATURE-----\n"), "not armoured"
        os.rename(signed + ".asc", signed + f".{variable}.asc")
        return signed + f".{variable}.asc"

    @staticmethod
    def verifies(work, signature):
        """The fingerprints of the keys whose good signatures gpgv finds in
        the signature, with every key made here in its keyring."""
        keyring = os.path.join(work, "keyring.gpg")
        for public in glob.glob(os.path.join(work, "*", "release-key.asc")):
            with open(public, "rb") as f:
                key = subprocess.run(["gpg", "--dearmor"], input=f.read(), capture_output=True, check=True).stdout
            with open(keyring, "ab") as f:
                f.write(key)
        checked = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring, signature,
                                  os.path.join(work, "SHA256SUMS")], capture_output=True, text=True)
        os.remove(keyring)
        return set(re.findall(r"^\[GNUPG:\] VALIDSIG ([0-9A-F]{40}) ", checked.stdout, re.M))


class Transcripts(unittest.TestCase):
    """Each console transcript, run as written against a host that answers
    as the transcript says."""

    @classmethod
    def setUpClass(cls):
        suite.require(netlab.tun_unavailable, netlab.mount_namespace_unavailable)

    def transcripts(self):
        return [step for name, block_id in TRANSCRIPTS for step in transcript(doc_blocks.block(name, block_id))]

    def test_transcripts_print_what_they_show(self):
        for argv, output in self.transcripts():
            with self.subTest(" ".join(argv)):
                self.assertEqual(argv[0], "sordvane")
                self.assertEqual(len(argv), 3)
                host, port = argv[1], int(argv[2])
                self.assertRegex(output, r"^[0-9]+\n$", "a transcript shows one time")
                shown = int(output)
                if re.fullmatch(r"127\.[0-9.]+", host):
                    self.run_on_loopback(host, port, shown)
                else:
                    self.run_through_delay(host, port, shown)

    def run_on_loopback(self, host, port, shown):
        with netlab.namespace() as ns:
            with netlab.inside(ns):
                listener = socket.create_server((host, port))
            with listener:
                self.runs_show(["ip", "netns", "exec", ns, ARGS.exe, host, str(port)], listener, shown)

    def run_through_delay(self, host, port, shown):
        with netlab.DelayLine(shown / 2000) as line, line.listen(port) as listener, \
                netlab.hosts_file(f"{netlab.SERVER_ADDR} {host}\n") as hosts:
            argv = netlab.with_hosts(hosts, [ARGS.exe, host, str(port)])
            self.runs_show(["ip", "netns", "exec", line.client, *argv], listener, shown)

    def runs_show(self, argv, listener, shown):
        wanted = {shown, shown + 1} if shown else {0}
        listener.settimeout(5)
        printed = []
        for _ in range(TRANSCRIPT_RUNS):
            done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertRegex(done.stdout, r"^[0-9]+\n$")
            # A refusal prints 0 too: only the listener can tell that the
            # connection was made.
            try:
                listener.accept()[0].close()
            except socket.timeout:
                self.fail("the probe never reached the test host")
            printed.append(int(done.stdout))
            self.assertGreaterEqual(printed[-1], shown, "less than the transcript shows")
            if printed[-1] in wanted:
                return
        self.fail(f"shown {shown}, printed {printed}")


class Scripts:
    """The three outcomes each script example tells apart."""

    def run_example(self, port):
        raise NotImplementedError

    def test_up(self):
        suite.require(netlab.loopback_unusable)
        with late_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^up, [0-9]{4} ms\r?\n$")

    def test_down(self):
        suite.require(netlab.loopback_unusable)
        with refusing_port() as port:
            out, _ = self.run_example(port)
        self.assertRegex(out, r"^down or under 1 ms\r?\n$")

    def test_bad_arguments(self):
        out, err = self.run_example(0)
        self.assertEqual(out, "")
        self.assertRegex(err, r"^bad arguments\r?\n$")


class ShExample(Scripts, unittest.TestCase):
    def run_example(self, port):
        script = calling_elsewhere(doc_blocks.block("README.md", "sh-example"),
                                   lambda p: f"sordvane 127.0.0.1 {p}")(port)
        with tempfile.TemporaryDirectory() as bin_dir:
            os.symlink(ARGS.exe, os.path.join(bin_dir, "sordvane"))
            done = subprocess.run(["dash", "-c", script], capture_output=True, text=True,
                                  timeout=30, env={**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin"})
        return done.stdout, done.stderr


class BatchExample(Scripts, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if ARGS.wine is None:
            raise unittest.SkipTest("no Wine given")
        if not os.path.exists(ARGS.windows_exe):
            raise unittest.SkipTest(f"{ARGS.windows_exe} is not built")
        # Where the example writes its result file, as the prefix's cmd sees
        # it: C:\ is the prefix's drive_c.
        temp = subprocess.run([ARGS.wine, "cmd", "/c", "echo", "%TEMP%"], capture_output=True,
                              text=True, timeout=60).stdout.strip()
        drive, _, folder = temp.partition(":\\")
        assert drive.upper() == "C", f"%TEMP% is {temp!r}"
        cls.temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", *folder.split("\\"))

    def run_example(self, port):
        (out, err), = self.run_copies([port])
        return out, err

    def run_copies(self, ports):
        """[(stdout, stderr)] of one copy of the example per port, all
        started at once, as an agent starts probes side by side."""
        exe = "Z:" + ARGS.windows_exe.replace("/", "\\")
        script = calling_elsewhere(doc_blocks.block("docs/windows.md", "batch-example"),
                                   lambda p: f'"{exe}" 127.0.0.1 {p}')
        with tempfile.TemporaryDirectory() as folder:
            batches = []
            for i, port in enumerate(ports):
                batches.append(os.path.join(folder, f"example{i}.bat"))
                with open(batches[-1], "w", newline="\r\n") as f:
                    f.write(script(port))
            before = self.result_files()
            copies = [subprocess.Popen([ARGS.wine, "cmd", "/c", "Z:" + batch.replace("/", "\\")],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for batch in batches]
            results = [copy.communicate(timeout=120) for copy in copies]
        self.assertEqual(self.result_files() - before, set(), "the example left its result behind")
        return results

    def result_files(self):
        return set(glob.glob(os.path.join(self.temp, "sordvane-*")))

    def test_copies_started_at_once_each_read_their_own(self):
        # cmd seeds %RANDOM% from the clock in whole seconds, so copies
        # started together draw the same numbers; each must still read its
        # own result. Copies of each outcome, interleaved: a copy that read
        # another's file, or lost its own to another's removal, answers
        # wrongly or complains.
        with contextlib.ExitStack() as stack:
            late = [stack.enter_context(late_port()) for _ in range(3)]
            refusing = [stack.enter_context(refusing_port()) for _ in range(3)]
            wanted = {}
            for up, down in zip(late, refusing):
                wanted[up] = (r"^up, [0-9]{4} ms\r?\n$", r"^$")
                wanted[down] = (r"^down or under 1 ms\r?\n$", r"^$")
            ports = [port for pair in zip(late, refusing) for port in pair] + [0, 0]
            results = self.run_copies(ports)
        wanted[0] = (r"^$", r"^bad arguments\r?\n$")
        wrong = [(port, out, err) for port, (out, err) in zip(ports, results)
                 if not (re.match(wanted[port][0], out) and re.match(wanted[port][1], err))]
        self.assertEqual(wrong, [], f"{len(wrong)} of {len(ports)} copies answered wrongly")

    def test_the_callers_variables_are_left_alone(self):
        # Called from a batch file of the caller's with ms already set, and
        # a tool that wrote nothing (exit 0, no line): set /p leaves ms as it
        # was when the file is empty, so the example must not read the
        # caller's value as its result, nor change the caller's variables.
        script = calling_elsewhere(doc_blocks.block("docs/windows.md", "batch-example"),
                                   lambda _: "cmd /c exit 0")(0)
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "example.bat"), "w", newline="\r\n") as f:
                f.write(script)
            caller = os.path.join(folder, "caller.bat")
            with open(caller, "w", newline="\r\n") as f:
                f.write("@echo off\nset ms=1234\nset out=mine\ncall \"%~dp0example.bat\"\n"
                        "echo ms=%ms% out=%out%\n")
            before = self.result_files()
            done = subprocess.run([ARGS.wine, "cmd", "/c", "Z:" + caller.replace("/", "\\")],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(self.result_files() - before, set(), "the example left its result behind")
        self.assertRegex(done.stdout, r"^down or under 1 ms\r?\nms=1234 out=mine\r?\n$")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--windows-exe")
    ARGS, rest = parser.parse_known_args()
    ARGS.exe = os.path.abspath(ARGS.exe)
    # script/run builds and runs the release tree, and the ctest lines run
    # in it: another tree's suite would build that one for it, or find none.
    if os.path.realpath(ARGS.exe) != os.path.realpath(os.path.join(ARGS.source, "build", "release", "sordvane")):
        del Synopsis.test_script_run_runs_as_the_readme_gives_it
        del MaintainerLines.test_ctest_lines_select_tests
        del MaintainerLines.test_suite_table_lines_have_what_they_name
    suite.main(rest)
