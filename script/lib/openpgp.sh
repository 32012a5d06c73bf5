# shellcheck shell=bash
# Sourced by script/package, script/verify-release and script/repository:
# OpenPGP signatures made through the release's signing command, and checked
# against the release key. The command, SORDVANE_OPENPGP_SIGN_COMMAND, is
# run once per file, by sh, with the file to sign as "$1" and the detached,
# ASCII-armoured signature to write as "$2", for example:
#   gpg --local-user KEY --armor --detach-sign --output "$2" "$1"
# so that the key may live on a token, an offline machine's agent or a
# signing service.

# While the release key is replaced, the command signs with both keys
# (gpg --local-user OLD --local-user NEW ...), and SHA256SUMS, the source
# archive and the repository's indexes carry both signatures. An RPM
# carries one: SORDVANE_OPENPGP_RPM_SIGN_COMMAND, when set, signs the RPMs
# in its place, with one key.

# openpgp_sign FILE SIG [COMMAND]: writes FILE's signature to SIG, through
# COMMAND or SORDVANE_OPENPGP_SIGN_COMMAND, or says why not, leaves no SIG
# and fails.
openpgp_sign() {
    rm -f "$2"
    if ! sh -c "${3:-$SORDVANE_OPENPGP_SIGN_COMMAND}" sordvane-openpgp-sign "$1" "$2" >&2; then
        rm -f "$2"
        echo "the OpenPGP signing command failed for $1" >&2
        return 1
    fi
    if ! head -n 1 "$2" 2>/dev/null | grep -q '^-----BEGIN PGP SIGNATURE-----'; then
        rm -f "$2"
        echo "the OpenPGP signing command wrote no armoured signature for $1" >&2
        return 1
    fi
}

# rpm_sign RPM: gives RPM rpm's own signature, made by the same command.
# rpmsign runs %__gpg_sign_cmd itself, without a shell, with the data on
# standard input; rpm-openpgp-sign turns the armoured signature into the
# binary one rpm wants. %_gpg_name must be set though the command picks the
# key, and Debian's rpm would otherwise look for a gpg2 that Debian lacks.
rpm_sign() {
    local lib
    lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    rpmsign --addsign \
        --define "_gpg_name the key of SORDVANE_OPENPGP_SIGN_COMMAND" \
        --define "__gpg /usr/bin/gpg" \
        --define "__gpg_sign_cmd $lib/rpm-openpgp-sign rpm-openpgp-sign %{__signature_filename}" \
        "$1" >&2 ||
        { echo "could not sign $1" >&2; return 1; }
}

# openpgp_keyring KEY DIR: the armoured public key KEY as gpgv reads it
# (DIR/keyring.gpg), for the checks below. KEY may hold more than one key:
# the old and the new while the release key is replaced.
openpgp_keyring() {
    gpg --homedir "$2" --dearmor <"$1" >"$2/keyring.gpg" 2>/dev/null &&
        [ -s "$2/keyring.gpg" ]
}

# openpgp_verified DIR SIG FILE: whether SIG holds a good signature of FILE by
# a key in DIR that is neither revoked nor expired; if not, openpgp_why says
# why in a few words. gpgv alone says "Good signature" and exits 0 for a key
# that its owner revoked or that expired: only its status lines tell those
# apart (GOODSIG, REVKEYSIG, EXPKEYSIG; gpg's doc/DETAILS). A SIG that also
# holds a signature by a key not in DIR (while the release key is replaced)
# makes gpgv exit 1, and is good for the signature by the key that is there.
openpgp_why=""
openpgp_verified() {
    local status
    status=$(gpgv --status-fd 1 --keyring "$1/keyring.gpg" "$2" "$3" 2>/dev/null) || true
    openpgp_why=""
    if grep -q '^\[GNUPG:\] BADSIG ' <<<"$status"; then
        openpgp_why="a bad signature: the file was changed after it was signed, or the signature forged"
    elif grep -q '^\[GNUPG:\] GOODSIG ' <<<"$status"; then
        return 0
    elif grep -q '^\[GNUPG:\] REVKEYSIG ' <<<"$status"; then
        openpgp_why="signed by a key that is revoked"
    elif grep -q '^\[GNUPG:\] EXPKEYSIG ' <<<"$status"; then
        openpgp_why="signed by a key that has expired"
    elif grep -q '^\[GNUPG:\] EXPSIG ' <<<"$status"; then
        openpgp_why="the signature has expired"
    elif grep -q '^\[GNUPG:\] NO_PUBKEY ' <<<"$status"; then
        openpgp_why="signed by another key"
    else
        openpgp_why="no OpenPGP signature gpgv can read"
    fi
    return 1
}

# rpm_signed_by DIR RPM: whether RPM, which release_files.py check has
# passed (rpm's own check of its digests among it), carries rpm's own
# signatures by a key in DIR that is neither revoked nor expired; if not,
# openpgp_why says why. rpm knows nothing of revocation or expiry (rpmkeys
# -K says OK for a revoked key), and Debian 12's rpm cannot import a key one
# of whose subkeys is revoked: rpm checks the digests alone, and the
# signatures (RSAHEADER, DSAHEADER), which cover the RPM's header and
# through it the payload's digest, go to openpgp_verified with the header
# they sign, each on its own.
rpm_signed_by() {
    local said lib signature
    lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    openpgp_why=""
    rm -f "$1"/rpm.sig.*
    if ! said=$(python3 "$lib/release_files.py" rpm-signature "$2" "$1" 2>&1); then
        # shellcheck disable=SC2034 # read by the scripts that source this file
        openpgp_why=$said
        return 1
    fi
    # Every signature the header carries, not only the first: rpm and dnf
    # refuse a package one of whose signatures is bad.
    for signature in "$1"/rpm.sig.*; do
        openpgp_verified "$1" "$signature" "$1/rpm.header" || return 1
    done
}
