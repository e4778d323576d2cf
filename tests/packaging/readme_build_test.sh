#!/usr/bin/env bash
# The README's "Building by hand" installs the packages the scripts install
# to build the tool (tool_packages in scripts/lib/common.sh), and names the
# libusb version the build asks pkg-config for.
# Usage: readme_build_test.sh <source dir>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
src=$1
. "$src/scripts/lib/common.sh"
section=$(sed -n '/^## Building by hand$/,/^## /p' "$src/README.md")
[ -n "$section" ] || fail "README.md has no section Building by hand"
installed=$(sed -n 's/^sudo apt-get install //p' <<<"$section" | tr ' ' '\n' | sort)
expect_eq "Building by hand installs tool_packages" "$(printf '%s\n' "${tool_packages[@]}" | sort)" "$installed"
libusb_min=$(sed -n 's/^set(ZIMFLASH_LIBUSB_MIN \([0-9.]*\))$/\1/p' "$src/CMakeLists.txt")
[ -n "$libusb_min" ] || fail "CMakeLists.txt sets no ZIMFLASH_LIBUSB_MIN"
grep -qF "libusb-1.0 ($libusb_min or later)" <<<"$section" ||
    fail "Building by hand does not name libusb $libusb_min or later"
finish
