# Shared by the packaging checks: a failure names what differs and the run
# goes on, so that one run shows every difference; finish sets the status.
# shellcheck shell=bash

failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_eq what expected actual: both as text, compared line by line.
expect_eq() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
    fi
}

finish() {
    [ "$failures" -eq 0 ] && echo "ok" && return 0
    echo "$failures failed"
    return 1
}

# install_for_units build dest scratch: `cmake --install` of the build under
# /usr into dest, beside the host's own units, which every service is
# ordered against; 0, or 1 after the failure with the install's output.
install_for_units() {
    if ! DESTDIR="$2" cmake --install "$1" --prefix /usr >"$3/log" 2>&1; then
        fail "install under /usr"; sed 's/^/    /' "$3/log"; return 1
    fi
    cp -an /usr/lib/systemd/system/. "$2/usr/lib/systemd/system/"
}
