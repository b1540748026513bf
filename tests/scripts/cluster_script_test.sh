#!/bin/bash
# Runs scripts/cluster.sh up, demo, status and down in a temporary state
# directory and checks their exit statuses, that the demo verified its round
# trip, and that no process the cluster started remains afterwards.
# Usage: cluster_script_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
# A smaller round trip keeps the case short on a loaded machine.
export RYX_DEMO_MIB=16
# The daemons' and the demo's exit statuses carry LeakSanitizer's verdict in
# a sanitizer build, so a clean stop also means nothing was leaked.
script="$src/scripts/cluster.sh"

if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: the cluster needs root and network namespaces"
  exit 77
fi
state="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/cluster.XXXXXX")"
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected $2, got $3"
    failures=$((failures + 1))
  fi
}

# Every process the cluster started: the daemons, their watchers and ZooKeeper.
started_pids() {
  local f
  for f in "$state"/meta/work/daemon.pid "$state"/worker/work/daemon.pid "$state"/zookeeper/zk.pid; do
    [ -f "$f" ] && cat "$f"
  done
}

cleanup() {
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state.up.out"
}
trap cleanup EXIT
# A time-out or an interrupt still takes the cluster down.
trap 'exit 1' INT TERM

bash "$script" --dir "$state" up > "$state.up.out" 2>&1
check "up exit status" 0 $?
cat "$state.up.out"
grep -q "^round trip verified: 16 MiB" "$state.up.out"
check "up ran the demo to its end" 0 $?
pids="$(started_pids | tr '\n' ' ')"

out="$(bash "$script" --dir "$state" demo 2>&1)"
check "demo exit status" 0 $?
echo "$out"
echo "$out" | grep -q "^round trip verified"
check "demo verified the round trip" 0 $?

out="$(bash "$script" --dir "$state" status 2>&1)"
check "status exit status" 0 $?
echo "$out"
for want in "meta ryxd .* running" "worker ryxd .* running" "leader: 127.0.0.1" "fabric node .*: 127.0.0.2:"; do
  echo "$out" | grep -q "$want"
  check "status shows '$want'" 0 $?
done

out="$(bash "$script" --dir "$state" down 2>&1)"
check "down exit status" 0 $?
echo "$out"
for node in meta worker; do
  echo "$out" | grep -q "^$node ryxd (pid [0-9]*) exited 0"
  check "down reports the $node daemon's exit 0" 0 $?
done
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null
  check "process $pid gone after down" 1 $?
done
[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
