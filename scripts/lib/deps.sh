# Installs the Debian packages the project needs, once: quiet when all are present.
# Usage: korv_need PACKAGE...   (korv_need_with_recommends for packages that need them)

korv_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    echo "${missing[@]:-}"
}

korv_apt_updated=""
korv_apt_install() {
    local recommends=$1
    shift
    local missing
    missing=$(korv_missing "$@")
    [ -n "$missing" ] || return 0
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    echo "Installing: $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "$korv_apt_updated" ]; then
        $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
        korv_apt_updated=1
    fi
    # shellcheck disable=SC2086
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq $recommends $missing >/dev/null
}

korv_need() { korv_apt_install --no-install-recommends "$@"; }
korv_need_with_recommends() { korv_apt_install "" "$@"; }

# What building and testing the Linux build takes.
korv_need_linux() {
    korv_need_interop
    korv_need cmake make g++ libgtest-dev libcurl4-openssl-dev zlib1g-dev libncurses-dev \
        libmspack-dev libssl-dev openssl python3 python3-pyftpdlib tmux unzip gcab ccache
    # The Debian package (cpack's dpkg-shlibdeps), the manual pages' and the Markdown check.
    korv_need dpkg-dev groff-base python3-markdown-it
    # The field rows' network namespaces, their slow link and the PC's firewall.
    korv_need iproute2 nftables
}

# A real FTP server for the interop tests and the benchmark. Debian's vsftpd starts a
# daemon on port 21 when installed, where services may start: the tests run their own,
# so the install is told not to start it.
korv_need_interop() {
    [ -n "$(korv_missing vsftpd)" ] || return 0
    local sudo="" policy=/usr/sbin/policy-rc.d made="" status=0
    [ "$(id -u)" = 0 ] || sudo="sudo"
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod 755 "$policy"
        made=1
    fi
    korv_need vsftpd || status=$?
    [ -z "$made" ] || $sudo rm -f "$policy"
    return $status
}

# The Windows cross-build.
# The Windows cross-builds, 64-bit and 32-bit (libz-mingw-w64-dev holds zlib for both).
korv_need_windows_build() {
    korv_need g++-mingw-w64-x86-64 gcc-mingw-w64-i686 g++-mingw-w64-i686 libz-mingw-w64-dev
}

# Signing, checking and zipping what ships (the release folder, the Debian package).
korv_need_release() {
    korv_need osslsigncode openssl zip lintian
}

# Running the Windows build under Wine on a private X display (wine needs its recommends:
# they bring the fonts its dialogs are drawn with).
korv_need_wine() {
    korv_need_with_recommends wine wine64
    korv_need xvfb xauth xdotool fonts-nanum imagemagick locales
    # The signed cases' cabinet packages (gcab, a mingw-built carrier with its resource)
    # and the test programs under Wine: a case that cannot make them fails.
    korv_need gcab gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
}

# The technician's guide opened as a browser shows it (its test loads it in headless
# Chromium, at a desktop's width and a phone's).
korv_need_docs() {
    korv_need chromium
}

# The fuzzers (clang's libFuzzer).
korv_need_fuzz() {
    korv_need clang libclang-rt-14-dev
}
