#!/usr/bin/env bash
# The udev rule, read as udev reads it: every line a comma-separated list of
# KEY op "value"; each of the device's three identities matched on the sysfs
# spelling of its ids (lower-case hex), and opened to the user at the seat and
# to the plugdev group.
# Usage: udev_rule_test.sh <rules file>
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
rules=$1

# uaccess is acted on by 73-seat-late.rules: a rule numbered later is too late.
number=$(basename "$rules" | grep -oE '^[0-9]+')
[ -n "$number" ] && [ "$number" -lt 73 ] || fail "$(basename "$rules") must sort before 73-seat-late.rules"

# What every line must carry, besides its product id: matches with ==, the
# tag appended (= would drop the tags other rules set), mode and group set.
required=(
    'SUBSYSTEM=="usb"'
    'ENV{DEVTYPE}=="usb_device"'
    'ATTR{idVendor}=="05a9"'
    'TAG+="uaccess"'
    'MODE="0660"'
    'GROUP="plugdev"'
)
token_re='^([A-Z]+(\{[A-Za-z_]+\})?)(==|!=|\+=|-=|:=|=)"([^"]*)"$'
products=()
lineno=0
while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    declare -A seen=()
    IFS=',' read -ra tokens <<<"$line"
    for token in "${tokens[@]}"; do
        token=${token# }
        if ! [[ $token =~ $token_re ]]; then
            fail "line $lineno: not KEY op \"value\": '$token'"
            continue
        fi
        seen["${BASH_REMATCH[1]}"]=$token
    done
    for want in "${required[@]}"; do
        key=${want%%[=+]*}
        [ "${seen[$key]:-}" = "$want" ] || fail "line $lineno: wants $want, has '${seen[$key]:-nothing}'"
        unset "seen[$key]"
    done
    if [[ ${seen['ATTR{idProduct}']:-} =~ ^ATTR\{idProduct\}==\"([0-9a-f]{4})\"$ ]]; then
        products+=("${BASH_REMATCH[1]}")
    else
        fail "line $lineno: wants ATTR{idProduct}==\"<lower-case hex>\", has '${seen['ATTR{idProduct}']:-nothing}'"
    fi
    unset "seen[ATTR{idProduct}]"
    for key in "${!seen[@]}"; do
        fail "line $lineno: unexpected ${seen[$key]}"
    done
    unset seen
done <"$rules"

expect_eq "product ids matched" "$(printf '%s\n' 0580 f580 f581)" "$(printf '%s\n' "${products[@]}" | sort)"

# udevadm verify (systemd 254 and later) checks the syntax as udev itself does.
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" >/dev/null || fail "udevadm verify $rules"
fi
finish
