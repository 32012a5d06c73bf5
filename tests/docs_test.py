"""Keeps the docs true to the tool, to the release and to each other.

- Every fenced block of the docs (every Markdown file) says what it holds:
  console, sh, powershell, cmd, bat or text. Every command block of the
  README and of HACKING.md is run as written, here or by the suite or script
  named in RUN_ELSEWHERE, or is on HACKING.md's lists of what no test here
  runs, which list nothing the docs do not give.
- Every example of the README (its command blocks outside the sections on
  Linux packages, building and working on the project) stands word for word
  in the manual as it ships, and the other way round.
- The synopsis, the README's and the manual's, runs as written, and the
  README's is the tool's usage line; so does script/run's line, in the
  release tree it builds.
- Each console transcript runs as written: a loopback address in a network
  namespace of its own, a name through a hosts file to a test host as many
  milliseconds away as the transcript shows (needs root).
- The sh example runs under dash and the batch example under Wine's cmd, as
  a reader would copy them, against a loopback port that answers late, one
  that refuses, and a rejected port. The batch example also runs as an
  agent runs it, several copies started at once, each of which must read its
  own result, and from a caller's batch file, whose variables it must
  neither read nor change.
- Facts with a home elsewhere: the lost-SYN figures are those that
  netns_test.py checks, the downgrade message the MSI's, from its WiX source.
- The README names every file that packaging/targets ships, with VERSION
  for the version, so that raising the version does not touch it; the
  changelog starts with the project's version and names every file too.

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
import netlab  # noqa: E402
import netns_test  # noqa: E402
import signing_fixture  # noqa: E402
import suite  # noqa: E402
import release  # noqa: E402

ARGS = None
# What a fenced block of the docs may hold: a transcript (console), commands
# for a shell (sh, powershell) or for cmd.exe (cmd, and bat for a batch
# file), or text that is none of these (text).
FENCE_KINDS = ("console", "sh", "powershell", "cmd", "bat", "text")
EXAMPLE_KINDS = ("console", "sh", "bat", "powershell", "cmd")
# The README's sections that the manual leaves out: installing on Linux,
# building, and working on the project.
README_ONLY = ("Linux", "Build from source", "Working on sordvane")
# A transcript that shows a time runs through a link that slow, where the
# time printed also holds the wake-ups of the relay and the tool: on a busy
# machine a run can come out a few milliseconds over. Each run must print at
# least the time shown, and one in this many the time shown or a millisecond
# more. With both cores busy 6 runs in 10 did; with them three times
# oversubscribed, 25 tries out of 25 got there within 7 runs.
TRANSCRIPT_RUNS = 40
# Where dnf keeps the rpm database of the install lines' root, as on RHEL.
DNF_DATABASE = "/var/lib/rpm"


def fenced_blocks(name):
    """[(kind, text, line, headings)] for each fenced block of the document
    name, with the titles of the headings it stands under."""
    with open(os.path.join(ARGS.source, name)) as f:
        lines = f.read().split("\n")
    blocks = []
    headings = []
    opening = None
    for number, line in enumerate(lines, 1):
        if opening is not None:
            if line == "```":
                kind, start = opening
                blocks.append((kind, "".join(l + "\n" for l in lines[start:number - 1]), start, tuple(headings)))
                opening = None
        elif line.startswith("```"):
            opening = (line[3:], number)
        elif re.match(r"#+ ", line):
            level = len(line.split(" ", 1)[0])
            headings[level - 1:] = [line.split(" ", 1)[1]]
    assert opening is None, f"{name}: the block opened on line {opening[1]} is never closed"
    return blocks


def readme_blocks():
    """[(kind, text)] for the README's examples: the fenced blocks of a
    command kind outside the sections that the manual leaves out."""
    return [(kind, text) for kind, text, _, headings in fenced_blocks("README.md")
            if kind in EXAMPLE_KINDS and not set(headings) & set(README_ONLY)]


def manual_blocks():
    """The literal blocks of the manual as it ships, as a reader sees them,
    with the version written VERSION as the README writes it."""
    with open(ARGS.manual) as f:
        page = f.read()
    strings = dict(re.findall(r"^\.ds (\S+) (.*)$", page, re.M))
    blocks = []
    for block in re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", page, re.M | re.S):
        block = re.sub(r"\\\*\[([^]]+)\]", lambda m: strings[m.group(1)], block)
        block = block.replace("\\e", "\\").replace("\\&", "")
        blocks.append(block.replace(f"-{ARGS.version}", "-VERSION").replace(f"_{ARGS.version}_", "_VERSION_"))
    return blocks


def examples(kind):
    blocks = [text for k, text in readme_blocks() if k == kind]
    if not blocks:
        raise AssertionError(f"README.md has no {kind} example")
    return blocks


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


def lost_syn_figures(text):
    """{schedule: (its tcp_syn_linear_timeouts, {SYNs lost: time printed})}
    as the docs' prose gives them, in the form of netns_test.SYN_SCHEDULES."""
    text = " ".join(text.replace("`", "").split())
    count = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "first": 1, "second": 2,
             "third": 3, "fourth": 4, "fifth": 5}

    def figures(times, losses):
        times = [int(t) for t in re.split(r", | or ", times)]
        losses = [count[n] for n in re.split(r", | or ", losses)]
        return dict(zip(losses, times))

    linear = re.search(r"\(([0-9]+) is the default\)", text)
    resends = re.search(r"the first (\w+) resends come 1 second apart, so (?:values|times) just over "
                        r"([0-9, or]+) point to ([a-z, or]+) lost SYNs", text)
    doubling = re.search(r"net\.ipv4\.tcp_syn_linear_timeouts set to ([0-9]+)[:,] each wait is twice the one "
                         r"before, so (?:values|times) just over ([0-9, or]+) point to ([a-z, or]+) lost SYNs; "
                         r"after a (\w+), the next resend would come at [0-9]+ seconds, past the limit, and the "
                         r"result is 0", text)
    if not (linear and resends and doubling):
        raise AssertionError("the lost-SYN figures are no longer worded as this test reads them")
    if count[resends.group(1)] != int(linear.group(1)):
        raise AssertionError(f"the first {resends.group(1)} resends, yet {linear.group(1)} is the default")
    return {"linear": (int(linear.group(1)), figures(resends.group(2), resends.group(3))),
            "doubling": (int(doubling.group(1)),
                         {**figures(doubling.group(2), doubling.group(3)), count[doubling.group(4)]: 0})}


class Agreement(unittest.TestCase):
    """What the two documents say alike, and what they say of the release."""

    def test_readme_and_manual_show_the_same_examples(self):
        readme = [text for _, text in readme_blocks()]
        manual = manual_blocks()
        only_readme = [text for text in readme if text not in manual]
        only_manual = [text for text in manual if text not in readme]
        self.assertEqual(only_readme, [], "in README.md but not in docs/sordvane.1")
        self.assertEqual(only_manual, [], "in docs/sordvane.1 but not in README.md")

    def test_readme_names_no_version(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            named = set(re.findall(r"sordvane[-_]([0-9]+\.[0-9]+\.[0-9]+)", f.read()))
        self.assertEqual(named, set(), "README.md writes file names with VERSION for the version")

    def test_changelog_starts_with_the_projects_version(self):
        self.assertEqual(re.match(r"sordvane \(([^)]+)\)", self.changelog_entry()).group(1), ARGS.version,
                         f"add an entry for {ARGS.version} to docs/changelog")

    def test_readme_and_changelog_name_every_file_released(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            readme = f.read()
        with open(os.path.join(ARGS.source, "docs", "changelog")) as f:
            changelog = f.read()
        for artifact in [release.source(), *release.artifacts()]:
            with self.subTest(artifact):
                generic = artifact.replace(ARGS.version, "VERSION")
                self.assertIn(generic, readme, "README.md does not say what this file is for")
                # Named in the entry of the version that first shipped it.
                any_version = re.escape(generic).replace("VERSION", r"[0-9]+\.[0-9]+\.[0-9]+")
                self.assertRegex(changelog, any_version, "docs/changelog does not say when it first shipped")

    def test_upgrade_code_is_the_packages(self):
        # Deployment tools detect the installation by it; the MSIs take it
        # from the WiX source.
        with open(os.path.join(ARGS.source, "packaging", "windows", "sordvane.wxs")) as f:
            code = re.search(r'UpgradeCode="([0-9A-F-]+)"', f.read()).group(1)
        for name in ("README.md", os.path.join("docs", "sordvane.1")):
            with open(os.path.join(ARGS.source, name)) as f:
                named = set(re.findall(r"\{([0-9A-F]{8}(?:-[0-9A-F]{4}){3}-[0-9A-F]{12})\}", f.read()))
            self.assertEqual(named, {code}, f"{name} names another upgrade code than sordvane.wxs")

    def test_downgrade_message_is_the_msi_s(self):
        # The MSI shows the one in the WiX source; the docs quote it.
        with open(os.path.join(ARGS.source, "packaging", "windows", "sordvane.wxs")) as f:
            message = re.search(r'DowngradeErrorMessage="([^"]+)"', f.read()).group(1)
        with open(os.path.join(ARGS.source, "README.md")) as f:
            readme = " ".join(f.read().split())
        with open(ARGS.manual) as f:
            manual = f.read()
        self.assertIn(f'An older version is refused with "{message}"', readme)
        self.assertRegex(manual, rf"An older version is refused with\n\.Dq {re.escape(message)}\n")

    def test_lost_syn_figures_are_those_the_namespace_suite_checks(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            readme = f.read()
        with open(ARGS.manual) as f:
            manual = re.sub(r"^\.(?:Ql|Pa|Pf|Sy) ", "", f.read(), flags=re.M)
        for name, text in (("README.md", readme), ("docs/sordvane.1", manual)):
            with self.subTest(name):
                self.assertEqual(lost_syn_figures(text), netns_test.SYN_SCHEDULES)

    @staticmethod
    def changelog_entry():
        with open(os.path.join(ARGS.source, "docs", "changelog")) as f:
            return f.read().split("\n -- ", 1)[0]


# The documents whose command blocks are each run or listed as not run here;
# the manual's are the README's (Agreement.test_readme_and_manual_...).
COMMAND_DOCUMENTS = ("README.md", "HACKING.md")
# Command blocks that this suite runs, besides the transcripts (console) and
# the batch example, by the first line of each, with the class that runs it.
RUN_HERE = {
    "ms=$(sordvane db.internal 5432)": "ShExample",
    "sudo apt install ./sordvane_VERSION_amd64.deb       # or _arm64.deb: dpkg --print-architecture says which":
        "InstallLines",
    "script/run HOST PORT    # build if needed, then run one probe": "Synopsis",
    "ctest --preset release -L unit         # the quick preset's tests, optimised": "HackingLines",
    "export SORDVANE_OPENPGP_SIGN_COMMAND='gpg --local-user FINGERPRINT --armor --detach-sign --output \"$2\" \"$1\"'":
        "HackingLines",
}
# Command blocks that other suites and scripts run as written, with file
# names and a base URL of their own, by the first line of each: the file that
# runs it, and what in that file shows that it does.
RUN_ELSEWHERE = {
    "msiexec /i sordvane-VERSION-x64.msi /qn": ("tests/msi_test.py", "README.md", "msiexec /i"),
    "reg query HKLM\\SOFTWARE\\sordvane": ("tests/msi_test.py", "README.md", '"InstallDir" in block'),
    "install -d -m 0755 /etc/apt/keyrings": ("tests/repository_test.py", "README.md"),
    "curl -fsSL -o /etc/apt/keyrings/sordvane.asc BASE_URL/sordvane.asc":
        ("tests/repository_test.py", "as_served(readme_blocks()[2])"),
    "curl -fsSL -o /etc/yum.repos.d/sordvane.repo BASE_URL/sordvane.repo":
        ("tests/repository_test.py", "README.md"),
    "gpg --dearmor <release-key.asc >release-key.gpg": ("tests/release_test.py", "### Checking a download"),
    "tar xzf sordvane-VERSION.tar.gz": ("tests/release_test.py", "## Build from source"),
    "tar xzf sordvane-VERSION-linux-x86_64-static.tar.gz    # or -aarch64-: uname -m says which":
        ("tests/static_test.py", "#### The static build"),
    "cmake --workflow --preset quick    # configure, build and run the unit and contract tests":
        ("script/test", "\nstep quick cmake --workflow --preset quick\n"),
    "script/package               # the release, in build/dist":
        ("script/reproducible", "script/package >", "script/manifests https://"),
}


def not_run_here():
    """{table's title: [command]} of HACKING.md's lists of what no test here
    runs, each command as the docs give it."""
    with open(os.path.join(ARGS.source, "HACKING.md")) as f:
        section = f.read().split("\n## What no test here runs\n", 1)[1].split("\n## ", 1)[0]
    tables = {}
    for part in section.split("\n### ")[1:]:
        title, _, body = part.partition("\n")
        rows = re.findall(r"^\| `(.+?)` \|", body, re.M)
        tables[title] = [row.replace("\\|", "|") for row in rows]
    return tables


def first_line(text):
    return text.split("\n", 1)[0]


class Fences(unittest.TestCase):
    """Every fenced block says what it holds, and every command block of the
    README (and so of the manual) and of HACKING.md is run by a test or
    listed as one that cannot run here."""

    def test_every_block_says_what_it_holds(self):
        names = []
        for folder, folders, files in os.walk(ARGS.source):
            # Build trees and git's own are not the project's docs.
            folders[:] = [f for f in folders if not f.startswith(".") and
                          os.path.join(folder, f) != os.path.join(ARGS.source, "build")]
            names += [os.path.relpath(os.path.join(folder, f), ARGS.source) for f in files if f.endswith(".md")]
        self.assertIn("README.md", names)
        for name in names:
            for kind, _, line, _ in fenced_blocks(name):
                with self.subTest(f"{name}:{line}"):
                    self.assertIn(kind, FENCE_KINDS, "a fenced block needs one of these types")

    def test_every_command_block_is_run_or_listed(self):
        listed = [command for commands in not_run_here().values() for command in commands]
        unaccounted = []
        firsts = []
        for name in COMMAND_DOCUMENTS:
            for kind, text, line, _ in fenced_blocks(name):
                firsts.append(first_line(text))
                # A text block holds no command; the synopsis, the one that
                # reads as one, is run by Synopsis.
                if kind in ("console", "bat", "text") or firsts[-1] in RUN_HERE or firsts[-1] in RUN_ELSEWHERE \
                        or firsts[-1] in listed:
                    continue
                unaccounted.append(f"{name}:{line}: {firsts[-1]}")
        self.assertEqual(unaccounted, [], "blocks no test runs: run each, or list it in HACKING.md's "
                         '"What no test here runs" if it cannot run here')
        for first, name in RUN_HERE.items():
            with self.subTest(first):
                self.assertIn(first, firsts, "no longer in the docs")
                self.assertTrue(name in globals(), f"no class {name} runs it")
        for first, (runner, *shows) in RUN_ELSEWHERE.items():
            with self.subTest(first):
                self.assertIn(first, firsts, "no longer in the docs")
                with open(os.path.join(ARGS.source, runner)) as f:
                    text = f.read()
                for shown in shows:
                    self.assertTrue(shown in text, f"{runner} has no {shown!r}: does it still run the block?")

    def test_the_lists_of_what_no_test_runs_give_what_the_docs_give(self):
        tables = not_run_here()
        windows = tables.get("On real Windows, once per release", [])
        self.assertTrue(windows, 'HACKING.md has no "On real Windows, once per release"')
        blocks = {name: fenced_blocks(name) for name in COMMAND_DOCUMENTS}
        powershell = {first_line(text) for kind, text, _, _ in blocks["README.md"] if kind == "powershell"}
        self.assertEqual(sorted(powershell - set(windows)), [], "PowerShell blocks missing from the Windows list")
        given = {first_line(text) for found in blocks.values() for _, text, _, _ in found}
        # The monitoring recipes' Windows blocks, which no suite here runs.
        given |= {first_line(text) for _, text, _, _ in fenced_blocks(os.path.join("docs", "monitoring.md"))}
        with open(os.path.join(ARGS.source, "README.md")) as f:
            given |= set(re.findall(r"`([^`\n]+)`", f.read()))
        for title, commands in tables.items():
            with self.subTest(title):
                self.assertEqual([command for command in commands if command not in given], [],
                                 "listed, but the docs no longer give it")


class Synopsis(unittest.TestCase):
    """The synopsis, the README's and the manual's, runs as written with a
    loopback address and a port that answers; the README's is the tool's own
    usage line, and its line for script/run runs as it says."""

    def test_readme_s_synopsis_is_the_usage_line(self):
        done = subprocess.run([ARGS.exe], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual("Usage: " + self.readme_synopsis(), done.stdout)

    def test_synopses_run_as_written(self):
        # The probe must reach the listener, which a loopback that is down
        # would refuse.
        suite.require(netlab.loopback_unusable)
        # The substitution: a loopback address for the host, the port of a
        # listener for the port.
        for name, synopsis, host, port in (("README.md", self.readme_synopsis(), "<host/ip>", "<port>"),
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
        (block,) = [text for _, text, _, _ in fenced_blocks("README.md") if text.startswith("script/run ")]
        run_line, test_line = block.splitlines()
        # The block's other line is the command that runs this suite.
        self.assertRegex(test_line, r"^script/test +#")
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
    def readme_synopsis():
        # The block under the title, before the first section.
        (text,) = [text for kind, text, _, headings in fenced_blocks("README.md")
                   if kind == "text" and len(headings) == 1]
        return text

    @staticmethod
    def manual_synopsis():
        """The manual's SYNOPSIS as a reader sees it, "sordvane host port"."""
        with open(ARGS.manual) as f:
            page = f.read()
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


def release_folder():
    """The release whose packages the install lines install: the folder
    SORDVANE_TEST_DIST names, else the last commit's release among the
    shared ones script/test makes (tests/releases.py), else script/package's
    build/dist; None when none holds one."""
    shared = os.environ.get("SORDVANE_TEST_RELEASES")
    for folder in (os.environ.get("SORDVANE_TEST_DIST"), shared and os.path.join(shared, "head", "build", "dist"),
                   os.path.join(ARGS.source, "build", "dist")):
        if folder and os.path.isfile(os.path.join(folder, "SHA256SUMS")):
            return os.path.abspath(folder)
    return None


def in_namespaces(script, *argv, **kwargs):
    """Runs the sh script with argv in new mount, PID and network namespaces:
    what it mounts goes with them, and nothing it runs reaches a network."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
                           "sh", "-c", script, "sh", *argv], capture_output=True, text=True, timeout=600, **kwargs)


class InstallLines(unittest.TestCase):
    """The README's lines that install the release's .deb and .rpm, and
    those that remove them, run as written with sudo, on what they are for:
    apt in the minimal Debian 12 root that script/test makes, through an
    overlay of the test's own; dnf on this machine, which has no rpm
    database of its own, under a configuration of the test's own that
    installs into a root of its own. The substitution: the release's version
    for VERSION in the file names. A prompt gets the answer a reader gives,
    y."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the install lines need root for mount namespaces")
        cls.dist = release_folder()
        if cls.dist is None:
            raise unittest.SkipTest("no release to install: set SORDVANE_TEST_DIST or run script/package")
        cls.root = subprocess.run(["bash", "-c", f'. "{ARGS.source}/script/lib/packages.sh" && echo "$debian_root"'],
                                  capture_output=True, text=True, check=True).stdout.strip()
        if not os.access(os.path.join(cls.root, "usr", "bin", "sudo"), os.X_OK):
            raise unittest.SkipTest(f"no Debian root with sudo in {cls.root}: script/test makes it")
        for tool in ("sudo", "dnf", "rpmbuild", "createrepo_c"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"no {tool} here: script/test installs it")
        # The first block of the section on Linux.
        block = [text for _, text, _, headings in fenced_blocks("README.md") if headings[-1] == "Linux"][0]
        cls.apt_line, cls.dnf_line = block.replace("VERSION", ARGS.version).splitlines()
        with open(os.path.join(ARGS.source, "README.md")) as f:
            spans = re.findall(r"`(sudo (?:apt|dnf) remove [^`]+)`", f.read())
        cls.apt_removal, cls.dnf_removal = spans
        cls.work = tempfile.mkdtemp(prefix="sordvane-install-lines-")
        cls.addClassCleanup(shutil.rmtree, cls.work)

    def downloads(self, base, name):
        """A folder holding the release's file name, as a reader's downloads."""
        folder = os.path.join(base, "downloads")
        os.makedirs(folder)
        self.assertTrue(os.path.isfile(os.path.join(self.dist, name)), f"{self.dist} has no {name}")
        shutil.copy(os.path.join(self.dist, name), folder)
        return folder

    def in_debian_root(self, base, line):
        """Runs line by sh in /root/downloads of the Debian root, seen through
        base's overlay, as root in a login of its own would."""
        mounts = (f'mount -t overlay overlay -o lowerdir={self.root},upperdir={base}/upper,'
                  f'workdir={base}/overlay {base}/merged && '
                  f'mount -t proc proc {base}/merged/proc && mount --rbind /dev {base}/merged/dev && ')
        return in_namespaces(mounts + f'exec chroot {base}/merged /usr/bin/env -i '
                             'PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -c "cd /root/downloads && $1"',
                             line, input="y\n")

    def test_apt_line(self):
        deb = f"sordvane_{ARGS.version}_amd64.deb"
        base = os.path.join(self.work, "apt")
        for part in ("upper", "overlay", "merged"):
            os.makedirs(os.path.join(base, part))
        self.downloads(os.path.join(base, "upper", "root"), deb)
        done = self.in_debian_root(base, self.apt_line)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        installed = self.in_debian_root(base, "dpkg-query -W -f '${Version}' sordvane && sordvane")
        self.assertEqual(installed.stdout, f"{ARGS.version}Usage: sordvane <host/ip> <port>\n", installed.stderr)
        upper = os.path.join(base, "upper", "usr", "share")
        for path in ("man/man1/sordvane.1.gz", "doc/sordvane/copyright", "doc/sordvane/changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(upper, path)), f"the .deb installed no /usr/share/{path}")

        done = self.in_debian_root(base, self.apt_removal)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        gone = self.in_debian_root(base, "dpkg-query -W -f '${Status}' sordvane 2>/dev/null | grep ' installed$'; "
                                         "ls /usr/bin/sordvane 2>/dev/null")
        self.assertEqual(gone.stdout, "", "still installed")

    def test_dnf_line(self):
        rpm = f"sordvane-{ARGS.version}-1.x86_64.rpm"
        base = os.path.join(self.work, "dnf")
        downloads = self.downloads(base, rpm)
        # dnf's configuration, in place of this machine's: the install root,
        # and a repository with a stand-in for the glibc that root lacks.
        # Its plugins and caches stay out of it, and a /run of its own takes
        # sudo's timestamps and the /run/user/UID that dnf makes. Debian's
        # rpm keeps its database in the caller's home, which sudo changes:
        # rpm's settings, in an overlay of /etc, give it RHEL's place.
        conf = os.path.join(base, "etc-dnf")
        os.makedirs(conf)
        with open(os.path.join(conf, "dnf.conf"), "w") as f:
            f.write(f"[main]\ninstallroot={base}/root\nreposdir={base}/repos\nreleasever=9\nplugins=0\n"
                    f"cachedir={base}/cache\nlogdir={base}/log\npersistdir={base}/persist\n")
        for part in ("etc-upper/rpm", "etc-work"):
            os.makedirs(os.path.join(base, part))
        with open(os.path.join(base, "etc-upper", "rpm", "macros"), "w") as f:
            f.write(f"%_dbpath {DNF_DATABASE}\n")
        os.makedirs(os.path.join(base, "repos"))
        with open(os.path.join(base, "repos", "stand-in.repo"), "w") as f:
            f.write(f"[stand-in]\nname=stand-in\nbaseurl=file://{self.stand_in(base, rpm)}\ngpgcheck=0\n")

        def run_line(line):
            return in_namespaces('mount -t overlay overlay -o "lowerdir=/etc,upperdir=$BASE/etc-upper,'
                                 'workdir=$BASE/etc-work" /etc && mount --bind "$CONF" /etc/dnf && '
                                 'mount -t tmpfs tmpfs /run && cd "$DOWNLOADS" && exec sh -c "$1"', line,
                                 input="y\n", env={**os.environ, "BASE": base, "CONF": conf, "DOWNLOADS": downloads})

        def installed():
            done = subprocess.run(["rpm", "--root", f"{base}/root", "--dbpath", DNF_DATABASE, "-q", "--queryformat",
                                   "%{VERSION}", "sordvane"],
                                  capture_output=True, text=True)
            return done.stdout if done.returncode == 0 else None

        done = run_line(self.dnf_line)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed(), ARGS.version)
        root = os.path.join(base, "root", "usr")
        exe = os.path.join(root, "bin", "sordvane")
        self.assertEqual(subprocess.run([exe], capture_output=True, text=True).stdout,
                         "Usage: sordvane <host/ip> <port>\n")
        for path in ("share/man/man1/sordvane.1.gz", "share/licenses/sordvane/LICENSE"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), f"the .rpm installed no /usr/{path}")

        done = run_line(self.dnf_removal)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIsNone(installed())
        self.assertFalse(os.path.exists(exe))

    def stand_in(self, base, rpm):
        """A repository with one package that provides what the RPM requires
        of glibc, which the empty install root lacks and Debian has no RPM of."""
        # rpm keeps a database in root's home unless told where.
        database = ["--define", f"_dbpath {base}/rpmdb"]
        required = subprocess.run(["rpm", *database, "-qpR", os.path.join(self.dist, rpm)], capture_output=True,
                                  text=True, check=True).stdout.splitlines()
        # rpmlib() entries are rpm's own features, which no package provides.
        required = [line for line in required if not line.startswith("rpmlib(")]
        spec = os.path.join(base, "stand-in.spec")
        with open(spec, "w") as f:
            f.write("Name: glibc-stand-in\nVersion: 1\nRelease: 1\nSummary: what sordvane needs of glibc\n"
                    "License: MIT\nBuildArch: noarch\n" + "".join(f"Provides: {r}\n" for r in required) +
                    "%description\nTest only.\n%files\n")
        top = os.path.join(base, "stand-in-build")
        subprocess.run(["rpmbuild", *database, "-bb", "--define", f"_topdir {top}", spec], capture_output=True,
                       check=True)
        repo = os.path.join(base, "stand-in")
        os.makedirs(repo)
        shutil.copy(os.path.join(top, "RPMS", "noarch", "glibc-stand-in-1-1.noarch.rpm"), repo)
        subprocess.run(["createrepo_c", "--quiet", repo], check=True)
        return repo


class HackingLines(unittest.TestCase):
    """HACKING.md's lines that run here without building a release: each
    ctest line selects tests of the release tree, and the OpenPGP signing
    command signs as the release key would."""

    def hacking_block(self, start):
        (block,) = [text for _, text, _, _ in fenced_blocks("HACKING.md") if text.startswith(start)]
        return block

    def test_ctest_lines_select_tests(self):
        # As written, each would run its tests (this one among them): -N
        # lists what the line selects instead.
        with open(os.path.join(ARGS.source, "tests", "CMakeLists.txt")) as f:
            declared = f.read()
        for line in self.hacking_block("ctest --preset release -L unit ").splitlines():
            with self.subTest(line):
                argv = shlex.split(line, comments=True)
                done = subprocess.run([*argv, "-N"], cwd=ARGS.source, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if re.search(r"\nTotal Tests: [1-9][0-9]*\n", done.stdout):
                    continue
                # A tree configured before the cross-built trees it checks
                # has none of their tests; the line must still name some.
                option, wanted = argv[-2:]
                if option == "-L":
                    self.assertRegex(declared, rf"LABELS \"?(?:[\w;]*;)?{wanted}\b", "no test has this label")
                else:
                    names = re.findall(r"add_test\(NAME (\S+)", declared)
                    self.assertTrue([n for n in names if re.search(wanted, n)], "no test has this name")

    def test_openpgp_sign_command_signs(self):
        (line,) = self.hacking_block("export SORDVANE_OPENPGP_SIGN_COMMAND=").splitlines()
        for tool in ("gpg", "gpg-agent", "gpgv"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} not found (packages gpg, gpg-agent, gpgv): the signing line needs it")
        with tempfile.TemporaryDirectory() as work:
            self.addCleanup(signing_fixture.stop_openpgp_agent, work)
            public, _ = signing_fixture.make_openpgp_key(work)
            home = os.path.join(work, "gnupg")
            listing = subprocess.run(["gpg", "--homedir", home, "--with-colons", "--list-secret-keys"],
                                     capture_output=True, text=True, check=True).stdout
            fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
            signed = os.path.join(work, "SHA256SUMS")
            with open(signed, "w") as f:
                f.write("the file to sign\n")
            # The substitution: a throwaway key's fingerprint for
            # FINGERPRINT, found through GNUPGHOME; then the command is run
            # as script/package runs it.
            script = line.replace("FINGERPRINT", fingerprint) + \
                '\nsh -c "$SORDVANE_OPENPGP_SIGN_COMMAND" sh "$1" "$1.asc"'
            done = subprocess.run(["sh", "-ec", script, "sh", signed], capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL, env={**os.environ, "GNUPGHOME": home})
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(signed + ".asc", "rb") as f:
                self.assertTrue(f.read().startswith(b"-----BEGIN PGP SIGNATURE-----\n"), "not armoured")
            keyring = os.path.join(work, "release-key.gpg")
            subprocess.run(["gpg", "--batch", "--yes", "--output", keyring, "--dearmor", public], check=True)
            checked = subprocess.run(["gpgv", "--keyring", keyring, signed + ".asc", signed],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)


class Transcripts(unittest.TestCase):
    """Each console transcript, run as written against a host that answers
    as the transcript says."""

    @classmethod
    def setUpClass(cls):
        suite.require(netlab.tun_unavailable, netlab.mount_namespace_unavailable)

    def transcripts(self):
        found = []
        for block in examples("console"):
            for command, output in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M):
                found.append((shlex.split(command), output))
        self.assertTrue(found)
        return found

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
        # The one that calls the tool; another checks a download.
        (script,) = [block for block in examples("sh") if "sordvane " in block]
        script = calling_elsewhere(script, lambda p: f"sordvane 127.0.0.1 {p}")(port)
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
        (script,) = examples("bat")
        script = calling_elsewhere(script, lambda p: f'"{exe}" 127.0.0.1 {p}')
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
        (script,) = examples("bat")
        script = calling_elsewhere(script, lambda _: "cmd /c exit 0")(0)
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
        del HackingLines.test_ctest_lines_select_tests
    suite.main(rest)
