# shellcheck shell=bash
# Sourced by the scripts in script/ and bench/: installs the Debian packages
# they need when missing, as root; otherwise names them and stops.

# Everything below (apt's sources, foreign architectures, binfmt_misc, the
# tool versions that make a release reproducible) is Debian 12's. Checked
# before anything on the machine is changed.
require_debian_12() {
    local id="" version_id=""
    if [ -r /etc/os-release ]; then
        id=$(. /etc/os-release && echo "${ID:-}")
        version_id=$(. /etc/os-release && echo "${VERSION_ID:-}")
    fi
    if [ "$id" != debian ] || [ "$version_id" != 12 ]; then
        echo "$(basename "$0"): needs Debian 12 (bookworm); /etc/os-release says" \
             "${id:-nothing} ${version_id}. Nothing was changed." >&2
        exit 1
    fi
}

# The scripts run the system's tools, the ones ensure_packages installs: a
# python3 that comes first on the caller's PATH (a version manager's shim)
# brings modules of its own, and a shim costs each of the suites' thousands
# of calls a third of a second. The trees they configure name Debian's
# interpreter too, so that a tree configured before, by hand or by another
# of these scripts, works for each.
# shellcheck disable=SC2034 # read by the scripts that source this file
debian_python=/usr/bin/python3
use_system_tools() {
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
}

# Two scripts run at once (a suite and a rebuild) would otherwise trip over
# apt's and dpkg's locks rather than wait for each other.
# A fresh root or container may have no /run/lock yet.
#
# Another package manager (an unattended upgrade, an install by hand) holds
# apt's and dpkg's locks while it runs. apt-get waits for dpkg's, saying
# so, with DPkg::Lock::Timeout, but fails at once on the others (its lists'
# in an update, its archives'): such a call, which has changed nothing yet,
# is made again, saying so, until apt_lock_wait seconds have passed.
apt_lock_wait=600
apt_get() {
    mkdir -p /run/lock || return 1
    (
        flock -w 1800 9 || exit 1
        errors=$(mktemp) || exit 1
        trap 'rm -f "$errors"' EXIT
        started=$SECONDS
        while :; do
            status=0
            apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" 2>"$errors" || status=$?
            if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$errors" ||
               [ $((SECONDS - started)) -ge "$apt_lock_wait" ]; then
                cat "$errors" >&2
                exit "$status"
            fi
            [ -n "${said:-}" ] ||
                echo "apt-get $1: $(sed -n 's/^E: Could not get lock/could not get lock/p' "$errors" | head -n 1);" \
                     "another package manager runs: waiting for it, up to $apt_lock_wait s." >&2
            said=1
            sleep 5
        done
    ) 9>/run/lock/sordvane-apt.lock
}

# ensure_packages [--no-install-recommends] PACKAGE...
ensure_packages() {
    local options=()
    if [ "${1:-}" = --no-install-recommends ]; then
        options=("$1")
        shift
    fi
    # Elsewhere than on Debian (script/run, bench/run), the build's own errors
    # name what is missing.
    command -v dpkg-query >/dev/null || return 0
    # One query for them all: each reads dpkg's whole database, and a
    # release's scripts ask for dozens of packages many times a run. A name
    # without an architecture is met by the package of any architecture.
    local -A installed=()
    local missing=()
    local package
    while read -r package; do
        installed[$package]=1
        installed[${package%%:*}]=1
    done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' -- "$@" 2>/dev/null |
             awk '$1 == "ii" { print $2 }')
    for package in "$@"; do
        [ -n "${installed[$package]:-}" ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]}" >&2
    if ! apt_get update -q >&2 ||
       ! DEBIAN_FRONTEND=noninteractive apt_get install -y -q "${options[@]}" "${missing[@]}" >&2; then
        echo "could not install ${missing[*]}" >&2
        exit 1
    fi
}

# Configuring reads packaging/platforms through python3 (cmake/platforms.cmake).
# shellcheck disable=SC2034 # read by the scripts that source this file
build_packages=(cmake make g++ libc6-dev python3)
# The static builds link musl's libc.a (musl-dev; musl-tools adds musl-gcc,
# for building C against it by hand); another platform's build links its
# own, named in packaging/platforms.
# shellcheck disable=SC2034 # read by the scripts that source this file
musl_packages=(musl-tools musl-dev)
# cpack's DEB generator reads the binary's dependencies with dpkg-shlibdeps,
# which needs file; lintian judges the result. Its RPM generator runs
# rpmbuild (package rpm, whose rpm also installs the RPMs in the tests);
# rpmlint judges them.
# shellcheck disable=SC2034 # read by the scripts that source this file
package_tools=(dpkg-dev file lintian rpm rpmlint)
# wixl writes the MSI and msibuild adds its PATH entry; faketime dates it.
# shellcheck disable=SC2034 # read by the scripts that source this file
msi_packages=(wixl msitools gcab faketime)
# OpenPGP signatures: rpmsign (package rpm) calls gpg, which also turns an
# armoured signature into rpm's binary one; verify-release checks them with
# gpgv.
# shellcheck disable=SC2034 # read by the scripts that source this file
openpgp_packages=(gpg gpgv)
# script/repository: apt-ftparchive (apt-utils) and createrepo_c write the
# indexes, xz compresses apt's; its suite installs from them with dnf, and
# with apt in a root made by debootstrap (ensure_debian_root).
# shellcheck disable=SC2034 # read by the scripts that source this file
repository_packages=(apt-utils createrepo-c xz-utils)
# shellcheck disable=SC2034 # read by the scripts that source this file
repository_test_packages=(dnf debootstrap)
# The install-lines suite runs the README's dnf line as written, sudo and
# all, on this machine (with a dnf configuration of its own); the docs
# suite renders the manual as man does, through groff.
# shellcheck disable=SC2034 # read by the scripts that source this file
docs_test_packages=(sudo man-db)
# The scripts suite holds every shell file of the tree to shellcheck.
# shellcheck disable=SC2034 # read by the scripts that source this file
scripts_test_packages=(shellcheck)
# script/lib/difference.py shows where two builds differ with diffoscope;
# the minimal package leaves out the format tools a release's files do not need.
# shellcheck disable=SC2034 # read by the scripts that source this file
difference_packages=(diffoscope-minimal)
# The monitoring suites run docs/monitoring.md's recipes against these
# agents and Prometheus's server (each started by the suite on loopback,
# with its own configuration), check the shipped systemd units with
# systemd-analyze, and the alerting rules with promtool (package
# prometheus).
# shellcheck disable=SC2034 # read by the scripts that source this file
monitoring_test_packages=(zabbix-agent prometheus-node-exporter prometheus monitoring-plugins-basic collectd-core
                          systemd)
# The Zabbix server suite: the server on PostgreSQL, and the frontend,
# whose API PHP's built-in web server (php8.2-cli) serves. Installed
# without recommends, which would add a web server listening on every
# address; php8.2-cgi meets the frontend's need of a PHP runtime without
# one.
# shellcheck disable=SC2034 # read by the scripts that source this file
zabbix_server_test_packages=(zabbix-server-pgsql zabbix-frontend-php php8.2-cli php8.2-cgi php8.2-pgsql
                             postgresql)
# ensure_agents: the monitoring suites' agents and servers. Where systemd
# runs, their packages start the system's own instances at once, listening
# on every address, and add timers; the suites start instances of their
# own on loopback, so the services and timers of every package this call
# installed are stopped and disabled again. An agent installed before is
# left as it was.
ensure_agents() {
    local before unit
    before=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }')
    ensure_packages "${monitoring_test_packages[@]}"
    ensure_packages --no-install-recommends "${zabbix_server_test_packages[@]}"
    [ -d /run/systemd/system ] || return 0
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' |
        grep -vxF -f <(echo "$before") |
        xargs -r dpkg -L 2>/dev/null | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|timer)$' |
        while read -r unit; do
            systemctl disable --now "$(basename "$unit")" >/dev/null 2>&1 || true
        done
}
# The bill of materials is checked against CycloneDX's JSON schema.
# shellcheck disable=SC2034 # read by the scripts that source this file
sbom_test_packages=(python3-jsonschema)
# release_files.py reads a .deb compressed with zstd through python3-zstandard,
# whose decoder's window it can bound (without it such a .deb is refused),
# a .deb's ar archive through python3-libarchive-c and an MSI's compound file
# through python3-olefile.
# shellcheck disable=SC2034 # read by the scripts that source this file
release_files_packages=(python3-zstandard python3-libarchive-c python3-olefile)
# verify-release runs the rebuilt commit's code in bubblewrap's sandbox
# (script/lib/sandbox.py).
# shellcheck disable=SC2034 # read by the scripts that source this file
sandbox_packages=(bubblewrap)
# mandoc renders the manual into the Windows packages' README.txt.
# shellcheck disable=SC2034 # read by the scripts that source this file
windows_packages=(mandoc g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
                  binutils-mingw-w64-x86-64)

binfmt=/proc/sys/fs/binfmt_misc
platforms_reader=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/packaging/platforms.py

# platform_field FIELD [COLUMN=VALUE]: the field of every platform but
# those of this machine's own architecture (of those whose COLUMN is VALUE),
# each value once, one a line, from packaging/platforms as its reader checks
# and writes it (its first line names the columns). Fails, with the
# reader's reason, on a table it refuses.
platform_field() {
    local table
    table=$(python3 "$platforms_reader" tsv) || return 1
    awk -F '\t' -v field="$1" -v where="${2:-}" -v native="$(dpkg --print-architecture)" '
        NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; split(where, only, "="); next }
        $column["architecture"] == native || (where != "" && $column[only[1]] != only[2]) { next }
        !seen[$column[field]]++ { print $column[field] }' <<<"$table"
}

# ensure_release_tools: what script/package builds a release with, which
# verify-release installs before it rebuilds one without root.
ensure_release_tools() {
    ensure_packages "${build_packages[@]}" "${musl_packages[@]}" "${package_tools[@]}" \
        "${windows_packages[@]}" "${msi_packages[@]}" "${openpgp_packages[@]}" git python3
    ensure_platform_packages
}

# The Debian archive apt's sources name first.
debian_mirror() {
    local mirror
    mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print $2; exit }' \
                 /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null)
    echo "${mirror:-http://deb.debian.org/debian}"
}

# Bookworm's qemu 7.2 ignores MAP_FIXED_NOREPLACE, which a program may need
# to place a mapping where it must be (32-bit Wine, under it, stopped at
# once); the backported qemu honours it.
ensure_backported_qemu() {
    local version
    version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
    if [ -n "$version" ] && dpkg --compare-versions "$version" ge 1:8; then
        return 0
    fi
    if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d; then
        printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' \
            "$(debian_mirror)" >/etc/apt/sources.list.d/bookworm-backports.sources
    fi
    echo "installing qemu-user-static from bookworm-backports" >&2
    if ! apt_get update -q >&2 ||
       ! DEBIAN_FRONTEND=noninteractive apt_get install -y -q -t bookworm-backports qemu-user-static >&2; then
        echo "could not install qemu-user-static from bookworm-backports" >&2
        exit 1
    fi
}

ensure_foreign_architecture() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if ! dpkg --add-architecture "$1" || ! apt_get update -q >&2; then
        echo "could not add the $1 architecture" >&2
        exit 1
    fi
}

# register_emulator NAME [MAGIC MASK]: hands the programs that Debian's
# binfmt entry for qemu-NAME matches (its ELF header's magic and mask, as
# qemu-user-static ships them in /usr/lib/binfmt.d), or MAGIC and MASK, to
# qemu-NAME-static, mounting binfmt_misc first when needed. F: the kernel
# opens the emulator now, so it also serves chroots and mount namespaces
# that lack it. Says why and fails when it cannot.
register_emulator() {
    local entry=/usr/lib/binfmt.d/qemu-$1.conf magic=${2:-} mask=${3:-}
    if [ ! -e "$binfmt/register" ] && ! mount -t binfmt_misc binfmt_misc "$binfmt"; then
        echo "binfmt_misc cannot be mounted: qemu-$1 is not registered" >&2
        return 1
    fi
    # Seen only once mounted: in a chroot, the host may have registered it.
    [ -e "$binfmt/qemu-$1" ] && return 0
    # :name:type:offset:magic:mask:interpreter:flags
    [ -n "$magic" ] || IFS=: read -r _ _ _ _ magic mask _ <"$entry" || {
        echo "no binfmt entry for qemu-$1 in $entry" >&2
        return 1
    }
    if ! printf ':qemu-%s:M::%s:%s:/usr/bin/qemu-%s-static:F\n' "$1" "$magic" "$mask" "$1" \
            >"$binfmt/register"; then
        echo "qemu-$1 cannot be registered with binfmt_misc" >&2
        return 1
    fi
}

# kernel_runs_i386: whether the kernel runs 32-bit x86 programs itself (its
# IA32 emulation, which Debian's amd64 kernels have), asked of i386's loader.
# Where a qemu-i386 entry would take it, it is asked in a user namespace
# with a binfmt_misc of its own, where no emulator registered on the
# machine can stand in for the kernel; a kernel before 6.7, or a chroot,
# cannot make one, and says no.
kernel_runs_i386() {
    if [ ! -e "$binfmt/qemu-i386" ]; then
        /lib/ld-linux.so.2 --version >/dev/null 2>&1
        return
    fi
    # shellcheck disable=SC2016 # the inner shell expands it
    unshare --user --map-root-user --mount --fork sh -c \
        'mount -t binfmt_misc binfmt_misc "$1" && exec /lib/ld-linux.so.2 --version' - "$binfmt" >/dev/null 2>&1
}

# The x86 exe runs under 32-bit Wine, and the i386 builds run, as the kernel
# runs them: Debian ships no qemu-i386 entry for amd64. An entry for
# qemu-i386 would hand them all to the emulator, at a tenth of the speed,
# and is removed once the kernel is seen to run them. A kernel built without
# IA32 emulation, as some virtual machines' are, runs them only through
# qemu-i386, registered then with the 32-bit x86 ELF header's magic and mask
# (those of qemu's own binfmt set-up: 32-bit, little-endian, an executable
# or a shared object, machine 3). Without root it says so and leaves the
# 32-bit suites to report themselves skipped.
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
ensure_i386_wine() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: 32-bit Wine is not set up" >&2
        return 0
    fi
    ensure_foreign_architecture i386
    ensure_packages libc6:i386
    if ! kernel_runs_i386; then
        ensure_backported_qemu
        register_emulator i386 "$i386_magic" "$i386_mask" ||
            echo "this kernel runs no 32-bit x86 program: the i386 and 32-bit Wine suites will fail" >&2
    elif [ -e "$binfmt/qemu-i386" ]; then
        echo -1 >"$binfmt/qemu-i386"
    fi
    ensure_packages wine32:i386
}

# The other platforms of packaging/platforms: their dpkg architectures and
# the packages that cross-build them (Debian's cross compiler, musl, and for
# a glibc build the C library, which dpkg-shlibdeps reads to compute the
# package's dependencies and the emulated binary loads). Without root it
# adds no architecture, and ensure_packages names what is missing.
ensure_platform_packages() {
    local architectures architecture packages
    architectures=$(platform_field architecture) || exit 1
    packages=$(platform_field packages) || exit 1
    if [ "$(id -u)" -eq 0 ]; then
        for architecture in $architectures; do
            ensure_foreign_architecture "$architecture"
        done
    fi
    # shellcheck disable=SC2086 # one word a package
    ensure_packages ${packages//,/ }
}

# The emulators that run the other platforms' builds in the suites. Where
# one cannot be registered, or without root, the suites of its platform
# report themselves skipped.
ensure_emulators() {
    local names name
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: the emulators of the other platforms are not registered" >&2
        return 0
    fi
    names=$(platform_field qemu binfmt=yes) || exit 1
    ensure_backported_qemu
    for name in $names; do
        register_emulator "$name" || true
    done
}

# with_roots_lock COMMAND...: runs COMMAND holding the lock on the roots
# below, so that two runs on one machine never debootstrap into the same
# folder at once; the second finds the first one's root made. Only root
# makes them, and another user takes no lock.
with_roots_lock() {
    [ "$(id -u)" -eq 0 ] || { "$@"; return; }
    mkdir -p /run/lock || return 1
    (
        flock -w 1800 9 || { echo "waited 30 minutes for $1's lock" >&2; exit 1; }
        "$@"
    ) 9>/run/lock/sordvane-roots.lock
}

# A minimal Debian 12 root, where the repository suite and the docs test
# install the package with apt as on a real system (a bare folder lacks the libc6 it depends
# on). Made once from the mirror, which needs the network, and kept outside
# the clone; the suites only read it, through overlays of their own. Without
# root it says so and the suites report themselves skipped.
debian_root=/var/cache/sordvane-test/bookworm-minbase
# What the docs' lines run there besides apt: sudo, which the README's
# install lines start with, and curl and gpg, which the set-up of the
# repository (docs/repository.md) asks a minimal system to install first.
debian_root_packages=(sudo curl gpg)
ensure_debian_root() {
    with_roots_lock make_debian_root || exit 1
}
make_debian_root() {
    local missing=() package
    if [ -x "$debian_root/usr/bin/apt-get" ]; then
        for package in "${debian_root_packages[@]}"; do
            # shellcheck disable=SC2016 # dpkg-query's field, which the shell must leave as it is
            chroot "$debian_root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
                grep -q 'install ok installed' || missing+=("$package")
        done
        [ ${#missing[@]} -eq 0 ] && return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: no Debian root for the repository suite" >&2
        return 0
    fi
    # A root made before the list grew gets what it lacks, from the mirror.
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]} in $debian_root" >&2
        if ! cp /etc/resolv.conf "$debian_root/etc/resolv.conf" ||
           ! chroot "$debian_root" apt-get update -q >&2 ||
           ! chroot "$debian_root" env DEBIAN_FRONTEND=noninteractive \
                 apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
           ! chroot "$debian_root" apt-get clean; then
            echo "could not install ${missing[*]} in $debian_root" >&2
            exit 1
        fi
        return 0
    fi
    rm -rf --one-file-system "$debian_root.partial"
    mkdir -p "$(dirname "$debian_root")"
    echo "debootstrap minbase bookworm into $debian_root" >&2
    if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${debian_root_packages[*]}")" bookworm \
             "$debian_root.partial" "$(debian_mirror)" >&2 ||
       ! mv "$debian_root.partial" "$debian_root"; then
        echo "could not make the Debian root $debian_root" >&2
        exit 1
    fi
}

# A minimal Debian 11 root (glibc 2.31), where the static builds' suites run
# the shipped binaries, and show the glibc build stopped by its loader. Made
# once, like the Debian 12 root; bullseye's packages come from the mirror
# while it carries them, and from Debian's archive after.
bullseye_root=/var/cache/sordvane-test/bullseye-minbase
ensure_bullseye_root() {
    with_roots_lock make_bullseye_root || exit 1
}
make_bullseye_root() {
    [ -x "$bullseye_root/usr/bin/apt-get" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: no Debian 11 root for the static suites" >&2
        return 0
    fi
    rm -rf --one-file-system "$bullseye_root.partial"
    mkdir -p "$(dirname "$bullseye_root")"
    echo "debootstrap minbase bullseye into $bullseye_root" >&2
    local mirror
    for mirror in "$(debian_mirror)" http://archive.debian.org/debian; do
        if debootstrap --variant=minbase bullseye "$bullseye_root.partial" "$mirror" >&2; then
            mv "$bullseye_root.partial" "$bullseye_root"
            return 0
        fi
        rm -rf --one-file-system "$bullseye_root.partial"
    done
    echo "could not make the Debian root $bullseye_root" >&2
    exit 1
}


# ensure_for_steps SET...: what script/test's steps need, by the names of
# the sets they declare (script/steps/CMakeLists.txt, INSTALLS): a step
# gets its own sets and those of the steps it needs, and a run of every
# step all of them. Each package is asked for once, and each set-up made
# once, in the order the set-ups depend on.
ensure_for_steps() {
    local set setup wanted=()
    local -A setups=()
    for set in "$@"; do
        case $set in
        # Every tree: its build, through ccache, and build_preset's python3.
        build) wanted+=("${build_packages[@]}" ccache python3) ;;
        # The unit and contract tests, in every native tree.
        unit) wanted+=(libgtest-dev) ;;
        # The suites of a native tree beyond those: hosts in network
        # namespaces, the manual's examples and the docs' signing lines.
        native) wanted+=(iproute2 nftables util-linux mount dash mandoc "${docs_test_packages[@]}"
                         "${openpgp_packages[@]}") ;;
        fuzz) wanted+=(clang libclang-rt-14-dev) ;;
        windows) wanted+=("${windows_packages[@]}") ;;
        # The other Linux platforms' builds, static ones against musl, each
        # with its probe tests and GoogleTest from its source.
        platforms)
            wanted+=("${musl_packages[@]}" googletest)
            setups[platform_packages]=1
            ;;
        # Every suite of the release tree: packages, Windows under Wine, the
        # other platforms under their emulators, the static builds in a
        # Debian 11 root, the monitoring agents, the scripts.
        release-tree)
            wanted+=("${package_tools[@]}" valgrind wine64 wine "${msi_packages[@]}" openssl osslsigncode unzip
                     "${sbom_test_packages[@]}" "${release_files_packages[@]}" "${scripts_test_packages[@]}"
                     "${difference_packages[@]}" git)
            setups[agents]=1 setups[i386_wine]=1 setups[platform_packages]=1 setups[emulators]=1
            setups[debian_root]=1 setups[bullseye_root]=1
            ;;
        # tests/releases.py: script/package's releases, signed with
        # throwaway keys, and verify-release's rebuild.
        releases)
            wanted+=("${musl_packages[@]}" "${package_tools[@]}" "${windows_packages[@]}" "${msi_packages[@]}"
                     "${openpgp_packages[@]}" git openssl osslsigncode unzip ca-certificates
                     "${release_files_packages[@]}" "${sandbox_packages[@]}")
            setups[platform_packages]=1
            ;;
        reproducible) wanted+=("${difference_packages[@]}" git) ;;
        release) wanted+=("${build_packages[@]}" "${openpgp_packages[@]}" python3-yaml rpm rpmlint msitools
                          osslsigncode git "${sandbox_packages[@]}") ;;
        repository)
            wanted+=("${repository_packages[@]}" "${repository_test_packages[@]}" "${openpgp_packages[@]}" rpm)
            setups[debian_root]=1
            ;;
        hostile-release)
            wanted+=("${openpgp_packages[@]}" "${repository_packages[@]}" "${release_files_packages[@]}" rpm
                     osslsigncode unzip openssl ca-certificates git python3 "${sandbox_packages[@]}")
            ;;
        distro)
            wanted+=(debootstrap git python3 rpm)
            setups[debian_root]=1
            ;;
        *)
            echo "$(basename "$0"): no packages are known for the steps' set $set" >&2
            exit 1
            ;;
        esac
    done
    local -A seen=()
    local package unique=()
    for package in "${wanted[@]}"; do
        [ -n "${seen[$package]:-}" ] || unique+=("$package")
        seen[$package]=1
    done
    [ ${#unique[@]} -eq 0 ] || ensure_packages "${unique[@]}"
    for setup in agents i386_wine platform_packages emulators debian_root bullseye_root; do
        [ -z "${setups[$setup]:-}" ] || "ensure_$setup"
    done
}
