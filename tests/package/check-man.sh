#!/bin/bash
# A manual page renders without a warning (groff -ww and man --warnings)
# and names every option of the program's usage text.
#   check-man.sh PAGE PROGRAM [ARGS...]   (PROGRAM ARGS prints the usage text)
set -uo pipefail
page=$1
shift
fail() { echo "check-man: $page: $*" >&2; exit 1; }
for tool in groff man; do
    command -v "$tool" >/dev/null || fail "missing tool: $tool (run scripts/install-packages)"
done
[ -f "$page" ] || fail "no such page"
export LC_ALL=C.UTF-8

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff -man -ww warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || fail "man --warnings warns: $warnings"

text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
usage=$("$@" 2>&1) || fail "$* failed: $usage"
options=$(grep -oE -- '(^|[[:space:]])--?[[:alnum:]][[:alnum:]-]*' <<<"$usage" | tr -d '[:blank:]' | sort -u)
[ -n "$options" ] || fail "no options in the usage text of $*"
missing=
for option in $options; do
    grep -qwF -- "$option" <<<"$text" || missing+=" $option"
done
[ -z "$missing" ] || fail "options of the usage text missing from the page:$missing"
echo "$page: no warnings, all $(wc -w <<<"$options") options of the usage text named"
