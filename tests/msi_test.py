"""The Windows Installer package as an administrator deploys it: installed
silently by Wine's msiexec into a 64-bit prefix of its own, found on PATH by
a new cmd, upgraded in place, protected against a downgrade and removed
without a trace; also into a folder of the administrator's choosing, and
signed. The packages are built here from the windows-x86 tree, as
script/package builds them.

    msi_test.py --source DIR --windows-build DIR --wine WINE64 --signed DIR
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ARGS = None
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PROGRAM_FILES = "C:\\Program Files (x86)"
OTHER_FOLDER = "C:\\Tools\\sordvane"


def run(*argv, check=True, text=True, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=text, timeout=120, stdin=subprocess.DEVNULL,
                          **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def wine(*argv, check=True, text=True):
    return run(ARGS.wine, *argv, check=check, text=text)


def unix_path(windows_path):
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    return os.path.join(drive_c, *windows_path[3:].split("\\"))


def build_msi(version, tree, output):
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
        tree = os.path.join(cls.work.name, "tree")
        run("cmake", "--install", ARGS.windows_build, "--prefix", tree)
        cls.exe = os.path.join(ARGS.windows_build, "sordvane.exe")
        cls.msi = {}
        # A later version is the same files under a higher number.
        for version in ("1.0.0", "1.0.1"):
            cls.msi[version] = os.path.join(cls.work.name, f"sordvane-{version}-x86.msi")
            build_msi(version, tree, cls.msi[version])
        # The signed release: the signed exe inside, and the MSI signed too.
        signed_tree = os.path.join(cls.work.name, "signed")
        shutil.copytree(tree, signed_tree)
        shutil.copyfile(os.path.join(ARGS.signed, "sordvane.exe"), os.path.join(signed_tree, "sordvane.exe"))
        cls.msi["signed"] = os.path.join(cls.work.name, "signed", "sordvane-1.0.0-x86.msi")
        build_msi("1.0.0", signed_tree, cls.msi["signed"])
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

    def tearDown(self):
        # Whatever a failed test left installed is removed, so that the next
        # test starts from a clean prefix.
        for code in self.uninstall_entries():
            wine("msiexec", "/x", code, "/qn", check=False)

    def path_entries(self):
        out = wine("reg", "query", ENVIRONMENT_KEY, "/v", "PATH").stdout
        value = re.search(r"PATH[ \t]+REG_(?:EXPAND_)?SZ[ \t]+(.*)$", out, re.M).group(1).strip()
        return value.split(";")

    def uninstall_entries(self):
        # A 32-bit package registers in the 32-bit view of the registry.
        out = wine("reg", "query", UNINSTALL_KEY, "/reg:32", check=False).stdout
        entries = {}
        for key in re.findall(r"^HKEY_LOCAL_MACHINE\\.*\\Uninstall\\(\{[0-9A-F-]+\})$", out, re.M):
            details = wine("reg", "query", f"{UNINSTALL_KEY}\\{key}", "/reg:32").stdout
            fields = dict(re.findall(r"^[ \t]+(\w+)[ \t]+REG_\w+[ \t]*(.*?)[ \t]*$", details, re.M))
            if fields.get("DisplayName") == "sordvane":
                entries[key] = fields
        return entries

    def msiexec(self, *argv, check=True):
        log = os.path.join(self.work.name, "msiexec.log")
        done = wine("msiexec", *argv, "/qn", "/l*", "Z:" + log.replace("/", "\\"), check=False)
        with open(log, "rb") as f:
            raw = f.read()
        # Windows' msiexec writes UTF-16 with a byte-order mark, Wine's plain text.
        text = raw.decode("utf-16" if raw.startswith(b"\xff\xfe") else "utf-8", errors="replace")
        if check:
            self.assertEqual(done.returncode, 0, f"msiexec {' '.join(argv)}:\n{text[-3000:]}")
        return done.returncode, text

    def assert_installed(self, folder, version, exe):
        with open(os.path.join(unix_path(folder), "sordvane.exe"), "rb") as f, open(exe, "rb") as built:
            self.assertTrue(f.read() == built.read(), "the installed exe is not the built one")
        for name in ("README.txt", "LICENSE"):
            self.assertTrue(os.path.isfile(os.path.join(unix_path(folder), name)), name)
        with open(os.path.join(unix_path(folder), "README.txt"), "rb") as f:
            readme = f.read()
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"), "README.txt has bare LF line ends")
        self.assertIn(folder + "\\", self.path_entries())
        entries = self.uninstall_entries()
        self.assertEqual(len(entries), 1, entries)
        (fields,) = entries.values()
        self.assertEqual((fields["DisplayVersion"], fields["Publisher"]), (version, "The sordvane authors"))

    def assert_removed(self, folder):
        self.assertFalse(os.path.exists(unix_path(folder)), f"{folder} is left behind")
        self.assertEqual(self.uninstall_entries(), {}, "the Programs and Features entry is left behind")
        # Wine leaves an empty entry where it took one out; a stray ";" is
        # harmless, a folder name is not.
        self.assertFalse([entry for entry in self.path_entries() if "sordvane" in entry.lower()])

    def assert_contract_through_path(self):
        # A new cmd builds its environment from the registry, so it finds the
        # exe through the PATH entry alone.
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

    def test_install_upgrade_downgrade_uninstall(self):
        folder = PROGRAM_FILES + "\\sordvane"
        self.assertNotEqual(product_code(self.msi["1.0.0"]), product_code(self.msi["1.0.1"]))

        self.msiexec("/i", self.msi["1.0.0"])
        self.assert_installed(folder, "1.0.0", self.exe)
        self.assert_contract_through_path()

        self.msiexec("/i", self.msi["1.0.1"])
        self.assert_installed(folder, "1.0.1", self.exe)

        status, log = self.msiexec("/i", self.msi["1.0.0"], check=False)
        self.assertNotEqual(status, 0, "an older version was installed over a newer one")
        # Windows' msiexec shows and logs the message of the launch condition
        # that failed; Wine's logs only that the newer version was found.
        self.assertIn("WIX_DOWNGRADE_DETECTED = {", log)
        conditions = run("msiinfo", "export", self.msi["1.0.0"], "LaunchCondition").stdout
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED\tA newer version of sordvane is already installed.",
                      conditions)
        self.assert_installed(folder, "1.0.1", self.exe)

        self.msiexec("/x", self.msi["1.0.1"])
        self.assert_removed(folder)

    def test_installdir_chooses_the_folder(self):
        self.msiexec("/i", self.msi["1.0.0"], f"INSTALLDIR={OTHER_FOLDER}")
        self.assert_installed(OTHER_FOLDER, "1.0.0", self.exe)
        self.assertFalse(os.path.exists(unix_path(PROGRAM_FILES + "\\sordvane")))
        self.msiexec("/x", self.msi["1.0.0"])
        self.assert_removed(OTHER_FOLDER)

    def test_signed_package_installs_the_signed_exe(self):
        ca = os.path.join(ARGS.signed, "ca.pem")
        for signed in (os.path.join(ARGS.signed, "sordvane.exe"), self.msi["signed"]):
            done = run("osslsigncode", "verify", "-CAfile", ca, "-in", signed, check=False)
            self.assertEqual(done.returncode, 0, f"{signed}:\n{done.stdout}{done.stderr}")
        folder = PROGRAM_FILES + "\\sordvane"
        self.msiexec("/i", self.msi["signed"])
        self.assert_installed(folder, "1.0.0", os.path.join(ARGS.signed, "sordvane.exe"))
        self.msiexec("/x", self.msi["signed"])
        self.assert_removed(folder)


class Signing(unittest.TestCase):
    def test_same_input_key_and_time_give_the_same_bytes(self):
        command = fixture_sign_command()
        with tempfile.TemporaryDirectory() as work:
            again = os.path.join(work, "sordvane.exe")
            shutil.copyfile(os.path.join(ARGS.windows_build, "sordvane.exe"), again)
            done = sign(again, command)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(again, "rb") as f, open(os.path.join(ARGS.signed, "sordvane.exe"), "rb") as first:
                self.assertTrue(f.read() == first.read(), "signing again gave other bytes")

    def test_failing_command_leaves_the_file_and_shows_its_error(self):
        with tempfile.TemporaryDirectory() as work:
            target = os.path.join(work, "sordvane.exe")
            shutil.copyfile(os.path.join(ARGS.windows_build, "sordvane.exe"), target)
            for command in ('echo "token not present" >&2; exit 3', 'echo "token not present" >&2'):
                with self.subTest(command):
                    done = sign(target, command)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("token not present", done.stderr)
                    with open(target, "rb") as f, \
                            open(os.path.join(ARGS.windows_build, "sordvane.exe"), "rb") as built:
                        self.assertTrue(f.read() == built.read(), "the file was changed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--signed", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
