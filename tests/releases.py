"""The releases that the release suites share, each packaged once per run:
script/test makes them all in one folder before the suites that use them
start, and names it in SORDVANE_TEST_RELEASES; a suite run alone, without
that variable, makes what it uses in a folder of its own and removes it
at the end. Four packagings make them all: the last commit signed, the
same tree again unsigned, verify-release's rebuild in a second clone, and
a next version signed.

The folder holds:
  openpgp/          a throwaway release key: release-key.asc, its gnupg home
  signer/           a throwaway code-signing certificate, its CA and key
                    (signing_fixture.make_signer), and signer-chain.pem, the
                    certificate as verify-release takes it
  head/             a clone of the last commit, every preset built; its
                    build/dist is the commit's release, unsigned
  signed/           the same commit's release from the same trees, signed
                    with both keys, with manifests for BASE_URL
  refused.json      what script/package did in head/ with a signing command
                    that fails, before anything was packed there
  verify/           verify-release's WORK: its rebuild of the commit in a
                    second clone, verify/COMMIT/, made by checking signed/
  next/             a clone with a commit on top that raises the version to
                    the next one and leaves in packaging/targets only the
                    targets with .debs and RPMs, the packages an upgrade
                    installs; its build/dist is that release, signed with
                    the release key
  logs/             each step's output

    releases.py DIR      makes every one of them in DIR
"""

import concurrent.futures
import datetime
import email.utils
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "packaging"))
import release  # noqa: E402
import signing_fixture  # noqa: E402
from suite import later, run  # noqa: E402

VARIABLE = "SORDVANE_TEST_RELEASES"
VERSION = release.version()
BASE_URL = f"https://downloads.sordvane.invalid/{VERSION}"
# What the signing commands that must stop the packaging do: the token is
# missing, or the command succeeds and writes nothing.
REFUSING = {"Authenticode": ("SORDVANE_SIGN_COMMAND", 'echo "signing token not present" >&2; exit 1'),
            "OpenPGP": ("SORDVANE_OPENPGP_SIGN_COMMAND", "true")}


def clone(path, version=None):
    """A clean clone of the last commit; with version, and a commit on top
    that raises the version to it as a release is cut (docs/RELEASE.md),
    for the Linux packages alone."""
    run("git", "clone", "-q", TOP, path)
    if not version:
        return path
    targets = os.path.join(path, "packaging", "targets")
    with open(targets) as f:
        lines = f.readlines()
    with open(targets, "w") as f:
        f.writelines(line for line in lines
                     if line.startswith("#") or re.search(r"\.(deb|rpm)\b", line))
    cmake_lists = os.path.join(path, "CMakeLists.txt")
    with open(cmake_lists) as f:
        text = f.read()
    with open(cmake_lists, "w") as f:
        f.write(re.sub(r"^(project\(sordvane VERSION )[0-9.]+", rf"\g<1>{version}", text, flags=re.M))
    # Dated now, in Debian's format: a release's changelog entry is never
    # dated after its commit.
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    changelog = os.path.join(path, "docs", "changelog")
    with open(changelog) as f:
        text = f.read()
    with open(changelog, "w") as f:
        f.write(f"sordvane ({version}) unstable; urgency=medium\n\n  * A release to upgrade to.\n\n"
                f" -- sordvane tests <tests@sordvane.invalid>  {email.utils.format_datetime(now)}\n\n{text}")
    run("git", "-C", path, "-c", "user.name=sordvane tests", "-c", "user.email=tests@sordvane.invalid",
        "commit", "-q", "-a", "-m", f"Release {version}")
    return path


def package(path, log, **signing):
    """script/package in the clone at path, with the signing commands given
    (SORDVANE_SIGN_COMMAND=..., SORDVANE_OPENPGP_SIGN_COMMAND=...) and no
    others, its output in log; returns its release folder."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("SORDVANE_SIGN_COMMAND", "SORDVANE_OPENPGP_SIGN_COMMAND")}
    with open(log, "w") as out:
        status = subprocess.run([os.path.join(path, "script", "package")], cwd=path, env={**env, **signing},
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT).returncode
    if status != 0:
        with open(log) as f:
            raise AssertionError(f"script/package in {path} exited {status}:\n{f.read()[-3000:]}")
    return os.path.join(path, "build", "dist")


class Releases:
    """The shared folder, or one of the caller's own when script/test made
    none: each member is made the first time it is asked for."""

    def __init__(self, folder=None):
        self.own = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="sordvane-releases-")
        self.logs = os.path.join(self.folder, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.key = os.path.join(self.folder, "openpgp", "release-key.asc")
        self.signer = os.path.join(self.folder, "signer")
        self.certificate = os.path.join(self.signer, "signer-chain.pem")
        self.head = os.path.join(self.folder, "head")
        self.unsigned = os.path.join(self.head, "build", "dist")
        self.signed = os.path.join(self.folder, "signed")
        self.verify_work = os.path.join(self.folder, "verify")
        self.next_version = later(VERSION)
        self.next_clone = os.path.join(self.folder, "next")
        self.next = os.path.join(self.next_clone, "build", "dist")

    def close(self):
        """Ends the release key's agent, and removes a folder of the
        caller's own."""
        signing_fixture.stop_openpgp_agent(os.path.join(self.folder, "openpgp"))
        if self.own:
            shutil.rmtree(self.folder, ignore_errors=True)

    def keys(self):
        """(armoured release key, its SORDVANE_OPENPGP_SIGN_COMMAND,
        SORDVANE_SIGN_COMMAND); each file named last marks its key made."""
        openpgp = os.path.join(self.folder, "openpgp")
        command = os.path.join(openpgp, "sign_command")
        if not os.path.exists(command):
            shutil.rmtree(openpgp, ignore_errors=True)
            _, openpgp_sign = signing_fixture.make_openpgp_key(openpgp)
            with open(command, "w") as f:
                f.write(openpgp_sign)
        if not os.path.exists(self.certificate):
            shutil.rmtree(self.signer, ignore_errors=True)
            signing_fixture.make_signer(self.signer)
            # No system trusts the throwaway CA, so it follows the signer.
            with open(self.certificate + ".new", "w") as out:
                for name in ("signer.pem", "ca.pem"):
                    with open(os.path.join(self.signer, name)) as f:
                        out.write(f.read())
            os.rename(self.certificate + ".new", self.certificate)
        with open(command) as f:
            openpgp_sign = f.read()
        with open(os.path.join(self.signer, "sign_command")) as f:
            sign = f.read()
        return self.key, openpgp_sign, sign

    def made(self, name):
        return os.path.exists(os.path.join(self.folder, f"{name}.done"))

    def mark(self, name):
        open(os.path.join(self.folder, f"{name}.done"), "w").close()

    def refused(self):
        """{kind: (exit status, standard error, whether build/dist was
        left)} of script/package in head/ with each refusing command."""
        self.make_signed()
        path = os.path.join(self.folder, "refused.json")
        with open(path) as f:
            return {kind: tuple(outcome) for kind, outcome in json.load(f).items()}

    def make_signed(self):
        """head/ with its trees built, refused.json, and signed/."""
        if self.made("signed"):
            return self.signed
        _, openpgp_sign, sign = self.keys()
        signing = {"SORDVANE_SIGN_COMMAND": sign, "SORDVANE_OPENPGP_SIGN_COMMAND": openpgp_sign}
        if not os.path.isdir(self.head):
            clone(self.head)
            # With its tests, as a maintainer's release tree is after
            # script/test (docs/RELEASE.md): the rebuild, whose tree
            # script/package makes without them, shows they change no byte.
            run("cmake", "--preset", "release", "-DSORDVANE_TESTS=ON", cwd=self.head)
        # The refusals first: script/package signs before it packs, so they
        # cost no packing, and the signed release then uses the trees the
        # Authenticode one built.
        refused = {}
        for kind, (variable, command) in REFUSING.items():
            done = run(os.path.join(self.head, "script", "package"), check=False, cwd=self.head,
                       env={**os.environ, **signing, variable: command})
            with open(os.path.join(self.logs, f"refused-{kind}.log"), "w") as f:
                f.write(done.stdout + done.stderr)
            refused[kind] = (done.returncode, done.stderr, os.path.exists(self.unsigned))
        with open(os.path.join(self.folder, "refused.json"), "w") as f:
            json.dump(refused, f)
        dist = package(self.head, os.path.join(self.logs, "package-signed.log"), **signing)
        run(os.path.join(self.head, "script", "manifests"), BASE_URL, cwd=self.head)
        shutil.rmtree(self.signed, ignore_errors=True)
        os.rename(dist, self.signed)
        self.mark("signed")
        return self.signed

    def make_unsigned(self):
        """head/build/dist: the signed release's trees packed without
        signers."""
        if not self.made("unsigned"):
            self.make_signed()
            package(self.head, os.path.join(self.logs, "package-unsigned.log"))
            self.mark("unsigned")
        return self.unsigned

    def make_rebuild(self):
        """verify/: verify-release's rebuild, made by checking signed/; its
        verdict is the release suite's to judge, and is only logged here."""
        if not self.made("verify"):
            key, _, _ = self.keys()
            # As root, with a /dev/shm that only root may write, as some
            # containers have: the rebuild, which runs as another user,
            # must not need the machine's.
            closed_shm = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o mode=755 tmpfs /dev/shm && exec "$@"', "closed-shm")
            done = run(*(closed_shm if os.geteuid() == 0 else ()), os.path.join(TOP, "script", "verify-release"),
                       "--openpgp-key", key, "--authenticode-cert", self.certificate, self.make_signed(),
                       self.verify_work, check=False)
            with open(os.path.join(self.logs, "verify-release.log"), "w") as f:
                f.write(done.stdout + done.stderr)
            self.mark("verify")
        return self.verify_work

    def rebuilt(self):
        """The rebuild's release folder."""
        with open(os.path.join(self.make_signed(), "COMMIT")) as f:
            return os.path.join(self.make_rebuild(), f.read().strip(), "build", "dist")

    def make_next(self):
        """next/build/dist: the next version, signed with the release key."""
        if not self.made("next"):
            _, openpgp_sign, _ = self.keys()
            shutil.rmtree(self.next_clone, ignore_errors=True)
            clone(self.next_clone, self.next_version)
            package(self.next_clone, os.path.join(self.logs, "package-next.log"),
                    SORDVANE_OPENPGP_SIGN_COMMAND=openpgp_sign)
            self.mark("next")
        return self.next

    def make_all(self):
        """Everything, the three packagings after the first side by side:
        each has steps that leave a core idle."""
        self.keys()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            # The next version does not wait for the signed release.
            following = pool.submit(self.make_next)
            self.make_signed()
            steps = [pool.submit(self.make_unsigned), pool.submit(self.make_rebuild)]
            for step in [following, *steps]:
                step.result()


def shared():
    """The folder script/test made, or one of the caller's own, whose
    members are made as they are asked for; the caller closes it."""
    folder = os.environ.get(VARIABLE)
    if folder and not os.path.isdir(folder):
        raise AssertionError(f"{VARIABLE} names {folder}, which does not exist")
    return Releases(os.path.abspath(folder) if folder else None)


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print("usage: releases.py DIR", file=sys.stderr)
        sys.exit(2)
    os.makedirs(sys.argv[1], exist_ok=True)
    Releases(os.path.abspath(sys.argv[1])).make_all()


if __name__ == "__main__":
    main()
