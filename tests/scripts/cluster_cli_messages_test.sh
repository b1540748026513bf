#!/bin/bash
# What scripts/cluster.sh says when it is asked wrongly: the first line names
# what was wrong (a command, an option, RYX_DEMO_MIB) before the help; demo
# on a stopped cluster says so in one line. Starts nothing of a cluster.
# Usage: cluster_cli_messages_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
script="$src/scripts/cluster.sh"
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/climsg.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
. "$src/tests/scripts/lib/check.sh"

# ARGS|RYX_DEMO_MIB|the first line of standard error (exit 2, the help after it).
rows=(
  "start||cluster.sh: unknown command 'start'"
  "--verbose up||cluster.sh: unknown option '--verbose'"
  "||cluster.sh: no command given"
  "up down||cluster.sh: one command at a time: 'up' and 'down'"
  "--dir||cluster.sh: --dir needs a directory"
  "demo|5|cluster.sh: RYX_DEMO_MIB=5: the demo's size must be a multiple of 4 from 4 to 256 (MiB)"
  "up|0|cluster.sh: RYX_DEMO_MIB=0: the demo's size must be a multiple of 4 from 4 to 256 (MiB)"
  "demo|260|cluster.sh: RYX_DEMO_MIB=260: the demo's size must be a multiple of 4 from 4 to 256 (MiB)"
  "demo|99999999999999999999|cluster.sh: RYX_DEMO_MIB=99999999999999999999: the demo's size must be a multiple of 4 from 4 to 256 (MiB)"
  "up|16MiB|cluster.sh: RYX_DEMO_MIB='16MiB' is not a number of MiB"
)
for row in "${rows[@]}"; do
  IFS='|' read -r args mib want <<< "$row"
  # An empty RYX_DEMO_MIB column means the variable is not set.
  if [ -n "$mib" ]; then
    RYX_DEMO_MIB="$mib" bash "$script" --dir "$tmp/state" $args > "$tmp/out" 2> "$tmp/err"
  else
    env -u RYX_DEMO_MIB bash "$script" $args > "$tmp/out" 2> "$tmp/err"
  fi
  check "'$args' (RYX_DEMO_MIB '$mib') exit status" 2 $?
  check "'$args' (RYX_DEMO_MIB '$mib') first line" "$want" "$(head -n 1 "$tmp/err")"
  check "'$args' (RYX_DEMO_MIB '$mib') the help follows" 1 "$(grep -c "^usage: " "$tmp/err")"
  check "'$args' (RYX_DEMO_MIB '$mib') nothing made" no "$([ -e "$tmp/state" ] && echo yes || echo no)"
done

# A size the demo takes is not refused: without root, the next word is the root check's.
for mib in 4 016 256; do
  if [ "$(id -u)" -eq 0 ]; then
    break
  fi
  out="$(RYX_DEMO_MIB="$mib" bash "$script" --dir "$tmp/state" demo 2>&1)"
  check "RYX_DEMO_MIB=$mib is taken" 1 "$(grep -c "needs root" <<< "$out")"
done

# demo where no cluster runs: one line, exit 1 (cluster.sh needs root).
if [ "$(id -u)" -eq 0 ]; then
  for mib in "" 16 016 256; do
    out="$(RYX_DEMO_MIB="$mib" bash "$script" --dir "$tmp/state" demo 2>&1)"
    check "demo on a stopped cluster exit status" 1 $?
    check "demo on a stopped cluster says so in one line" \
      "demo: no cluster runs in $tmp/state; start one with '$script --dir $tmp/state up'" "$out"
  done
fi

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
