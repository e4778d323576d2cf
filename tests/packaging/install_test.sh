#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR lays out the tool, its man page,
# the udev rule, the tmpfiles entry and the station's unit, and nothing else, under whatever
# prefix is given; the installed tool answers --version and --help; and
# systemd-tmpfiles, applied to the install, makes the lock directory as the
# tool wants it.
# Usage: install_test.sh <build dir> <version>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# layout <prefix> <expected "mode path" lines, path relative to DESTDIR>
layout() {
    local prefix=$1 expected=$2 dest="$scratch/dest${1//\//_}"
    if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1; then
        fail "install under $prefix"; sed 's/^/    /' "$scratch/log"; return
    fi
    expect_eq "files installed under $prefix" "$expected" \
        "$(cd "$dest" && find . ! -type d -printf '%m %P\n' | sort -k2)"
}

layout /usr "\
755 usr/bin/zimflash
755 usr/bin/zimflash-ship
644 usr/lib/systemd/system/zimflash-ship.service
644 usr/lib/systemd/system/zimflash-station.service
644 usr/lib/tmpfiles.d/zimflash.conf
644 usr/lib/udev/rules.d/60-zimflash.rules
644 usr/share/man/man1/zimflash-ship.1
644 usr/share/man/man1/zimflash.1
644 usr/share/zimflash/prometheus/zimflash.rules.yml
644 usr/share/zimflash/sql/zimflash_views.sql"
layout /opt/zimflash "\
755 opt/zimflash/bin/zimflash
755 opt/zimflash/bin/zimflash-ship
644 opt/zimflash/lib/systemd/system/zimflash-ship.service
644 opt/zimflash/lib/systemd/system/zimflash-station.service
644 opt/zimflash/lib/tmpfiles.d/zimflash.conf
644 opt/zimflash/lib/udev/rules.d/60-zimflash.rules
644 opt/zimflash/share/man/man1/zimflash-ship.1
644 opt/zimflash/share/man/man1/zimflash.1
644 opt/zimflash/share/zimflash/prometheus/zimflash.rules.yml
644 opt/zimflash/share/zimflash/sql/zimflash_views.sql"

tool="$scratch/dest_usr/usr/bin/zimflash"
out=$("$tool" --version); status=$?
expect_eq "--version output" "zimflash $version" "$out"
expect_eq "--version status" 0 "$status"
out=$("$tool" --help); status=$?
expect_eq "--help first line" "Usage: zimflash <image.bin>" "$(head -n1 <<<"$out")"
expect_eq "--help status" 0 "$status"

# As at boot: root's and plugdev's, set-group-ID, nothing for others. The
# owner and group need root; the group, a system that has it.
if command -v systemd-tmpfiles >/dev/null && [ "$(id -u)" -eq 0 ] && getent group plugdev >/dev/null; then
    dest="$scratch/dest_usr"
    # It reads the names from the root it is given, as from a system's own.
    mkdir -p "$dest/etc" && cp /etc/passwd /etc/group "$dest/etc/"
    systemd-tmpfiles --root="$dest" --create zimflash.conf >"$scratch/log" 2>&1 ||
        { fail "systemd-tmpfiles --create zimflash.conf"; sed 's/^/    /' "$scratch/log"; }
    expect_eq "lock directory made by systemd-tmpfiles" "directory 2770 root plugdev" \
        "$(stat -c '%F %a %U %G' "$dest/run/zimflash" 2>&1)"
else
    echo "skipped: the lock directory as systemd-tmpfiles makes it (needs systemd-tmpfiles, root and plugdev)"
fi
finish
