#!/usr/bin/env bash
# The station's unit as `cmake --install` lays it out under /usr, checked by
# systemd-analyze verify in that install: any word on its standard error
# fails (it exits 0 on a key that does not parse); so every key parses and
# belongs to its section, the command it starts is the installed tool, and
# the page its Documentation= names is installed. systemd need not run.
# And its exposure, as systemd-analyze security rates it, is 4.0 or below,
# as Debian's hardened daemons are.
# Usage: service_test.sh <build dir> <packaging dir>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
build=$1 packaging=$2
unit=usr/lib/systemd/system/zimflash-station.service

if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze not found (package systemd): the station's unit is not verified"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dest="$scratch/root"

install_for_units "$build" "$dest" "$scratch" || { finish; exit; }
cmp -s "$dest/$unit" "$packaging/zimflash-station.service" || fail "the installed unit is not zimflash-station.service"

MANPATH="$dest/usr/share/man" systemd-analyze verify --root="$dest" "$dest/$unit" >"$scratch/out" 2>"$scratch/err"
status=$?
expect_eq "systemd-analyze verify status" 0 "$status"
expect_eq "systemd-analyze verify standard error" "" "$(cat "$scratch/err")"

# "→ Overall exposure level for zimflash-station.service: 1.8 OK": tenths compared.
exposure_max=4.0
rating=$(systemd-analyze security --offline=true "$dest/$unit" 2>&1)
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9]*\.[0-9]\).*/\1/p' <<<"$rating")
if [ -z "$level" ]; then
    fail "systemd-analyze security gave no exposure level:"; sed 's/^/    /' <<<"$rating"
elif [ "${level/./}" -gt "${exposure_max/./}" ]; then
    fail "exposure level $level is above $exposure_max:"; grep '✗' <<<"$rating" | sed 's/^/    /'
fi
finish
