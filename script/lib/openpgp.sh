# Sourced by script/package and script/repository: OpenPGP signatures made
# through the release's signing command, SORDVANE_OPENPGP_SIGN_COMMAND. It is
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
