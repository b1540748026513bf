#!/bin/bash
# Runs CTest on a small project of its own, with cases that pass, fail in a
# script's check, fail in GoogleTest's words, end in a sanitizer's report and
# run out of time, and checks what scripts/lib/failure_digest.sh makes of the
# run: each failed case once, with its verdict and its failing lines only.
# Usage: failure_digest_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/digest.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
. "$src/tests/scripts/lib/check.sh"

mkdir -p "$tmp/project"
cat > "$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(digest NONE)
enable_testing()
add_test(NAME Quiet.Passes COMMAND bash -c "echo 'FAIL: a passing case names this'")
add_test(NAME Script.Check COMMAND bash -c "seq 1 500; echo 'FAIL: up exit status: expected 0, got 1'; seq 1 500; exit 1")
add_test(NAME Gtest.Equality COMMAND bash -c "printf '%s\\n' '[ RUN      ] A.B' 'a_test.cc:12: Failure' 'Expected equality of these values:' '  ret' '    Which is: -17' '  0' '[  FAILED  ] A.B (3 ms)' '[  FAILED  ] 1 test, listed below:' '[  FAILED  ] A.B'; exit 1")
add_test(NAME Sanitizer.Report COMMAND bash -c "echo '==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1'; echo 'SUMMARY: AddressSanitizer: heap-use-after-free x.cc:3'; exit 1")
add_test(NAME Many.Checks COMMAND bash -c "for i in $(seq -s ' ' 1 45); do echo FAIL: check $i; done; exit 1")
add_test(NAME Slow.Sleeper COMMAND bash -c "echo started; sleep 30")
set_tests_properties(Slow.Sleeper PROPERTIES TIMEOUT 1)
CMAKE
cmake -S "$tmp/project" -B "$tmp/build" > "$tmp/configure.log" 2>&1
check "the project configures" 0 $?
(cd "$tmp/build" && ctest -j 6 > "$tmp/console.log" 2>&1)
check "CTest reports the failures" 8 $?
out="$(bash "$src/scripts/lib/failure_digest.sh" "$tmp/build/Testing/Temporary" "$tmp/console.log")"
check "the digest's status" 0 $?
echo "$out"

# Each failed case is named once, with its verdict.
for want in "-- Script.Check: \*\*\*Failed" "-- Gtest.Equality: \*\*\*Failed" "-- Sanitizer.Report: \*\*\*Failed" \
  "-- Many.Checks: \*\*\*Failed" "-- Slow.Sleeper: \*\*\*Timeout"; do
  check "one line '$want'" 1 "$(grep -c "^$want [0-9.]* sec$" <<< "$out")"
done
check "the passing case is not named" 0 "$(grep -c "Quiet.Passes\|a passing case" <<< "$out")"
# The lines that say why, and none of the noise around them.
for want in "  FAIL: up exit status: expected 0, got 1" "  a_test.cc:12: Failure" "  Expected equality of these values:" \
  "      Which is: -17" "  [  FAILED  ] A.B (3 ms)" "  ==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1" \
  "  SUMMARY: AddressSanitizer: heap-use-after-free x.cc:3" "  FAIL: check 40" "  ... and 5 more such lines" \
  "  (no failure line in its output)"; do
  check "the line '$want'" 1 "$(grep -cxF -- "$want" <<< "$out")"
done
check "no line past the limit" 0 "$(grep -c "FAIL: check 41" <<< "$out")"
check "no line of the noise" 0 "$(grep -cx "  [0-9]*" <<< "$out")"

# A run with nothing failed prints nothing.
: > "$tmp/build/Testing/Temporary/LastTestsFailed.log"
check "nothing after a green run" "" "$(bash "$src/scripts/lib/failure_digest.sh" "$tmp/build/Testing/Temporary")"

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
