#!/bin/bash
# Prints, for each case of the last CTest run that failed, how it ended and
# the lines of its output that say why: a script's "FAIL" checks and
# "FAILED" steps, GoogleTest's failures, a sanitizer's report. A long case's
# output may reach a reader only in part where CTest prints it; this digest
# goes at the very end of the run.
# Usage: failure_digest.sh TESTING_TEMPORARY_DIR [CTEST_CONSOLE_LOG]
set -uo pipefail
dir="$1"
console="${2:-/dev/null}"
failed="$dir/LastTestsFailed.log"
log="$dir/LastTest.log"
[ -s "$failed" ] && [ -f "$log" ] || exit 0

echo
echo "== why each failed case failed (whole outputs in $log)"
# LastTestsFailed.log holds "NUMBER:NAME" lines; the console line of a case
# ends with its verdict ("***Failed", "***Timeout", "Subprocess aborted"...).
awk -v limit=40 -v failed="$failed" -v console="$console" '
  FILENAME == failed { sub(/^[0-9]+:/, ""); want[$0] = 1; order[++n] = $0; next }
  FILENAME == console {
    if (match($0, /Test +#[0-9]+: [^ ]+ /)) {
      c = substr($0, RSTART, RLENGTH); sub(/^Test +#[0-9]+: /, "", c); sub(/ $/, "", c)
      v = $0; sub(/^.*Test +#[0-9]+: [^ ]+ \.*/, "", v); gsub(/ +/, " ", v)
      if (c in want) { verdict[c] = v }
    }
    next
  }
  # In LastTest.log a case begins with "N/M Testing: NAME"; its output lies
  # between "Output:" and "<end of output>".
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); inside = 0; next }
  /^Output:$/ { inside = (name in want); message = 0; next }
  /^<end of output>$/ { inside = 0; next }
  !inside { next }
  # GoogleTest'"'"'s message follows its "FILE:LINE: Failure" line up to its
  # next "[" line (a few lines at most).
  /^\[/ { message = 0 }
  /: Failure$/ { message = 12 }
  message > 0 && message-- || /^FAIL/ || (/FAILED/ && !/^\[  FAILED  \]/) || /^\[  FAILED  \] .* \([0-9]+ ms\)$/ ||
    /ERROR: [A-Za-z]+Sanitizer/ || /runtime error:/ || /^SUMMARY: / {
    shown[name]++
    if (shown[name] <= limit) { lines[name] = lines[name] "  " $0 "\n" }
  }
  END {
    for (i = 1; i <= n; i++) {
      c = order[i]
      printf "-- %s%s\n", c, (c in verdict) ? ": " verdict[c] : ""
      if (lines[c] == "") { print "  (no failure line in its output)" }
      else { printf "%s", lines[c] }
      if (shown[c] > limit) { printf "  ... and %d more such lines\n", shown[c] - limit }
    }
  }
' "$failed" "$console" "$log"
