"""Makes a throwaway certificate authority and a code-signing certificate it
issued, with openssl, and signs a copy of the x86 exe through script/sign
with osslsigncode, as script/package would: the signed exe, the CA
certificate and the signing command go into OUT for the signing tests.
make_openpgp_key makes a throwaway OpenPGP release key for the tests.

    signing_fixture.py --source DIR --exe SORDVANE.EXE --out DIR
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys

# Signing time of every signature made here, so that signing the same input
# gives the same bytes: 2026-01-01 00:00:00 UTC.
SIGNING_TIME = 1767225600

CA_CONFIG = """\
[req]
distinguished_name = name
prompt = no
[name]
CN = sordvane test CA (throwaway)
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def run(*argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def sign_command(out):
    """The SORDVANE_SIGN_COMMAND a signer with this key would set."""
    return (f"osslsigncode sign -certs {shlex.quote(os.path.join(out, 'signer.pem'))} "
            f"-key {shlex.quote(os.path.join(out, 'signer.key'))} -h sha256 "
            f"-n sordvane -time {SIGNING_TIME} -in \"$1\" -out \"$2\"")


def make_openpgp_key(out, name="sordvane release key (throwaway)"):
    """A new key in a keyring of its own (out/gnupg). Returns the path of its
    armoured public part and the SORDVANE_OPENPGP_SIGN_COMMAND that signs
    with it. stop_openpgp_agent(out) ends the agent gpg starts for it."""
    home = os.path.join(out, "gnupg")
    os.makedirs(home, mode=0o700)
    gpg = ["gpg", "--homedir", home, "--batch"]
    run(*gpg, "--passphrase", "", "--quick-generate-key", f"{name} <release@sordvane.invalid>",
        "rsa3072", "sign", "never")
    listing = run(*gpg, "--with-colons", "--list-secret-keys").stdout
    fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
    public = os.path.join(out, "release-key.asc")
    run(*gpg, "--armor", "--output", public, "--export", fingerprint)
    return public, (f"gpg --homedir {shlex.quote(home)} --batch --yes --local-user {fingerprint} "
                    f"--armor --detach-sign --output \"$2\" \"$1\"")


def stop_agent(home):
    """Ends the gpg-agent of the gnupg home, and removes the folder of its
    sockets, which lies under /run/user/UID when that exists."""
    for action in (["--kill", "gpg-agent"], ["--remove-socketdir"]):
        subprocess.run(["gpgconf", "--homedir", home, *action], capture_output=True)


def stop_openpgp_agent(out):
    stop_agent(os.path.join(out, "gnupg"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    make_signer(out)
    signed = os.path.join(out, "sordvane.exe")
    shutil.copyfile(args.exe, signed)
    run(os.path.join(args.source, "script", "sign"), signed,
        env={**os.environ, "SORDVANE_SIGN_COMMAND": sign_command(out)})


def make_signer(out, ca_of=None):
    """The CA (ca.pem) and the signer's certificate and key, in out; with
    ca_of, a folder make_signer filled, the signer is issued by that CA."""
    os.makedirs(out)
    config = os.path.join(out, "openssl.cnf")
    with open(config, "w") as f:
        f.write(CA_CONFIG)
    ca, signer = os.path.join(out, "ca"), os.path.join(out, "signer")
    if ca_of:
        for part in (".pem", ".key"):
            shutil.copy(os.path.join(ca_of, "ca" + part), ca + part)
    else:
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
            "-out", ca + ".pem", "-days", "3650", "-config", config, "-extensions", "ca")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", signer + ".key",
        "-out", signer + ".csr", "-config", config, "-subj", "/CN=sordvane test signer (throwaway)")
    run("openssl", "x509", "-req", "-in", signer + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
        "-CAcreateserial", "-out", signer + ".pem", "-days", "3650", "-extfile", config,
        "-extensions", "signer")
    with open(os.path.join(out, "sign_command"), "w") as f:
        f.write(sign_command(out))


if __name__ == "__main__":
    main()
