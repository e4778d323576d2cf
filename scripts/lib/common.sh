# Shared by the scripts: the repository root and installing what is missing.
# shellcheck shell=bash

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Build and test packages on Debian 12; nlohmann-json is header-only, for the
# result record's JSON; libncurses-dev gives terminfo for the station's live view;
# libssl-dev gives libcrypto for the image's SHA-256 and its minisign signature,
# uuid-dev the record's run ids; libpq-dev is zimflash-ship's PostgreSQL client
# library. tool_packages build the tool alone (the README's "Building by hand"
# lists them); the tests sign images with the real minisign and seal them with
# zlib's CRC-32.
tool_packages=(cmake make g++ pkg-config libusb-1.0-0-dev nlohmann-json3-dev libncurses-dev libssl-dev uuid-dev
    libpq-dev)
build_packages=("${tool_packages[@]}" libgtest-dev libgmock-dev minisign zlib1g-dev)
# The umockdev testbed of the demo, scripts/try and the end-to-end tier:
# umockdev holds the preload library, -dev and GLib the headers.
testbed_packages=(umockdev libumockdev-dev libglib2.0-dev)
# The end-to-end tier besides: valgrind checks the binary's memory use on some
# of its runs; python3's json module reads the result records, a parser not
# the tool's own, and drives the README's examples; tmux is the real terminal
# the live view is tested in; python3-yaml reads the Prometheus rules for
# their test.
e2e_packages=("${testbed_packages[@]}" valgrind python3 python3-yaml tmux)
# Prometheus's promtool and node_exporter read the station's --metrics file as
# a fleet does, and zimflash-ship's tests start a PostgreSQL 15 of their own;
# the tests start their own servers on loopback or a Unix socket. These
# packages enable and start servers (ports 9090, 9100 and 5432): installed
# with need_packages_without_services.
fleet_packages=(prometheus prometheus-node-exporter postgresql-15 postgresql-client-15)
# The fuzz targets: clang and its runtime libraries, libFuzzer among them.
fuzz_packages=(clang-14 libclang-rt-14-dev)
# The .deb (dpkg-shlibdeps, and file for CPack) and its checks (groff, man,
# lintian).
packaging_packages=(dpkg-dev file groff-base man-db lintian systemd)
# The checks of src/'s layout and of clang-tidy's findings (tests/house).
house_packages=(clang-format-14 clang-tidy-14)
# Google Benchmark, for the host-side benchmarks of scripts/bench.
bench_packages=(libbenchmark-dev)
# The bench's plots: gnuplot without X draws SVG.
plot_packages=(gnuplot-nox)

# Installs, with one apt-get update, only the packages not installed yet.
need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}; run as root, or install them first" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # A package's service (PostgreSQL's cluster, node_exporter) is not
    # started by its install: the tests start their own.
    local policy=/usr/sbin/policy-rc.d placed=0 status=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && placed=1
    fi
    apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
    [ "$placed" -eq 1 ] && rm -f "$policy"
    return "$status"
}

# As need_packages, with no service of the packages it installs started or
# enabled: a policy-rc.d that refuses each start while they install
# (invoke-rc.d and deb-systemd-invoke ask it; one already there stays), then
# their units disabled. Packages that were installed already are left as the
# host has them.
need_packages_without_services() {
    local policy=/usr/sbin/policy-rc.d status=0 added=() pkg unit before
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || added+=("$pkg")
    done
    [ ${#added[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && { need_packages "$@"; return; }
    local own_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# zimflash scripts: no service starts while test packages install.\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        own_policy=1
    fi
    before=$(enabled_units)
    need_packages "${added[@]}" || status=$?
    [ "$own_policy" -eq 1 ] && rm -f "$policy"
    [ "$status" -ne 0 ] && return "$status"
    # Every unit the install enabled, its dependencies' too (PostgreSQL's
    # cluster unit comes with postgresql-common). systemctl edits the unit
    # links whether or not systemd runs; deb-systemd-helper refuses to act
    # outside dpkg.
    for unit in $(comm -13 <(echo "$before") <(enabled_units)); do
        systemctl disable --quiet "$unit" >/dev/null 2>&1 || true
    done
}

# The units enabled now, one a line, sorted.
enabled_units() {
    systemctl list-unit-files --state=enabled --no-legend 2>/dev/null | awk '{print $1}' | sort
}

# Parallel jobs for builds, tests and fuzz workers: every core, unless
# ZIMFLASH_JOBS says otherwise (on a machine shared with other builds).
jobs() {
    echo "${ZIMFLASH_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
