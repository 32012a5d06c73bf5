"""The Windows Installer packages as an administrator deploys them: installed
silently by Wine's msiexec into the x64 suite's 64-bit prefix, found on PATH by
a new cmd, upgraded in place, protected against a downgrade and removed without
a trace; each architecture's package replacing the other's; a folder chosen
with INSTALLDIR and the PATH opt-out ADDTOPATH=0 kept by upgrades and by the
other architecture; found through its registry record and removed by the
product code kept there, as docs/windows.md shows; installed and removed by
that page's own msiexec lines; and signed. Wine's programs are started by their
full path (wine() says why). The packages are
built here from the windows-x86 and windows-x64 trees, as script/package builds
them.

    msi_test.py --source DIR --version X.Y.Z --windows-x86 DIR --windows-x64 DIR
                --wine WINE64 --signed DIR
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import doc_blocks
import suite

ARGS = None
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
RECORD_KEY = r"HKLM\Software\sordvane"
# Where each architecture's package installs by default.
DEFAULT_FOLDER = {"x86": "C:\\Program Files (x86)\\sordvane", "x64": "C:\\Program Files\\sordvane"}
OTHER_FOLDER = "C:\\Tools\\sordvane"
ARCHES = ("x86", "x64")


def run(*argv, **kwargs):
    return suite.run(*argv, timeout=120, stdin=subprocess.DEVNULL, **kwargs)


def wine(program, *argv, check=True, text=True):
    """program, one of Wine's own (reg, cmd, msiexec), started by its full
    path: given a bare name, Wine's loader hands it to start.exe, whose
    ShellExecuteEx starts it as a second process, and it was that step that
    failed, twice in a row, in a fresh Debian root ("ShellExecuteEx failed:
    Internal error."). By its path the loader starts the program itself."""
    done = run(ARGS.wine, system32(program), *argv, check=False, text=text)
    if check and done.returncode != 0:
        raise AssertionError(f"wine {program} {' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def system32(program):
    return f"C:\\windows\\system32\\{program}.exe"


def unix_path(windows_path):
    # Each drive of the prefix is a link in dosdevices: c: to drive_c, and
    # whatever a test maps.
    drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", windows_path[:2].lower())
    return os.path.join(drive, *windows_path[3:].split("\\"))


def build_msi(version, tree, output):
    """msi.py as script/package runs it: the name says the architecture."""
    run(sys.executable, os.path.join(ARGS.source, "packaging", "windows", "msi.py"), version, tree, output,
        env={**os.environ, "SOURCE_DATE_EPOCH": "1765584000"})


def product_code(msi):
    out = run("msiinfo", "export", msi, "Property").stdout
    return re.search(r"^ProductCode\t(\S+)$", out, re.M).group(1)


def fixture_sign_command():
    """The signing command the signing fixture set up, with its key."""
    with open(os.path.join(ARGS.signed, "sign_command")) as f:
        return f.read()


def sign(path, command):
    """script/sign on path, as script/package runs it."""
    return subprocess.run([os.path.join(ARGS.source, "script", "sign"), path], capture_output=True,
                          text=True, env={**os.environ, "SORDVANE_SIGN_COMMAND": command})


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="sordvane-msi-test-")
        cls.version, cls.later = ARGS.version, suite.later(ARGS.version)
        cls.exe, cls.msi, builds = {}, {}, []
        builds_from = {"x86": ARGS.windows_x86, "x64": ARGS.windows_x64}
        for arch in ARCHES:
            tree = os.path.join(cls.work.name, f"tree-{arch}")
            run("cmake", "--install", builds_from[arch], "--prefix", tree)
            cls.exe[arch] = os.path.join(builds_from[arch], "sordvane.exe")
            # A later version is the same files under a higher number.
            for version in (cls.version, cls.later):
                cls.msi[arch, version] = os.path.join(cls.work.name, f"sordvane-{version}-{arch}.msi")
                builds.append((version, tree, cls.msi[arch, version]))
        # The signed release: the signed exe inside, and the MSI signed too.
        signed_tree = os.path.join(cls.work.name, "signed")
        shutil.copytree(os.path.join(cls.work.name, "tree-x86"), signed_tree)
        shutil.copyfile(os.path.join(ARGS.signed, "sordvane.exe"), os.path.join(signed_tree, "sordvane.exe"))
        cls.msi["signed"] = os.path.join(signed_tree, f"sordvane-{cls.version}-x86.msi")
        builds.append((cls.version, signed_tree, cls.msi["signed"]))
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda build: build_msi(*build), builds))
        done = sign(cls.msi["signed"], fixture_sign_command())
        assert done.returncode == 0, done.stderr
        cls.listener = socket.create_server(("127.0.0.1", 0), backlog=16)
        cls.closed = socket.socket()
        cls.closed.bind(("127.0.0.1", 0))

    @classmethod
    def tearDownClass(cls):
        cls.closed.close()
        cls.listener.close()
        cls.work.cleanup()

    def setUp(self):
        # The prefix is kept between runs: what an interrupted run left
        # installed goes first.
        self.uninstall_everything()

    def tearDown(self):
        # Whatever a failed test left installed is removed, so that the next
        # test starts from a clean prefix.
        self.uninstall_everything()

    def uninstall_everything(self):
        for code in self.uninstall_entries():
            self.msiexec("/x", code, check=False)

    def path_entries(self):
        out = wine("reg", "query", ENVIRONMENT_KEY, "/v", "PATH").stdout
        value = re.search(r"PATH[ \t]+REG_(?:EXPAND_)?SZ[ \t]+(.*)$", out, re.M).group(1).strip()
        return value.split(";")

    def uninstall_entries(self):
        # Each package registers in its own view of the registry.
        entries = {}
        for view in ("/reg:32", "/reg:64"):
            out = wine("reg", "query", UNINSTALL_KEY, view, check=False).stdout
            for key in re.findall(r"^HKEY_LOCAL_MACHINE\\.*\\Uninstall\\(\{[0-9A-F-]+\})$", out, re.M):
                details = wine("reg", "query", f"{UNINSTALL_KEY}\\{key}", view).stdout
                fields = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t]*$", details, re.M))
                if fields.get("DisplayName") == "sordvane":
                    entries[key] = fields
        return entries

    def msiexec(self, *argv, check=True):
        log = os.path.join(self.work.name, "msiexec.log")
        # msiexec starts Wine's desktop process, which keeps the output it
        # inherits open for some twenty seconds after msiexec has ended: a
        # pipe would hold each call that long, a file does not.
        with open(os.path.join(self.work.name, "msiexec.out"), "w+") as out:
            command = [ARGS.wine, system32("msiexec"), *argv, "/qn", "/l*", "Z:" + log.replace("/", "\\")]
            status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    timeout=120).returncode
        with open(log, "rb") as f:
            raw = f.read()
        # Windows' msiexec writes UTF-16 with a byte-order mark, Wine's plain text.
        text = raw.decode("utf-16" if raw.startswith(b"\xff\xfe") else "utf-8", errors="replace")
        if check:
            self.assertEqual(status, 0, f"msiexec {' '.join(argv)}:\n{text[-3000:]}")
        return status, text

    def assert_installed(self, folder, version, exe, on_path=True):
        with open(os.path.join(unix_path(folder), "sordvane.exe"), "rb") as f, open(exe, "rb") as built:
            self.assertTrue(f.read() == built.read(), f"the exe in {folder} is not the expected one")
        for name in ("README.txt", "LICENSE"):
            self.assertTrue(os.path.isfile(os.path.join(unix_path(folder), name)), name)
        with open(os.path.join(unix_path(folder), "README.txt"), "rb") as f:
            readme = f.read()
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "README.txt has bare LF line ends")
        # Only the installed folder, if any, is on PATH.
        self.assertEqual([entry for entry in self.path_entries() if "sordvane" in entry.lower()],
                         [folder + "\\"] if on_path else [])
        entries = self.uninstall_entries()
        self.assertEqual(len(entries), 1, entries)
        (fields,) = entries.values()
        self.assertEqual((fields["DisplayVersion"], fields["Publisher"]), (version, "The sordvane authors"))
        # Nothing is left where the other architecture installs by default.
        for other in DEFAULT_FOLDER.values():
            if other != folder:
                self.assertFalse(os.path.exists(unix_path(other)), f"{other} is left behind")

    def assert_removed(self, *folders):
        for folder in folders:
            self.assertFalse(os.path.exists(unix_path(folder)), f"{folder} is left behind")
        self.assertEqual(self.uninstall_entries(), {}, "the Programs and Features entry is left behind")
        # Wine leaves an empty entry where it took one out; a stray ";" is
        # harmless, a folder name is not.
        self.assertFalse([entry for entry in self.path_entries() if "sordvane" in entry.lower()])
        for view in ("/reg:32", "/reg:64"):
            self.assertNotEqual(wine("reg", "query", RECORD_KEY, view, check=False).returncode, 0,
                                f"{RECORD_KEY} is left behind ({view})")

    def drop_empty_path_entries(self):
        # Wine's msiexec leaves an empty entry where it took one out, and
        # Wine's cmd ends its search of PATH at an empty entry; Windows does
        # neither.
        entries = self.path_entries()
        if "" in entries:
            wine("reg", "add", ENVIRONMENT_KEY, "/v", "PATH", "/t", "REG_EXPAND_SZ",
                 "/d", ";".join(entry for entry in entries if entry), "/f")

    def assert_contract_through_path(self):
        # A new cmd builds its environment from the registry, so it finds the
        # exe through the PATH entry alone.
        self.drop_empty_path_entries()
        usage = wine("cmd", "/c", "sordvane", check=False, text=False)
        self.assertEqual((usage.stdout, usage.returncode), (b"Usage: sordvane <host/ip> <port>\r\n", 1),
                         usage.stderr)
        listener = wine("cmd", "/c", "sordvane", "127.0.0.1", str(self.listener.getsockname()[1]),
                        check=False, text=False)
        self.assertRegex(listener.stdout, rb"^[0-9]+\r\n$")
        self.assertEqual(listener.returncode, 0)
        refused = wine("cmd", "/c", "sordvane", "127.0.0.1", str(self.closed.getsockname()[1]),
                       check=False, text=False)
        self.assertEqual((refused.stdout, refused.returncode), (b"0\r\n", 0))

    def assert_refused_as_a_downgrade(self, msi):
        status, log = self.msiexec("/i", msi, check=False)
        self.assertNotEqual(status, 0, "an older version was installed over a newer one")
        # Windows' msiexec shows and logs the message of the launch condition
        # that failed; Wine's logs only that the newer version was found.
        self.assertIn("WIX_DOWNGRADE_DETECTED = {", log)

    def test_install_upgrade_downgrade_uninstall(self):
        for arch in ARCHES:
            with self.subTest(arch):
                self.uninstall_everything()
                folder, exe = DEFAULT_FOLDER[arch], self.exe[arch]
                older, newer = self.msi[arch, self.version], self.msi[arch, self.later]
                self.assertNotEqual(product_code(older), product_code(newer))

                self.msiexec("/i", older)
                self.assert_installed(folder, self.version, exe)
                self.assert_contract_through_path()

                self.msiexec("/i", newer)
                self.assert_installed(folder, self.later, exe)

                self.assert_refused_as_a_downgrade(older)
                conditions = run("msiinfo", "export", older, "LaunchCondition").stdout
                self.assertIn("NOT WIX_DOWNGRADE_DETECTED\tA newer version of sordvane is already installed.",
                              conditions)
                self.assert_installed(folder, self.later, exe)

                self.msiexec("/x", newer)
                self.assert_removed(folder)

    def test_either_architecture_replaces_the_other(self):
        # Same version, then a later one: one sordvane stays, in the
        # Program Files of the architecture that came last.
        self.assertNotEqual(product_code(self.msi["x86", self.version]),
                            product_code(self.msi["x64", self.version]))
        self.msiexec("/i", self.msi["x86", self.version])
        self.assert_installed(DEFAULT_FOLDER["x86"], self.version, self.exe["x86"])

        self.msiexec("/i", self.msi["x64", self.version])
        self.assert_installed(DEFAULT_FOLDER["x64"], self.version, self.exe["x64"])
        self.assert_contract_through_path()

        self.msiexec("/i", self.msi["x86", self.later])
        self.assert_installed(DEFAULT_FOLDER["x86"], self.later, self.exe["x86"])

        self.assert_refused_as_a_downgrade(self.msi["x64", self.version])
        self.assert_installed(DEFAULT_FOLDER["x86"], self.later, self.exe["x86"])

        self.msiexec("/x", self.msi["x86", self.later])
        self.assert_removed(*DEFAULT_FOLDER.values())

    def test_chosen_folder_and_path_opt_out_are_kept(self):
        # What the administrator chose stays, through an architecture switch,
        # until a later command line says otherwise.
        self.msiexec("/i", self.msi["x64", self.version], f"INSTALLDIR={OTHER_FOLDER}", "ADDTOPATH=0")
        self.assert_installed(OTHER_FOLDER, self.version, self.exe["x64"], on_path=False)

        self.msiexec("/i", self.msi["x86", self.version])
        self.assert_installed(OTHER_FOLDER, self.version, self.exe["x86"], on_path=False)

        self.msiexec("/i", self.msi["x86", self.later], "ADDTOPATH=1")
        self.assert_installed(OTHER_FOLDER, self.later, self.exe["x86"])
        self.assert_contract_through_path()

        self.msiexec("/x", self.msi["x86", self.later])
        self.assert_removed(OTHER_FOLDER, *DEFAULT_FOLDER.values())

    def test_path_opt_out_takes_0_or_1(self):
        status, _ = self.msiexec("/i", self.msi["x86", self.version], "ADDTOPATH=no", check=False)
        self.assertNotEqual(status, 0, "ADDTOPATH=no was taken")
        # The message is the launch condition's, which Wine does not log.
        conditions = run("msiinfo", "export", self.msi["x86", self.version], "LaunchCondition").stdout
        self.assertIn('ADDTOPATH = "0" OR ADDTOPATH = "1"\tADDTOPATH must be 0', conditions)
        self.assertEqual(self.uninstall_entries(), {})

        self.msiexec("/i", self.msi["x86", self.version], "ADDTOPATH=0")
        self.assert_installed(DEFAULT_FOLDER["x86"], self.version, self.exe["x86"], on_path=False)
        self.msiexec("/x", self.msi["x86", self.version])
        self.assert_removed(DEFAULT_FOLDER["x86"])

    def readme_commands(self):
        """The Windows page's lines that find an installation and remove it:
        each record's query, a probe through the full path, the removal."""
        return doc_blocks.block("docs/windows.md", "msi-registry").splitlines()

    def test_found_and_removed_without_the_msi(self):
        # As a script finds it: the x64 package in a chosen folder, through
        # its record in the 64-bit view; the x86 one, through its record
        # under WOW6432Node. Each is then removed by the product code its
        # record holds.
        record, wow_record, full_path, removal = self.readme_commands()
        port = str(self.listener.getsockname()[1])
        for arch, query, other_query, options, folder in (
                ("x64", record, wow_record, [f"INSTALLDIR={OTHER_FOLDER}"], OTHER_FOLDER),
                ("x86", wow_record, record, [], DEFAULT_FOLDER["x86"])):
            with self.subTest(arch):
                msi = self.msi[arch, self.version]
                self.msiexec("/i", msi, *options)
                self.assert_installed(folder, self.version, self.exe[arch])
                self.assertNotEqual(wine(*other_query.split(), check=False).returncode, 0,
                                    f"{other_query} answers for the {arch} package")
                out = wine(*query.split()).stdout
                fields = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t]*$", out, re.M))
                self.assertEqual(fields.get("InstallDir"), folder + "\\")
                code = fields.get("ProductCode")
                self.assertEqual(code, product_code(msi))
                self.assertEqual(list(self.uninstall_entries()), [code],
                                 "the Uninstall key is named otherwise")
                if arch == "x64":
                    # The line as a batch file writes it, against a listener.
                    with tempfile.TemporaryDirectory() as batch_folder:
                        batch = os.path.join(batch_folder, "probe.bat")
                        with open(batch, "w", newline="\r\n") as f:
                            f.write("@echo off\n" + full_path.replace("%a", "%%a").replace("%b", "%%b")
                                    .replace("db.internal 5432", f"127.0.0.1 {port}") + "\n")
                        probe = wine("cmd", "/c", "Z:" + batch.replace("/", "\\"), text=False)
                    self.assertRegex(probe.stdout, rb"^[0-9]+\r\n$", probe.stderr)
                    self.listener.settimeout(10)
                    self.listener.accept()[0].close()
                argv = removal.replace("{PRODUCT-CODE}", code).split()
                self.assertEqual((argv[0], argv[-1]), ("msiexec", "/qn"))
                self.msiexec(*argv[1:-1])
                self.assert_removed(folder, *DEFAULT_FOLDER.values())

    def readme_install_lines(self):
        """The Windows page's msiexec lines for an administrator, as written."""
        return doc_blocks.block("docs/windows.md", "msi-install").splitlines()

    def cmd(self, line):
        """line typed into cmd, in the folder of the packages: a batch file
        of that one line, its output in a file (see msiexec)."""
        batch = os.path.join(self.work.name, "line.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write(f"@echo off\n{line}\n")
        with open(os.path.join(self.work.name, "cmd.out"), "w+") as out:
            status = subprocess.run([ARGS.wine, system32("cmd"), "/c", "Z:" + batch.replace("/", "\\")],
                                    cwd=self.work.name, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    timeout=120).returncode
            out.seek(0)
            self.assertEqual(status, 0, f"{line}:\n{out.read()}")

    def test_windows_page_s_install_lines_as_written(self):
        # One substitution: the file name's VERSION, as in the x64 package
        # built here. The chosen folder's drive, D:, is a folder of the test's.
        default, chosen, no_path, removal = (line.replace("VERSION", self.version)
                                             for line in self.readme_install_lines())
        self.assertEqual(self.msi["x64", self.version],
                         os.path.join(self.work.name, f"sordvane-{self.version}-x64.msi"))
        folder = re.search(r'INSTALLDIR="([^"]+)"', chosen).group(1)
        self.assertEqual(folder[:2].upper(), "D:")
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "d:")
        self.assertFalse(os.path.lexists(drive), "the prefix has a D: drive of its own")
        with tempfile.TemporaryDirectory() as drive_d:
            os.symlink(drive_d, drive)
            try:
                for line, installed, on_path in ((default, DEFAULT_FOLDER["x64"], True),
                                                 (chosen, folder, True),
                                                 (no_path, DEFAULT_FOLDER["x64"], False)):
                    with self.subTest(line):
                        self.cmd(line)
                        self.assert_installed(installed, self.version, self.exe["x64"], on_path=on_path)
                        self.cmd(removal)
                        self.assert_removed(installed, *DEFAULT_FOLDER.values())
            finally:
                os.remove(drive)

    def test_signed_package_installs_the_signed_exe(self):
        ca = os.path.join(ARGS.signed, "ca.pem")
        for signed in (os.path.join(ARGS.signed, "sordvane.exe"), self.msi["signed"]):
            done = run("osslsigncode", "verify", "-CAfile", ca, "-in", signed, check=False)
            self.assertEqual(done.returncode, 0, f"{signed}:\n{done.stdout}{done.stderr}")
        folder = DEFAULT_FOLDER["x86"]
        self.msiexec("/i", self.msi["signed"])
        self.assert_installed(folder, self.version, os.path.join(ARGS.signed, "sordvane.exe"))
        self.msiexec("/x", self.msi["signed"])
        self.assert_removed(folder)


class Signing(unittest.TestCase):
    def test_same_input_key_and_time_give_the_same_bytes(self):
        command = fixture_sign_command()
        with tempfile.TemporaryDirectory() as work:
            again = os.path.join(work, "sordvane.exe")
            shutil.copyfile(os.path.join(ARGS.windows_x86, "sordvane.exe"), again)
            done = sign(again, command)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(again, "rb") as f, open(os.path.join(ARGS.signed, "sordvane.exe"), "rb") as first:
                self.assertTrue(f.read() == first.read(), "signing again gave other bytes")

    def test_failing_command_leaves_the_file_and_shows_its_error(self):
        with tempfile.TemporaryDirectory() as work:
            target = os.path.join(work, "sordvane.exe")
            shutil.copyfile(os.path.join(ARGS.windows_x86, "sordvane.exe"), target)
            for command in ('echo "token not present" >&2; exit 3', 'echo "token not present" >&2'):
                with self.subTest(command):
                    done = sign(target, command)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("token not present", done.stderr)
                    with open(target, "rb") as f, \
                            open(os.path.join(ARGS.windows_x86, "sordvane.exe"), "rb") as built:
                        self.assertTrue(f.read() == built.read(), "the file was changed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windows-x86", required=True)
    parser.add_argument("--windows-x64", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--signed", required=True)
    ARGS, rest = parser.parse_known_args()
    suite.main(rest)
