#!/usr/bin/env bash
# `cpack -G DEB` from this build: the package holds exactly the installed
# files under /usr, the ones Debian asks of every package and the station's
# options file as a conffile, owned by root, the latter as the packaging
# folder has them; and it depends on the package of every shared library the
# binary loads, as dpkg-shlibdeps finds them.
# Usage: deb_test.sh <build dir> <version> <packaging dir>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
build=$1 version=$2 packaging=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/log" 2>&1; then
    fail "cpack -G DEB"; sed 's/^/    /' "$scratch/log"; finish; exit
fi
arch=$(dpkg --print-architecture)
deb="$scratch/zimflash_${version}_${arch}.deb"
[ -f "$deb" ] || { fail "no $(basename "$deb") in: $(ls "$scratch")"; finish; exit; }

expect_eq "dpkg-deb -c" "\
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/zimflash-ship
-rw-r--r-- root/root ./etc/default/zimflash-station
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zimflash
-rwxr-xr-x root/root ./usr/bin/zimflash-ship
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/zimflash-ship.service
-rw-r--r-- root/root ./usr/lib/systemd/system/zimflash-station.service
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/zimflash.conf
drwxr-xr-x root/root ./usr/lib/udev/
drwxr-xr-x root/root ./usr/lib/udev/rules.d/
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-zimflash.rules
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zimflash/
-rw-r--r-- root/root ./usr/share/doc/zimflash/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zimflash/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/zimflash
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zimflash-ship.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/zimflash.1.gz
drwxr-xr-x root/root ./usr/share/zimflash/
drwxr-xr-x root/root ./usr/share/zimflash/prometheus/
-rw-r--r-- root/root ./usr/share/zimflash/prometheus/zimflash.rules.yml
drwxr-xr-x root/root ./usr/share/zimflash/sql/
-rw-r--r-- root/root ./usr/share/zimflash/sql/zimflash_views.sql" \
    "$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)"

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" zimflash "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
expect_eq "Architecture" "$arch" "$(field Architecture)"
expect_eq "Section" electronics "$(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'name <address>': '$(field Maintainer)'"
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description wants a summary and a long text: '$description'"
awk 'length > 80 { exit 1 }' <<<"$description" || fail "Description has lines over 80 characters"

# Depends, as "name" or "name (>= version)" entries; libusb's comes with the
# version its symbols file gives for the calls the binary makes.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//')
awk '!/^[a-z0-9.+-]+( \(>= [^)]+\))?$/ { exit 1 }' <<<"$depends" || fail "Depends is not a list of packages: $(field Depends)"
names=$(sed 's/ .*//' <<<"$depends" | sort)
grep -qE '^libusb-1\.0-0 \(>= [^)]+\)$' <<<"$depends" || fail "Depends lacks libusb-1.0-0 (>= version): $(field Depends)"
# The one version the build asks pkg-config for and the README names.
libusb_min=$(sed -n 's/^set(ZIMFLASH_LIBUSB_MIN \([0-9.]*\))$/\1/p' "$packaging/../CMakeLists.txt")
grep -qxF "libusb-1.0-0 (>= 2:$libusb_min)" <<<"$depends" ||
    fail "Depends does not name libusb $libusb_min, the build's: $(field Depends)"
grep -q -- '-dev$' <<<"$names" && fail "Depends names a -dev package: $(field Depends)"

dpkg-deb -x "$deb" "$scratch/root"

# packaged file | its source in the packaging folder | how it is stored.
# gzip -9n: maximum compression, no file name and no time stamp in the header,
# so that the same sources give the same package.
gzip_9n_header="1f 8b 08 00 00 00 00 00 02"
packaged=(
    "usr/share/man/man1/zimflash.1.gz|zimflash.1|gzip"
    "usr/share/doc/zimflash/changelog.gz|changelog|gzip"
    "usr/share/doc/zimflash/copyright|copyright|plain"
    "usr/share/lintian/overrides/zimflash|lintian-overrides|plain"
    "usr/lib/tmpfiles.d/zimflash.conf|zimflash-tmpfiles.conf|plain"
    "usr/lib/systemd/system/zimflash-station.service|zimflash-station.service|plain"
    "etc/default/zimflash-station|zimflash-station.default|plain"
    "usr/share/man/man1/zimflash-ship.1.gz|zimflash-ship.1|gzip"
    "usr/lib/systemd/system/zimflash-ship.service|zimflash-ship.service|plain"
    "etc/default/zimflash-ship|zimflash-ship.default|plain"
    "usr/share/zimflash/sql/zimflash_views.sql|sql/zimflash_views.sql|plain"
    "usr/share/zimflash/prometheus/zimflash.rules.yml|prometheus/zimflash.rules.yml|plain"
)
for row in "${packaged[@]}"; do
    IFS='|' read -r file source stored <<<"$row"
    file="$scratch/root/$file"
    [ -f "$file" ] || continue
    if [ "$stored" = gzip ]; then
        expect_eq "gzip header of ${file#"$scratch/root/"}" "$gzip_9n_header" \
            "$(od -An -tx1 -N9 "$file" | sed 's/^ //')"
        cmp -s <(gzip -dc "$file") "$packaging/$source" || fail "${file#"$scratch/root/"} is not $source compressed"
    else
        cmp -s "$file" "$packaging/$source" || fail "${file#"$scratch/root/"} is not $source"
    fi
done
# Its latest entry names the package being built.
expect_eq "changelog's latest entry" "zimflash $version" \
    "$(dpkg-parsechangelog -l "$packaging/changelog" -S Source) $(dpkg-parsechangelog -l "$packaging/changelog" -S Version)"

# The maintainer scripts as the packaging folder has them, executable as
# dpkg wants them: the postinst makes the lock directory at once and
# restarts a running station on upgrade, the prerm stops it on removal, the
# postrm forgets it, as dh_installsystemd's scripts do.
dpkg-deb -e "$deb" "$scratch/control"
# script | a call it must make for the station's unit
scripts=(
    "postinst|deb-systemd-invoke try-restart zimflash-station.service"
    "prerm|deb-systemd-invoke stop zimflash-station.service"
    "postrm|deb-systemd-helper purge zimflash-station.service"
)
for row in "${scripts[@]}"; do
    IFS='|' read -r script call <<<"$row"
    cmp -s "$scratch/control/$script" "$packaging/$script" || fail "the package's $script is not packaging/$script"
    expect_eq "$script mode" 755 "$(stat -c '%a' "$scratch/control/$script" 2>&1)"
    sh -n "$packaging/$script" || fail "$script is not valid sh"
    grep -qF -- "$call" "$packaging/$script" || fail "$script does not call $call"
done
# An upgrade keeps the site's options; the unit ships disabled (no link under
# /etc/systemd). Sourced as systemd reads it, the options file sets nothing.
expect_eq "conffiles" "/etc/default/zimflash-station
/etc/default/zimflash-ship" "$(cat "$scratch/control/conffiles" 2>&1)"
for options in zimflash-station zimflash-ship; do
    expect_eq "variables $options sets" "" \
        "$(env -i sh -c 'set -a; . "$1"; env' sh "$scratch/root/etc/default/$options" |
            grep -vE '^(PWD|SHLVL|_)=')"
done
grep -qE '^libpq5( |$)' <<<"$depends" || fail "Depends lacks libpq5, zimflash-ship's: $(field Depends)"

# Every library the packaged binary needs comes from a package it depends on.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
for soname in $(objdump -p "$scratch/root/usr/bin/zimflash" "$scratch/root/usr/bin/zimflash-ship" |
        awk '$1 == "NEEDED" { print $2 }' | sort -u); do
    owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n1 | sed 's/[:,].*//')
    [ -n "$owner" ] || { fail "no installed package holds $soname"; continue; }
    grep -qx -- "$owner" <<<"$names" || fail "$soname comes from $owner, not in Depends: $(field Depends)"
done
finish
