"""Builds a Windows Installer package from an installed Windows tree (the
exe, README.txt and LICENSE) with wixl, then adds what Debian's wixl cannot
write itself: the system PATH entry and its condition, and an upgrade that
includes the same version. Every date comes from SOURCE_DATE_EPOCH and the
package code from the version, the architecture and the files, so the same
tree always gives the same bytes. The architecture is the one OUTPUT's name
ends with, as packaging/targets names the packages (sordvane-1.2.3-x64.msi).

    msi.py VERSION TREE OUTPUT-x86.msi|OUTPUT-x64.msi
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

# Per architecture: wixl's --arch, and the platform that the summary
# information names (Windows Installer calls x86 "Intel").
ARCHES = {"x86": "Intel", "x64": "x64"}

# WiX's <Environment Name="PATH" Value="[INSTALLDIR]" Part="last" System="yes">:
# "=" sets it on install, "-" removes it on uninstall, "*" is the machine's
# environment, and "[~];" appends to what is there. Its component is
# installed only when ADDTOPATH is 1.
PATH_ENTRY = [
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'PathEntry')",
    "UPDATE `Component` SET `Condition` = 'ADDTOPATH = \"1\"' WHERE `Component` = 'PathEntry'",
    # Where WiX puts them: after the files are removed, and after they are
    # installed.
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('WriteEnvironmentStrings', 5200)",
    # The choices reach the installing service also when msiexec runs
    # without elevation and asks for it.
    "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;ADDTOPATH;INSTALLDIR' "
    "WHERE `Property` = 'SecureCustomProperties'",
]


def upgrade(version):
    """WiX's AllowSameVersionUpgrades, which wixl ignores: the upgrade row
    takes in the version itself (VersionMaxInclusive, 512, with
    MigrateFeatures, 1), so that the other architecture's package of this
    version is removed rather than left beside this one. A key column cannot
    be updated, so the row is written again."""
    code = "{" + str(upgrade_code()).upper() + "}"
    return [
        "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        f"VALUES ('{code}', '{version}', 513, 'WIX_UPGRADE_DETECTED')",
        # The old product goes before the new one is installed, where WiX
        # puts it by default: wixl moves it after InstallFinalize once there
        # are custom actions, and removing the other architecture's product
        # last would delete the files that replaced its own in a folder both
        # used.
        "UPDATE `InstallExecuteSequence` SET `Sequence` = 1401 WHERE `Action` = 'RemoveExistingProducts'",
    ]


def upgrade_code():
    with open(SOURCE) as f:
        return uuid.UUID(re.search(r'UpgradeCode="([0-9A-F-]+)"', f.read()).group(1))


def product_code(version, arch):
    """New for every version and architecture, and the same for every build
    of one. The x86 package keeps the code it had before x64 shipped."""
    name = f"product {version}" if arch == "x86" else f"product {version} {arch}"
    return str(uuid.uuid5(upgrade_code(), name)).upper()


def package_code(version, arch, folder):
    content = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(folder, name), "rb") as f:
            content.update(name.encode() + b"\0" + hashlib.sha256(f.read()).digest())
    return str(uuid.uuid5(upgrade_code(), f"package {version} {arch} {content.hexdigest()}")).upper()


def run(argv, epoch, cwd):
    # wixl and msibuild stamp the summary information with the clock.
    stamp = time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(epoch))
    done = subprocess.run(["faketime", "-f", stamp, *argv], cwd=cwd, env={**os.environ, "TZ": "UTC"},
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")


def main(version, tree, output):
    named = re.search(r"-(\w+)\.msi$", output)
    arch = named and named.group(1)
    if arch not in ARCHES:
        sys.exit(f"msi.py: {output} does not end in -x86.msi or -x64.msi")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    output = os.path.abspath(output)
    with tempfile.TemporaryDirectory(prefix="sordvane-msi-") as work:
        # The cabinet keeps each file's date.
        for name in FILES:
            shutil.copyfile(os.path.join(tree, name), os.path.join(work, name))
            os.utime(os.path.join(work, name), (epoch, epoch))
        shutil.copyfile(SOURCE, os.path.join(work, "sordvane.wxs"))
        run(["wixl", "--arch", arch, "--define", f"Arch={arch}", "--define", f"Version={version}",
             "--define", f"ProductCode={product_code(version, arch)}",
             "--output", output, "sordvane.wxs"], epoch, work)
        queries = PATH_ENTRY + upgrade(version)
        run(["msibuild", output, *[arg for query in queries for arg in ("-q", query)]], epoch, work)
        # A call of its own: the summary is written last, over what the
        # calls before left in it.
        run(["msibuild", output, "-s", f"sordvane {version}", "The sordvane authors", f"{ARCHES[arch]};1033",
             "{" + package_code(version, arch, work) + "}"], epoch, work)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
