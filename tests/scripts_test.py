#!/usr/bin/env python3
"""The commands in script/, and bench/run: -h and --help answer without doing
anything, a wrong call gets the usage and status 2, and the commands that set
up a machine refuse any system but Debian 12 before they change it. Every
shell file of the tree passes shellcheck, following what it sources.

"Without doing anything" is seen through stand-ins, first on PATH, for every
program that would build, install, fetch or mount: each one that is called
leaves its name in a log and fails."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import suite
import netlab  # noqa: E402  (suite puts lab/ on the path)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(TOP, "script")
BENCH = os.path.join("bench", "run")
# A shebang of any Bourne shell, direct or through env.
SHELL_SHEBANG = re.compile(rb"#!\s*(\S*/)?(env\s+)?(sh|bash|dash)\b")
ACTIONS = ("apt", "apt-get", "dpkg", "dpkg-query", "cmake", "ctest", "cpack", "git", "make",
           "curl", "wget", "npm", "mount", "update-binfmts", "wine", "wine64")


def shellcheck_missing():
    return None if shutil.which("shellcheck") else "shellcheck not found (package shellcheck)"


def not_a_checkout():
    if os.path.isdir(os.path.join(TOP, ".git")) or os.path.isfile(os.path.join(TOP, ".git")):
        return None
    return "not a git checkout: the shell files are the ones git tracks"


def shell_files():
    """The files git tracks that are shell: named .sh, or starting with a
    shell's shebang. A new script needs no listing here."""
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], capture_output=True,
                            check=True).stdout.decode().split("\0")
    found = []
    for name in filter(None, listed):
        path = os.path.join(TOP, name)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            first = f.readline(200)
        if name.endswith(".sh") or SHELL_SHEBANG.match(first):
            found.append(name)
    return found


class Scripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.stand_ins = os.path.join(cls.work.name, "bin")
        cls.log = os.path.join(cls.work.name, "called")
        os.mkdir(cls.stand_ins)
        for name in ACTIONS:
            path = os.path.join(cls.stand_ins, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >>"{cls.log}"\nexit 1\n')
            os.chmod(path, 0o755)
        cls.commands = sorted(os.path.join("script", name) for name in os.listdir(SCRIPT)
                              if os.path.isfile(os.path.join(SCRIPT, name))) + [BENCH]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def call(self, argv, prefix=(), env=None):
        if os.path.exists(self.log):
            os.remove(self.log)
        env = {**os.environ, "PATH": f"{self.stand_ins}:/usr/bin:/bin", **(env or {})}
        env.pop("SORDVANE_SIGN_COMMAND", None)
        env.pop("SORDVANE_OPENPGP_SIGN_COMMAND", None)
        return subprocess.run([*prefix, *argv], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=60)

    def called(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()

    def test_help_answers_and_does_nothing_else(self):
        self.assertIn(os.path.join("script", "test"), self.commands)
        for name in self.commands:
            for flag in ("-h", "--help"):
                with self.subTest(name, flag=flag):
                    done = self.call([os.path.join(TOP, name), flag])
                    self.assertEqual(done.returncode, 0, done.stderr)
                    # Each names itself as it is called from the top folder.
                    self.assertRegex(done.stdout, rf"(?i)^usage: [^\n]*(?<![\w/]){name}\b",
                                     "no usage naming the command on standard output")
                    self.assertEqual(self.called(), "")

    def test_wrong_call_gets_the_usage_and_status_2(self):
        missing = os.path.join(self.work.name, "missing")
        cases = [
            ("test", ["--extra"]),
            ("package", ["extra"]),
            ("reproducible", ["extra"]),
            ("reproducible", [self.work.name, self.work.name]),
            ("sign", []),
            ("sign", [missing]),
            ("sign", [__file__, __file__]),
            ("verify-release", []),
            ("verify-release", [missing]),
            ("verify-release", [self.work.name, self.work.name, self.work.name]),
            ("verify-release", ["--openpgp-key"]),
            ("verify-release", ["--openpgp-key", missing, self.work.name]),
            ("verify-release", ["--authenticode-cert", missing, self.work.name]),
            ("verify-release", ["--signed", self.work.name]),
            ("manifests", []),
            ("manifests", ["https://example.invalid", "extra"]),
            (BENCH, ["--bogus"]),
            (BENCH, ["--quick", "extra"]),
            (BENCH, ["--also"]),
            (BENCH, ["--also", "no-path"]),
            ("repository", []),
            ("repository", [__file__, self.work.name, "file:///srv", self.work.name]),
            ("repository", ["--openpgp-key", missing, missing, "file:///srv", self.work.name]),
            ("repository", ["--openpgp-key", __file__, missing, "file:///srv"]),
            ("repository", ["--openpgp-key", __file__, missing, "file:///srv", missing]),
        ]
        for name, args in cases:
            with self.subTest(name, args=args):
                done = self.call([os.path.join(TOP if name == BENCH else SCRIPT, name), *args])
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("usage:", done.stderr.lower())
                self.assertEqual(done.stdout, "")
                self.assertEqual(self.called(), "")

    def test_test_dry_run_lists_a_step_and_what_it_needs(self):
        """script/test's dry run lists the steps that a run of one step
        would run: the step, and every step it needs, through the needs of
        those; an unknown step is refused with the usage."""
        run = os.path.join(SCRIPT, "test")
        done = self.call([run, "--dry-run", "ctest release installs"])
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = [line for line in done.stdout.splitlines() if not line.startswith(" ")]
        self.assertEqual(listed[-1], "ctest release installs")
        self.assertLessEqual({"releases", "build release", "build windows-x86"}, set(listed))
        self.assertFalse({"quick", "ctest release"} & set(listed))
        done = self.call([run, "--dry-run", "quick", "no such step"])
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("usage:", done.stderr.lower())
        self.assertIn("no step 'no such step'", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_steps_install_their_sets_and_the_inner_loop_little(self):
        """What script/test installs for a selection of steps, with
        packages.sh's installs and set-ups standing in: every set a step
        declares is one it knows, a run of every step makes every set-up,
        and quick, the inner loop, asks for its compilers and no more: no
        Wine, cross compiler, emulator or agent, nothing set up."""
        setups = ("agents", "i386_wine", "platform_packages", "emulators", "debian_root", "bullseye_root")
        stubs = "".join(f"ensure_{name}() {{ echo setup {name}; }}\n" for name in setups)
        packages = os.path.join(SCRIPT, "lib", "packages.sh")
        with tempfile.TemporaryDirectory() as tree:
            subprocess.run(["cmake", "-S", os.path.join(SCRIPT, "steps"), "-B", tree], check=True,
                           capture_output=True, timeout=120)

            def asked(*expr):
                sets = subprocess.run([sys.executable, os.path.join(SCRIPT, "lib", "steps.py"), "installs", tree,
                                       *expr], check=True, capture_output=True, text=True).stdout.split()
                script = (f'. "{packages}"\nensure_packages() {{ printf "package %s\\n" "$@"; }}\n{stubs}'
                          'ensure_for_steps "$@"\n'
                          'echo "never: ${windows_packages[*]} ${monitoring_test_packages[*]} ${musl_packages[*]}"')
                done = subprocess.run(["bash", "-c", script, "-", *sets], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                return ({line.split()[1] for line in lines if line.startswith("package ")},
                        {line.split()[1] for line in lines if line.startswith("setup ")},
                        set(lines[-1].split()[1:]))

            quick, quick_setups, never = asked("^quick$")
            _, every_setup, _ = asked()
        self.assertEqual(every_setup, set(setups))
        self.assertEqual(quick_setups, set())
        self.assertLessEqual({"g++", "libgtest-dev"}, quick)
        self.assertEqual(quick & (never | {"wine", "wine64", "qemu-user-static", "valgrind", "clang"}), set())

    def test_release_tree_has_the_same_tests_before_the_cross_builds(self):
        """A release tree configured while the cross-built trees it checks
        are not there has the same tests as one configured after them:
        script/test's steps may build them in any order, and each check
        says when it runs what it is missing."""
        missing = os.path.join(self.work.name, "not-built")
        names = []
        for cross in ([], [f"-DSORDVANE_WINDOWS_X86_EXE={missing}/windows-x86/sordvane.exe",
                           f"-DSORDVANE_WINDOWS_X64_EXE={missing}/windows-x64/sordvane.exe",
                           f"-DSORDVANE_CROSS_TREES={missing}"]):
            # Beside the presets' trees, as script/test's are.
            with tempfile.TemporaryDirectory(dir=os.path.join(TOP, "build")) as tree:
                configured = subprocess.run(["cmake", "-S", TOP, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                                             "-DSORDVANE_TESTS=ON", *cross],
                                            capture_output=True, text=True, timeout=120)
                self.assertEqual(configured.returncode, 0, configured.stderr)
                listed = subprocess.run(["ctest", "--test-dir", tree, "-N"], capture_output=True, text=True,
                                        check=True, timeout=60).stdout
                names.append(re.findall(r"Test +#\d+: (\S+)", listed))
        self.assertIn("windows_x86_exe", names[0])
        self.assertEqual(names[1], names[0])

    def test_run_tells_its_own_failure_from_the_tool_s_status(self):
        """script/run in a copy of the tree whose "tool" is a stand-in that
        exits with the status it is given: the tool's 0 and 1 come through,
        a failed set-up or build gives 125 and never runs the tool."""
        suite.require(netlab.mount_namespace_unavailable)
        top = os.path.join(self.work.name, "run-tree")
        os.makedirs(os.path.join(top, "script", "lib"))
        os.makedirs(os.path.join(top, "build", "release"))
        for name in ("run", os.path.join("lib", "packages.sh")):
            with open(os.path.join(SCRIPT, name)) as f, open(os.path.join(top, "script", name), "w") as out:
                out.write(f.read())
        os.chmod(os.path.join(top, "script", "run"), 0o755)
        open(os.path.join(top, "build", "release", "CMakeCache.txt"), "w").close()
        tool = os.path.join(top, "build", "release", "sordvane")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "tool ran" >>"$(dirname "$0")/ran"\nexit "$1"\n')
        os.chmod(tool, 0o755)
        # Stand-ins that succeed, ahead of those that fail: the packages are
        # there, and the build works unless the case says otherwise.
        working = os.path.join(self.work.name, "run-bin")
        os.makedirs(working)
        installed = 'for name; do case $name in -*) ;; *) echo "ii  $name" ;; esac; done'
        for name, script in (("dpkg-query", installed), ("cmake", "exit 0")):
            with open(os.path.join(working, name), "w") as f:
                f.write(f"#!/bin/sh\n{script}\n")
            os.chmod(os.path.join(working, name), 0o755)
        cases = [
            ("the tool's 0", ["dpkg-query", "cmake"], "0", 0, True),
            ("the tool's 1", ["dpkg-query", "cmake"], "1", 1, True),
            ("a failed build", ["dpkg-query"], "0", 125, False),
            ("a failed set-up", ["cmake"], "0", 125, False),
        ]
        for name, works, argument, status, ran in cases:
            with self.subTest(name):
                # script/run puts the system's folders first on PATH: in a
                # mount namespace of its own, each stand-in takes the place
                # of the system's program, apt-get's failing one too, and
                # /run/lock is empty, so that no other apt is waited for.
                binds = [f'/usr/bin/mount --bind "{os.path.join(working if program in works else self.stand_ins, program)}" '
                         f'"$(command -v {program})"' for program in ("dpkg-query", "cmake", "apt-get")]
                pretend = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                           " && ".join(["/usr/bin/mount -t tmpfs tmpfs /run/lock", *binds, 'exec "$@"']), "sh"]
                marker = os.path.join(top, "build", "release", "ran")
                if os.path.exists(marker):
                    os.remove(marker)
                done = self.call([os.path.join(top, "script", "run"), argument], prefix=pretend,
                                 env={"PATH": "/usr/bin:/bin"})
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(os.path.exists(marker), ran)

    def test_apt_waits_for_another_package_manager(self):
        """packages.sh's apt_get, with apt-get a stand-in that finds apt's
        lock held for its first calls: it asks apt to wait for dpkg's lock,
        tries again while another lock is held, saying so once, and passes
        on apt-get's status; another error, or a lock held past the wait,
        ends it with apt-get's own error."""
        suite.require(netlab.mount_namespace_unavailable)
        calls = os.path.join(self.work.name, "apt-calls")
        stand_in = os.path.join(self.work.name, "apt-get-locked")
        with open(stand_in, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >>"{calls}"\n'
                    f'if [ "$(wc -l <"{calls}")" -le "$LOCKED" ]; then\n'
                    '    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2\n'
                    '    exit 100\nfi\n'
                    '[ "$STATUS" = 0 ] || echo "E: not a lock" >&2\nexit "$STATUS"\n')
        os.chmod(stand_in, 0o755)
        packages = os.path.join(SCRIPT, "lib", "packages.sh")
        # name: (calls that find the lock held, last status, seconds to wait),
        # (status, calls, waits). A lock held past the wait is tried every 5 s
        # until 7 s have passed: twice or three times, as slow as each try is.
        cases = {
            "lock freed": ((2, 0, 600), (0, range(3, 4), True)),
            "another error": ((0, 100, 600), (100, range(1, 2), False)),
            "held past the wait": ((99, 0, 7), (100, range(2, 4), True)),
        }
        for name, ((locked, last, wait), (status, made, waits)) in cases.items():
            with self.subTest(name):
                if os.path.exists(calls):
                    os.remove(calls)
                script = (f'/usr/bin/mount -t tmpfs tmpfs /run/lock && '
                          f'/usr/bin/mount --bind "{stand_in}" "$(command -v apt-get)" && '
                          f'. "{packages}" && apt_lock_wait={wait} && apt_get update -q')
                done = self.call(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                                 env={"PATH": "/usr/bin:/bin", "LOCKED": str(locked), "STATUS": str(last)})
                self.assertEqual(done.returncode, status, done.stderr)
                with open(calls) as f:
                    tried = f.read().splitlines()
                self.assertEqual(set(tried), {f"-o DPkg::Lock::Timeout={wait} update -q"})
                self.assertIn(len(tried), made)
                said = re.findall(r"^apt-get update: could not get lock /var/lib/apt/lists/lock\. It is held by "
                                  r"process 4242 \(apt-get\); another package manager runs: waiting for it, "
                                  rf"up to {wait} s\.$", done.stderr, re.M)
                self.assertEqual(len(said), 1 if waits else 0, done.stderr)
                # The error that ended it, and no other, is passed on.
                ending = "E: not a lock" if last else "E: Could not get lock"
                self.assertEqual(done.stderr.count("E: "), 0 if status == 0 else 1, done.stderr)
                if status:
                    self.assertIn(ending, done.stderr)

    def test_other_systems_are_refused_before_any_change(self):
        suite.require(netlab.mount_namespace_unavailable)
        for system in ("ID=ubuntu\nVERSION_ID=\"24.04\"\n", "ID=debian\nVERSION_ID=\"13\"\n", ""):
            release = os.path.join(self.work.name, "os-release")
            with open(release, "w") as f:
                f.write(system)
            # In a mount namespace of its own, the script reads this file as
            # /etc/os-release; the system's stays as it is.
            pretend = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       f'/usr/bin/mount --bind "{release}" /etc/os-release && exec "$@"', "sh"]
            for argv in (["test"], ["package"], ["verify-release", self.work.name],
                         ["repository", "--openpgp-key", __file__, os.path.join(self.work.name, "out"),
                          "file:///srv", self.work.name]):
                with self.subTest(argv[0], system=system):
                    done = self.call([os.path.join(SCRIPT, argv[0]), *argv[1:]], prefix=pretend)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("needs Debian 12", done.stderr)
                    self.assertEqual(self.called(), "")

    def test_every_shell_file_passes_shellcheck(self):
        suite.require(shellcheck_missing, not_a_checkout)
        files = shell_files()
        # One found by its shebang, one by its name: neither way is lost.
        self.assertIn(os.path.join("script", "test"), files)
        self.assertIn(os.path.join("script", "lib", "packages.sh"), files)
        # From the top folder, where the scripts' ". $top/script/lib/..."
        # lines lead -x.
        done = subprocess.run(["shellcheck", "-x", "-f", "gcc", "--", *files], cwd=TOP,
                              capture_output=True, text=True, timeout=120)
        if done.stdout:
            self.fail(f"{len(done.stdout.splitlines())} findings of shellcheck -x:\n{done.stdout}")
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    suite.main()
