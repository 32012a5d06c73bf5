"""Builds the Windows Installer package from an installed Windows tree (the
exe, README.txt and LICENSE) with wixl, then adds what Debian's wixl cannot
write itself: the system PATH entry. Every date comes from SOURCE_DATE_EPOCH
and the package code from the version and the files, so the same tree always
gives the same bytes.

    msi.py VERSION TREE OUTPUT.msi
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sordvane.wxs")
FILES = ("sordvane.exe", "README.txt", "LICENSE")

# WiX's <Environment Name="PATH" Value="[INSTALLDIR]" Part="last" System="yes">:
# "=" sets it on install, "-" removes it on uninstall, "*" is the machine's
# environment, and "[~];" appends to what is there.
PATH_ENTRY = [
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Exe')",
    # Where WiX puts them: after the files are removed, and after they are
    # installed.
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('WriteEnvironmentStrings', 5200)",
]


def upgrade_code():
    with open(SOURCE) as f:
        return uuid.UUID(re.search(r'UpgradeCode="([0-9A-F-]+)"', f.read()).group(1))


def product_code(version):
    """New for every version, and the same for every build of one."""
    return str(uuid.uuid5(upgrade_code(), f"product {version}")).upper()


def package_code(version, folder):
    content = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(folder, name), "rb") as f:
            content.update(name.encode() + b"\0" + hashlib.sha256(f.read()).digest())
    return str(uuid.uuid5(upgrade_code(), f"package {version} {content.hexdigest()}")).upper()


def run(argv, epoch, cwd):
    # wixl and msibuild stamp the summary information with the clock.
    stamp = time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(epoch))
    done = subprocess.run(["faketime", "-f", stamp, *argv], cwd=cwd, env={**os.environ, "TZ": "UTC"},
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")


def main(version, tree, output):
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    output = os.path.abspath(output)
    with tempfile.TemporaryDirectory(prefix="sordvane-msi-") as work:
        # The cabinet keeps each file's date.
        for name in FILES:
            shutil.copyfile(os.path.join(tree, name), os.path.join(work, name))
            os.utime(os.path.join(work, name), (epoch, epoch))
        shutil.copyfile(SOURCE, os.path.join(work, "sordvane.wxs"))
        run(["wixl", "--arch", "x86", "--define", f"Version={version}",
             "--define", f"ProductCode={product_code(version)}",
             "--output", output, "sordvane.wxs"], epoch, work)
        run(["msibuild", output, *[arg for query in PATH_ENTRY for arg in ("-q", query)]], epoch, work)
        # A call of its own: the summary is written last, over what the
        # calls before left in it.
        run(["msibuild", output, "-s", f"sordvane {version}", "The sordvane authors", "Intel;1033",
             "{" + package_code(version, work) + "}"], epoch, work)


if __name__ == "__main__":
    main(*sys.argv[1:])
