#!/usr/bin/env bash
# The man page renders without a warning, names the project's version, and
# documents every message the tool prints: each text said in the sources
# (say_line, say_format, say_progress, or a line named *_text; puts and
# printf in a program that prints for itself), its %-fields
# standing for whatever the page writes in their place.
# Usage: man_page_test.sh <man page> <source dir> <version> [<folder of it left out>]
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
page=$1 src=$2 version=$3 skip=${4:-}

expect_eq "groff -ww -man -z warnings" "" "$(groff -ww -man -z "$page" 2>&1)"
expect_eq "man -l warnings" "" "$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)"
expect_eq ".TH version" "zimflash $version" \
    "$(sed -n 's/^\.TH [^ ]* [0-9] "[^"]*" "\([^"]*\)".*/\1/p' "$page")"

# Rendered as plain text on lines long enough that no message is broken.
text=$(groff -man -Tascii -P-cbou -rLL=300n "$page" 2>/dev/null)

# A literal's text as an extended regular expression: escapes resolved,
# %% a percent sign, any other conversion one or more characters.
to_pattern() {
    sed -e 's/\\[rn]//g' -e 's/\\"/"/g' -e 's/[][\.^$*+?(){}|/]/\\&/g' \
        -e 's/%%/\x01/g' -e 's/%[-0-9.]*[a-zA-Z]/.+/g' -e 's/\x01/%/g' <<<"$1"
}

# Only whole literals, called or named with nothing pasted after them; the
# usage (usage.cpp) is the page's synopsis, not a message.
messages=$(grep -rhoE --exclude=usage.cpp ${skip:+--exclude-dir="$skip"} '\b(say_line|say_format|say_progress|puts|printf)\("([^"\\]|\\.)*"[,)]|_text = "([^"\\]|\\.)*";' "$src" |
    sed -E 's/^(say_line|say_format|say_progress|puts|printf)\("//; s/^_text = "//; s/"[,)]$//; s/";$//' | sort -u)
count=0
while IFS= read -r message; do
    pattern=$(to_pattern "$message")
    [ -z "$pattern" ] && continue
    count=$((count + 1))
    grep -qE -- "$pattern" <<<"$text" || fail "message not in the man page: \"$message\""
done <<<"$messages"
[ "$count" -ge 10 ] || fail "only $count messages found in $src"
finish
