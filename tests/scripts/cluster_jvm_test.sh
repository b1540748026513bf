#!/bin/bash
# The Java bridges from JVMs on the local cluster's daemons (Kerberos on, as
# by default). `up` runs its demo, whose JVM step must verify its shuffle;
# then JVMs run in the worker's namespace as the worker's clients, started
# through the banner's client line (the worker's environment), with
# -Xcheck:jni, and `down` must find every daemon exited 0.
#   shuffle: the shuffle bridge (tests/scripts/jvm/ShuffleRoad.java): a
#            driver JVM and an executor JVM that writes, reads back and
#            cleans up an application.
#   tuning:  the tuning bridge (tests/scripts/jvm/TuningRoad.java) against
#            the meta node's tuning service: two drivers, the second finds
#            the first's history and gets the partition number inferred.
# Usage: cluster_jvm_test.sh SOURCE_DIR BUILD_DIR shuffle|tuning
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
mode="$3"
export RYX_DEMO_MIB=16
script="$src/scripts/cluster.sh"

if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: the cluster needs root and network namespaces"
  exit 77
fi
if ! command -v javac > /dev/null || ! command -v java > /dev/null; then
  echo "SKIP: no JDK (javac, java)"
  exit 77
fi
if [ "$mode" = tuning ] && grep -q "^ryx.tuning.enabled = false" "$script"; then
  echo "SKIP: scripts/cluster.sh writes ryx.tuning.enabled = false: the meta node runs no tuning service"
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
cleanup() {
  if [ "$failures" != 0 ]; then
    for f in "$state"/{meta,worker}/logs/ryxd.vm.log; do
      echo "--- $f (last lines)"
      tail -n 25 "$f"
    done
  fi
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state.up.out"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

bash "$script" --dir "$state" up > "$state.up.out" 2>&1
check "up exit status" 0 $?
cat "$state.up.out"
grep -q "^jvm: the shuffle from a JVM verified: 2 MiB" "$state.up.out"
check "the demo's JVM step verified its shuffle" 0 $?

classes="$state/classes"
javac -Xlint:-removal -Xlint:-deprecation -d "$classes" "$src"/tools/cluster/java/ShuffleDemo.java \
  "$src"/tools/cluster/java/com/tarvek/ryx/quarn/shuffle/NativeShuffle.java \
  "$src"/tests/tuning/sdk/java/jni/java/com/tarvek/ryx/tuning/{BaseInfo,NativeTuning}.java \
  "$src"/tests/scripts/jvm/{ShuffleRoad,TuningRoad}.java "$src"/tests/support/jvm/NullChecks.java 2> /dev/null
check "javac" 0 $?

# The demo's JVM environment (a sanitizer build's runtime loaded first).
build="$RYX_BUILD_DIR"
. "$src/scripts/lib/demo_jvm.sh"
mapfile -t sanitizer < <(jvm_env)
line="$(grep -A1 "^  A client of your own on the worker" "$state.up.out" | tail -n1)"
client="${line% YOUR_CLIENT}"
road() {  # road CLASS ARGS...: one JVM on the worker; checks its verdict
  local out
  out="$(eval "$client env \"\${sanitizer[@]}\" java -Xcheck:jni -XX:+UseSerialGC -Xmx256m -cp \"$classes\" \"\$@\"" 2>&1)"
  check "$* exit status" 0 $?
  echo "$out" | grep -E "^(ROAD|worker |FAILED)|WARNING in native|AddressSanitizer|Exception in thread"
  check "$* reports ROAD OK" 1 "$(echo "$out" | grep -c "^ROAD OK")"
  check "$* without JNI warnings, sanitizer reports or exceptions" 0 \
    "$(echo "$out" | grep -c -E "WARNING in native method|ERROR: AddressSanitizer|Exception in thread")"
}

if [ "$mode" = shuffle ]; then
  road ShuffleRoad driver app_road_1
  road ShuffleRoad executor app_road_1 "$(uname -n)"
  # The leader keeps a heartbeat manager per executor while its heartbeat runs.
  grep -rqs "Create heartBeat manager of app_road_1-0-executor_1 with processName: executor_1" "$state"/meta/logs
  check "the meta node saw the executor's heartbeat" 0 $?
else
  road TuningRoad first
  road TuningRoad second
  # The leader keeps a heartbeat manager per driver while its heartbeat runs.
  grep -rqs "Create heartBeat manager of f_a2_q1-1-driver" "$state"/meta/logs
  check "the meta node saw the driver's heartbeat" 0 $?
fi

out="$(bash "$script" --dir "$state" down 2>&1)"
check "down exit status" 0 $?
echo "$out"
for node in meta worker; do
  echo "$out" | grep -q "^$node ryxd (pid [0-9]*) exited 0"
  check "down reports the $node daemon's exit 0" 0 $?
done
[ "$failures" = 0 ] && echo "PASS" || echo "$failures check(s) failed"
[ "$failures" = 0 ]
