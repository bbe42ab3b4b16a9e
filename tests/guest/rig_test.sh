#!/bin/bash
# The rig's own behaviour, on real guest boots: per-case results and exit
# statuses, set -e and pipefail in cases, cleanup between cases, shipped
# files and programs (a dynamic one runs with its libraries), drives
# written in place, and a timeout reported as a failure with
# the guest console.
#   tests/guest/rig_test.sh BUILD_DIR QUINTARO
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
quintaro=$2
cases="$root/tests/guest/selftest"
work=$(mktemp -d /tmp/kit-rig-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "rig_test: $*"; failures=$((failures + 1)); }
expect_line() { grep -qxF -- "$2" <<<"$1" || fail "missing line: $2"; }
expect_text() { grep -qF -- "$2" <<<"$1" || fail "missing text: $2"; }
refuse_text() { ! grep -qF -- "$2" <<<"$1" || fail "unexpected text: $2"; }
refuse_line() { ! grep -qxF -- "$2" <<<"$1" || fail "unexpected line: $2"; }

echo "token from the host" >"$work/token.txt"
truncate -s 1M "$work/drive.img"

out=$("$root/scripts/guest-run" "$build" --quintaro "$quintaro" --timeout 240 \
      --drive "$work/drive.img" --file "$work/token.txt" --program "$build/installer/quintaro-status" \
      "$cases/pass.sh" "$cases/fail_midway.sh" "$cases/fail_pipe.sh" \
      "$cases/partial_line.sh" "$cases/leave_mess.sh" "$cases/after_mess.sh" 2>&1)
status=$?
echo "$out"
[ "$status" = 1 ] || fail "guest-run exit status $status for failing cases, expected 1"
expect_line "$out" "PASS pass.sh"
expect_line "$out" "FAIL fail_midway.sh (exit status 1)"
expect_line "$out" "    before"
refuse_line "$out" "    after"
refuse_line "$out" "    after-pipe"
expect_line "$out" "FAIL fail_pipe.sh (exit status 1)"
expect_line "$out" "FAIL partial_line.sh (exit status 3)"
expect_line "$out" "    partial"
expect_line "$out" "PASS leave_mess.sh"
expect_line "$out" "PASS after_mess.sh"
refuse_text "$out" "pass output"
refuse_text "$out" "guest console"
mark=$(dd if="$work/drive.img" bs=512 skip=3 count=1 status=none | head -c 10)
[ "$mark" = GUEST-MARK ] || fail "the guest's write is not in the drive image (got '$mark')"

out=$("$root/scripts/guest-run" "$build" --quintaro "$quintaro" --timeout 25 \
      "$cases/hang.sh" 2>&1)
status=$?
echo "$out"
[ "$status" = 3 ] || fail "guest-run exit status $status for a timeout, expected 3"
expect_line "$out" "guest-run: timed out after 25 s"
expect_text "$out" "FAIL hang.sh"
expect_text "$out" "---- guest console ----"

if [ "$failures" -ne 0 ]; then
    echo "rig_test: $failures failure(s)"
    exit 1
fi
echo "rig_test: all checks passed"
