# Sourced by script/package, script/verify-release and script/repository:
# OpenPGP signatures made through the release's signing command, and checked
# against the release key. The command, SORDVANE_OPENPGP_SIGN_COMMAND, is
# run once per file, by sh, with the file to sign as "$1" and the detached,
# ASCII-armoured signature to write as "$2", for example:
#   gpg --local-user KEY --armor --detach-sign --output "$2" "$1"
# so that the key may live on a token, an offline machine's agent or a
# signing service.

# openpgp_sign FILE SIG: writes FILE's signature to SIG, or says why not,
# leaves no SIG and fails.
openpgp_sign() {
    rm -f "$2"
    if ! sh -c "$SORDVANE_OPENPGP_SIGN_COMMAND" sordvane-openpgp-sign "$1" "$2" >&2; then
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
# (DIR/keyring.gpg) and as rpm does (the database DIR/rpmdb), for the two
# checks below.
openpgp_keyring() {
    gpg --homedir "$2" --dearmor <"$1" >"$2/keyring.gpg" 2>/dev/null &&
        rpmkeys --dbpath "$2/rpmdb" --import "$1" 2>/dev/null
}

# openpgp_verified DIR SIG FILE: whether SIG is a good signature of FILE by
# the key in DIR; if not, gpgv's reason goes to standard error.
openpgp_verified() {
    local said
    said=$(gpgv --keyring "$1/keyring.gpg" "$2" "$3" 2>&1) || { echo "$said" >&2; return 1; }
}

# rpm_signed_by DIR RPM: whether RPM carries rpm's own signature by the key
# in DIR; if not, rpm's reason goes to standard error.
rpm_signed_by() {
    local said
    said=$(rpmkeys --dbpath "$1/rpmdb" --checksig "$2" 2>&1)
    echo "$said" | grep -q ' signatures OK$' || { echo "$said" >&2; return 1; }
}
