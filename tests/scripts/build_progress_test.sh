#!/bin/bash
# The build progress of scripts/cluster.sh up (scripts/lib/build_progress.sh)
# on a ninja build of its own: the count is ninja's list of the targets'
# steps, a build of 40 steps prints four lines, and a failed one prints its
# whole output.
# Usage: build_progress_test.sh SOURCE_DIR
set -uo pipefail
. "$1/scripts/lib/build_progress.sh"
command -v ninja > /dev/null || { echo "no ninja here"; exit 77; }
dir="$(mktemp -d "${RYX_TEST_TMPDIR:-${TMPDIR:-/tmp}}/progress.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
failures=0
check() {  # check WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s: want <%s>, got <%s>\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# 40 outputs; step 21 fails when BREAK is set in the environment.
{
  printf 'rule make\n  command = if [ -n "$${BREAK:-}" ] && [ $out = o21 ]; then echo boom $out; exit 3; fi; : > $out\n'
  for i in $(seq 1 40); do printf 'build o%d: make\n' "$i"; done
  printf 'build all: phony'
  for i in $(seq 1 40); do printf ' o%d' "$i"; done
  printf '\ndefault all\n'
} > "$dir/build.ninja"
# What CMake's manifest check prints before a build, with its own count.
cmake_check() {
  printf '[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n'
  "$@"
}

check "steps counted" 40 "$(build_step_count "$dir" all)"
check "one target's steps" 1 "$(build_step_count "$dir" o7)"
check "no ninja file, no count" "" "$(build_step_count "$dir/none" all)"

build_quietly "$dir/ok.log" cmake_check ninja -C "$dir" -j 1 all > "$dir/ok.out" 2> "$dir/ok.err"
check "build status" 0 $?
check "progress lines" "   10 of 40 steps
   20 of 40 steps
   30 of 40 steps
   40 of 40 steps" "$(cat "$dir/ok.out")"
check "nothing on standard error" "" "$(cat "$dir/ok.err")"
check "every step in the log" 40 "$(grep -c '^\[[0-9]*/40\]' "$dir/ok.log")"

rm -f "$dir"/o*
BREAK=1 build_quietly "$dir/bad.log" ninja -C "$dir" -j 1 all > "$dir/bad.out" 2> "$dir/bad.err"
check "failed build's status" 1 $?
check "the failure's output" 1 "$(grep -c '^boom o21$' "$dir/bad.err")"
check "the whole log" "$(cat "$dir/bad.log")" "$(sed -n '2,$p' "$dir/bad.err" | sed '$d')"
check "progress up to the failure" "   10 of 40 steps" "$(head -n 1 "$dir/bad.out")"
check "no progress past the failure" 0 "$(grep -c '^   40 of' "$dir/bad.out")"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "build progress verified"
