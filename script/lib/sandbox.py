#!/usr/bin/env python3
"""Runs a command that the caller does not trust, from a tree it made, in a
sandbox of bubblewrap's (Debian's bubblewrap, what Flatpak runs on): its own
user, PID, network (loopback alone), IPC and UTS namespaces, a root of its
own that holds /usr, /etc and dpkg's database read-only, the named folders
read-only and at most one writable, a private /tmp, and nothing of the
caller's environment. Whatever it starts dies with it, and it reaches no
process, socket or file of the machine's but these.

    sandbox.py [--ro PATH]... [--rw PATH] [--env NAME=VALUE]... --cwd PATH -- COMMAND...
    sandbox.py --check

As root, the sandbox runs as a uid that no account and no process on the
machine has, chosen for the run and held by a lock for as long as it runs,
inside a user namespace of its own: it cannot signal, trace or write to
anything of root's, nor of any other user's. The writable folder, which
must be empty, is that uid's while it runs, and root's again, with nothing
writable by others, once everything in the sandbox has ended. Its folders
are bound into it from a mount namespace of root's, so that their parents
need not be open to others; their files must be readable by others.

As another user, the sandbox is that user in a user namespace of its own.
A kernel that gives no unprivileged user namespaces makes it fail with
bubblewrap's reason; --check says so, and nothing else, with exit status 1.
Exits with the command's status.
"""

import argparse
import fcntl
import os
import random
import shlex
import subprocess
import sys
import tempfile

# Above the ranges systemd gives to users, dynamic users and containers,
# and below 2^31, which tools that take a uid as signed stumble over.
FREE_UIDS = range(0x70000000, 0x7FFFFFFF)
LOCKS = "/run/lock"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def uids_in_use():
    """Every uid and gid a process on the machine has, real, effective,
    saved or for the file system."""
    used = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(("Uid:", "Gid:")):
                        used.update(int(n) for n in line.split()[1:])
        except OSError:
            continue
    return used


def free_uid():
    """(uid, its lock): a uid no account, group or process has, locked so
    that no other sandbox takes it while this one runs."""
    os.makedirs(LOCKS, exist_ok=True)
    used = uids_in_use()
    while True:
        uid = random.SystemRandom().choice(FREE_UIDS)
        if uid in used or exists_in("/etc/passwd", uid) or exists_in("/etc/group", uid):
            continue
        lock = os.open(os.path.join(LOCKS, f"sordvane-sandbox-{uid}"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        return uid, lock


def exists_in(table, uid):
    with open(table) as f:
        return any(line.split(":")[2:3] == [str(uid)] for line in f)


def system_binds():
    """bwrap's arguments for the system's own files, read-only: /usr, and
    / 's links into it or its folders where they are folders."""
    argv = ["--ro-bind", "/usr", "/usr"]
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = "/" + name
        if os.path.islink(path):
            argv += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            argv += ["--ro-bind", path, path]
    # dpkg's database: the build asks it for its tools' packages and
    # versions.
    return argv + ["--ro-bind", "/etc", "/etc", "--ro-bind-try", "/var/lib/dpkg", "/var/lib/dpkg"]


def bwrap(binds, env, cwd, command):
    argv = ["bwrap", "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
            "--clearenv", *system_binds(), "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"]
    for kind, source, dest in binds:
        argv += [kind, source, dest]
    for name, value in {"PATH": PATH, "HOME": "/tmp", "TMPDIR": "/tmp", **env}.items():
        argv += ["--setenv", name, value]
    return argv + ["--chdir", cwd, "--", *command]


def run_as_user(ro, rw, env, cwd, command):
    binds = [("--ro-bind", path, path) for path in ro] + [("--bind", path, path) for path in rw]
    return subprocess.run(bwrap(binds, env, cwd, command), stdin=subprocess.DEVNULL).returncode


def run_as_root(ro, rw, env, cwd, command):
    """The sandbox as a uid of its own; its folders bound, in a mount
    namespace of root's, under a folder of the run's own in /tmp that any
    uid may pass through."""
    uid, lock = free_uid()
    stage = tempfile.mkdtemp(prefix="sordvane-sandbox-", dir="/tmp")
    try:
        os.chmod(stage, 0o711)
        mounts, binds = [], []
        for number, (kind, path) in enumerate([("--ro-bind", p) for p in ro] + [("--bind", p) for p in rw]):
            point = os.path.join(stage, str(number))
            os.mkdir(point, 0o700)
            mounts.append(f"mount --bind {shlex.quote(path)} {shlex.quote(point)}")
            binds.append((kind, point, path))
        for path in rw:
            os.chown(path, uid, uid)
            os.chmod(path, 0o700)
        become = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--no-new-privs",
                  "--inh-caps=-all", "--bounding-set=-all"]
        script = " && ".join([*mounts, 'exec "$@"'])
        status = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sandbox",
                                 *become, *bwrap(binds, env, cwd, command)], stdin=subprocess.DEVNULL).returncode
        # Every process of the sandbox has ended with its PID namespace,
        # and no other has its uid: nothing changes the folder now.
        for path in rw:
            subprocess.run(["chown", "-R", "-h", "0:0", path], check=True)
            subprocess.run(["chmod", "-R", "go-w", path], check=True)
            os.chmod(path, 0o755)
        return status
    finally:
        for number in os.listdir(stage):
            os.rmdir(os.path.join(stage, number))
        os.rmdir(stage)
        os.unlink(os.path.join(LOCKS, f"sordvane-sandbox-{uid}"))
        os.close(lock)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--ro", action="append", default=[])
    parser.add_argument("--rw", action="append", default=[])
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--cwd", default="/")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if args.check == bool(args.command) or len(args.rw) > 1:
        parser.print_usage(sys.stderr)
        sys.exit(2)
    for path in args.ro + args.rw + [args.cwd]:
        if not os.path.isabs(path):
            sys.exit(f"sandbox.py: {path} is not an absolute path")
    for path in args.rw:
        if os.listdir(path):
            sys.exit(f"sandbox.py: {path}, the sandbox's writable folder, is not empty")
    env = dict(pair.split("=", 1) for pair in args.env)
    command = args.command or ["true"]
    run = run_as_root if os.geteuid() == 0 else run_as_user
    if args.check:
        done = subprocess.run([sys.executable, __file__, "--", "true"], capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stderr.strip() or f"bwrap exited {done.returncode}", file=sys.stderr)
            sys.exit(1)
        return
    sys.exit(run([os.path.realpath(p) for p in args.ro], [os.path.realpath(p) for p in args.rw], env,
                 args.cwd, command))


if __name__ == "__main__":
    main()
