# Sourced by the scripts in this folder: installs Debian packages that are
# missing, as root; otherwise names them and stops.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]}" >&2
    apt-get update -q >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2 ||
        { echo "could not install ${missing[*]}" >&2; exit 1; }
}

build_packages=(cmake make g++ libc6-dev)
# cpack's DEB generator reads the binary's dependencies with dpkg-shlibdeps,
# which needs file; lintian judges the result.
package_tools=(dpkg-dev file lintian)
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
                  binutils-mingw-w64-x86-64)

binfmt=/proc/sys/fs/binfmt_misc
# The i386 ELF header, as the kernel matches it (qemu's own pattern).
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Bookworm's qemu 7.2 ignores MAP_FIXED_NOREPLACE, so 32-bit Wine cannot place
# its shared user data at the address Windows fixes and stops at once; the
# backported qemu can.
ensure_backported_qemu() {
    local version mirror
    version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
    if [ -n "$version" ] && dpkg --compare-versions "$version" ge 1:8; then
        return 0
    fi
    if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d; then
        mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print $2; exit }' \
                     /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null)
        printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' \
            "${mirror:-http://deb.debian.org/debian}" \
            >/etc/apt/sources.list.d/bookworm-backports.sources
    fi
    echo "installing qemu-user-static from bookworm-backports" >&2
    apt-get update -q >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q -t bookworm-backports qemu-user-static >&2 ||
        { echo "could not install qemu-user-static from bookworm-backports" >&2; exit 1; }
}

# The shipped exe is 32-bit: running it takes 32-bit Wine, which this kernel
# can only run through qemu-i386. Registers the emulator with binfmt_misc
# (mounting it first when needed) and installs wine32. Without root, or where
# binfmt_misc cannot be used, it says so and leaves the 32-bit suite to
# report itself skipped.
ensure_i386_wine() {
    if [ "$(id -u)" -ne 0 ]; then
        [ -e "$binfmt/qemu-i386" ] || echo "not root: 32-bit Wine is not set up" >&2
        return 0
    fi
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386 && apt-get update -q >&2 ||
            { echo "could not add the i386 architecture" >&2; exit 1; }
    fi
    ensure_backported_qemu
    if [ ! -e "$binfmt/register" ] && ! mount -t binfmt_misc binfmt_misc "$binfmt"; then
        echo "binfmt_misc cannot be mounted: 32-bit Wine will not run" >&2
        return 0
    fi
    # F: the kernel opens the emulator now, so it also serves chroots and
    # mount namespaces that lack it. Registered before wine32 is installed,
    # whose packages run 32-bit helpers as they are set up.
    if [ ! -e "$binfmt/qemu-i386" ] &&
        ! printf ':qemu-i386:M::%s:%s:/usr/bin/qemu-i386-static:F\n' "$i386_magic" "$i386_mask" \
            >"$binfmt/register"; then
        echo "qemu-i386 cannot be registered with binfmt_misc: 32-bit Wine will not run" >&2
        return 0
    fi
    ensure_packages wine32:i386
}
