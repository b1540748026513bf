#!/bin/bash
# Two real daemons: scripts/cluster.sh brings the cluster up in a temporary
# state directory (its demo small), then a client on the first worker's tree,
# in the worker's namespace with the environment the banner's client line
# gives (the worker's own daemon on 127.0.0.1), commits two map tasks' local
# blobs and reads them back aggregated into one shuffle blob. The worker must
# log no ERROR from the aggregation units, and down must report exit status 0
# for every daemon.
# Usage: cluster_aggregation_test.sh SOURCE_DIR BUILD_DIR CLIENT
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
client="$3"
export RYX_DEMO_MIB=4
script="$src/scripts/cluster.sh"

. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start cluster
cleanup() {
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state.up.out" "$state.client.out" "$state.down.out"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

bash "$script" --dir "$state" up > "$state.up.out" 2>&1
check "up exit status" 0 $?
line="$(grep -A1 "A client of your own" "$state.up.out" | tail -1 | grep "YOUR_CLIENT$")"
if [ -z "$line" ]; then
  cat "$state.up.out"
  echo "FAIL: the banner has no client line"
  exit 1
fi
# The sanitizer's leak check stays as the environment sets it.
eval "${line%YOUR_CLIENT} $(printf '%q' "$client")" > "$state.client.out" 2>&1
check "client exit status" 0 $?
grep -q "^aggregation verified: one blob of 600 bytes, task 5's then task 6's$" "$state.client.out"
check "the client's verdict" 0 $?
grep -E '^(FAILED|aggregation)' "$state.client.out"

errors="$(grep -hE '\[error\]' "$state"/worker/logs/ryxd.*log | grep -E '\] (aggregator|aggregate_task|aggregate_hash_task)\.cc:')"
check "ERROR lines of the aggregation units" "" "$errors"

bash "$script" --dir "$state" down > "$state.down.out" 2>&1
check "down exit status" 0 $?
for node in meta worker; do
  grep -q "^$node ryxd (pid [0-9]*) exited 0$" "$state.down.out"
  check "$node ryxd exit status 0" 0 $?
done
if [ "$failures" -ne 0 ]; then
  grep -vE '^\[20' "$state.up.out" | tail -40
  tail -40 "$state.client.out"
  cat "$state.down.out"
fi
[ "$failures" -eq 0 ]
