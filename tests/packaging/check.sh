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
