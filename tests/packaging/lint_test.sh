#!/usr/bin/env bash
# The package as it ships, built by scripts/package: lintian finds nothing to
# say at error, warning or info level (hardening hints are info), so every
# hint is fixed or overridden with its reason, and every override still
# matches; the binary has each hardening feature of a Debian build, read off
# the ELF file, fortified calls and stack protector included, which lintian
# guesses at or does not check.
# Usage: lint_test.sh <source dir>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Two jobs: ctest runs other tests beside this build.
if ! deb=$(ZIMFLASH_JOBS=2 "$src/scripts/package" "$scratch/build" 2>"$scratch/log"); then
    fail "scripts/package"; tail -n 40 "$scratch/log" | sed 's/^/    /'; finish; exit
fi

hints=$(lintian --display-info "$deb" 2>/dev/null); status=$?
expect_eq "lintian exit status" 0 "$status"
expect_eq "lintian errors, warnings and infos" "" "$(grep -E '^[EWI]: ' <<<"$hints")"

dpkg-deb -x "$deb" "$scratch/root"
tool="$scratch/root/usr/bin/zimflash"

# feature | readelf option | what its output shows when the feature is on
features=(
    "PIE|-h|Type: +DYN \(Position-Independent Executable"
    "RELRO|-l|^ +GNU_RELRO "
    "bind-now (full RELRO)|-d|\(FLAGS\) +BIND_NOW"
    "stack protector|--dyn-syms|__stack_chk_fail@"
    "fortified libc calls|--dyn-syms| __[a-z0-9_]+_chk@"
)
for row in "${features[@]}"; do
    IFS='|' read -r feature option shows <<<"$row"
    # Read whole first: under pipefail, grep -q leaving at its first match
    # can kill readelf by SIGPIPE and fail a check that matched.
    grep -qE -- "$shows" <<<"$(readelf -W "$option" "$tool")" || fail "$feature: readelf $option shows no /$shows/"
done
grep -qF ' .comment ' <<<"$(readelf -W -S "$tool")" && fail "the compiler's .comment section is still in the binary"
finish
