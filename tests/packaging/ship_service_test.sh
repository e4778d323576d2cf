#!/usr/bin/env bash
# The shipper's unit as `cmake --install` lays it out under /usr: systemd-
# analyze verify finds nothing to say on standard error (it exits 0 on a key
# that does not parse), and its security score is that of a hardened daemon,
# 4.0 or lower, with every directive read. systemd need not run.
# Usage: ship_service_test.sh <build dir> <packaging dir>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
build=$1 packaging=$2
unit=usr/lib/systemd/system/zimflash-ship.service
exposure_max=4.0

if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze not found (package systemd): the shipper's unit is not verified"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dest="$scratch/root"

install_for_units "$build" "$dest" "$scratch" || { finish; exit; }
cmp -s "$dest/$unit" "$packaging/zimflash-ship.service" || fail "the installed unit is not zimflash-ship.service"
[ -x "$dest/usr/bin/zimflash-ship" ] || fail "zimflash-ship is not installed"

MANPATH="$dest/usr/share/man" systemd-analyze verify --root="$dest" "$dest/$unit" >"$scratch/out" 2>"$scratch/err"
expect_eq "systemd-analyze verify status" 0 "$?"
expect_eq "systemd-analyze verify standard error" "" "$(cat "$scratch/err")"

systemd-analyze security --offline=true --root="$dest" "$dest/$unit" >"$scratch/score" 2>"$scratch/err"
expect_eq "systemd-analyze security standard error" "" "$(cat "$scratch/err")"
score=$(sed -n 's/.*Overall exposure level for zimflash-ship.service: \([0-9.]*\).*/\1/p' "$scratch/score")
if [ -z "$score" ] || ! awk -v s="$score" -v m="$exposure_max" 'BEGIN { exit !(s <= m) }'; then
    fail "exposure ${score:-unknown} above $exposure_max"; sed 's/^/    /' "$scratch/score"
fi
finish
