#!/usr/bin/env bash
# A unit of the package as `cmake --install` lays it out under /usr, checked
# by systemd-analyze verify in that install: any line on its standard error
# fails (it exits 0 on a key that does not parse); so every key parses and
# belongs to its section, the command it starts is the installed program,
# and the page its Documentation= names is installed. systemd need not run.
# And its exposure, as systemd-analyze security rates it with every
# directive read, is 4.0 or below, as Debian's hardened daemons are; the
# findings it leaves open are those the unit must leave open, so that a
# hardening directive lost shows though the score stays below the bound.
# Usage: service_test.sh <build dir> <packaging dir> <unit> <program>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
build=$1 packaging=$2 name=$3 program=$4
unit=usr/lib/systemd/system/$name
exposure_max=4.0
# As systemd 252 names them. The station runs as root on usbfs devices
# (User=, DeviceAllow=, PrivateDevices=, PrivateUsers=, the privileged and
# resource calls libusb and the lock make), reads /proc/locks and other
# processes' descriptors (ProtectProc=, ProcSubset=), hears hotplug over
# netlink and may write its output to a Unix socket, and leaves its files for
# the line to read (UMask=). The shipper talks to PostgreSQL by a Unix or
# an IP socket.
case $name in
zimflash-station.service)
    open_findings="DeviceAllow= PrivateDevices= PrivateNetwork= PrivateUsers= ProcSubset= ProtectProc=
        RestrictAddressFamilies=~AF_NETLINK RestrictAddressFamilies=~AF_UNIX RootDirectory=/RootImage=
        SystemCallFilter=~@privileged SystemCallFilter=~@resources UMask= User=/DynamicUser=" ;;
zimflash-ship.service)
    open_findings="DeviceAllow= IPAddressDeny= PrivateNetwork= RestrictAddressFamilies=~AF_(INET|INET6)
        RestrictAddressFamilies=~AF_UNIX RootDirectory=/RootImage=" ;;
*) open_findings="" ;;
esac

if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze not found (package systemd): $name is not verified"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dest="$scratch/root"

install_for_units "$build" "$dest" "$scratch" || { finish; exit; }
cmp -s "$dest/$unit" "$packaging/$name" || fail "the installed unit is not $name"
[ -x "$dest/usr/bin/$program" ] || fail "$program is not installed"

MANPATH="$dest/usr/share/man" systemd-analyze verify --root="$dest" "$dest/$unit" >"$scratch/out" 2>"$scratch/err"
expect_eq "systemd-analyze verify status" 0 "$?"
expect_eq "systemd-analyze verify standard error" "" "$(cat "$scratch/err")"

# "→ Overall exposure level for zimflash-station.service: 1.8 OK": tenths compared.
systemd-analyze security --offline=true --root="$dest" "$dest/$unit" >"$scratch/score" 2>"$scratch/err"
expect_eq "systemd-analyze security standard error" "" "$(cat "$scratch/err")"
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9]*\.[0-9]\).*/\1/p' "$scratch/score")
if [ -z "$level" ]; then
    fail "systemd-analyze security gave no exposure level:"; sed 's/^/    /' "$scratch/score"
elif [ "${level/./}" -gt "${exposure_max/./}" ]; then
    fail "exposure level $level is above $exposure_max:"; grep '✗' "$scratch/score" | sed 's/^/    /'
fi
expect_eq "findings left open" "$(printf '%s\n' $open_findings | sort | tr '\n' ' ')" \
    "$(grep '✗' "$scratch/score" | awk '{print $2}' | sort | tr '\n' ' ')"
finish
