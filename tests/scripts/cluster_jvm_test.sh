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
#   broadcast: the broadcast bridge (tests/scripts/jvm/BroadcastRoad.java)
#            against the worker's daemon: a driver JVM writes a variable's
#            blocks and keeps its heartbeat running until the leader has seen
#            it; an executor JVM fetches, checks and releases the blocks, then
#            deletes the variable and completes the application.
# Usage: cluster_jvm_test.sh SOURCE_DIR BUILD_DIR shuffle|tuning|broadcast
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
mode="$3"
export RYX_DEMO_MIB=16
script="$src/scripts/cluster.sh"

if ! command -v javac > /dev/null || ! command -v java > /dev/null; then
  echo "SKIP: no JDK (javac, java)"
  exit 77
fi
if [ "$mode" = tuning ] && grep -q "^ryx.tuning.enabled = false" "$script"; then
  echo "SKIP: scripts/cluster.sh writes ryx.tuning.enabled = false: the meta node runs no tuning service"
  exit 77
fi
. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start cluster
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
  "$src"/tests/quarn/sdk/broadcast/java/jni/java/com/tarvek/ryx/quarn/broadcast/NativeBroadcast.java \
  "$src"/tests/scripts/jvm/{ShuffleRoad,TuningRoad,BroadcastRoad}.java "$src"/tests/support/jvm/NullChecks.java 2> /dev/null
check "javac" 0 $?

# The demo's JVM environment (a sanitizer build's runtime loaded first).
build="$RYX_BUILD_DIR"
. "$src/scripts/lib/demo_jvm.sh"
mapfile -t sanitizer < <(jvm_env)
line="$(grep -A1 "^  A client of your own on the worker" "$state.up.out" | tail -n1)"
client="${line% YOUR_CLIENT}"
# libucs installs its fault handlers as a bridge loads, and -Xcheck:jni's
# signal check may see them there before the bridge hands them back ("SIGSEGV
# handler modified!"): the JVMs keep UCX off the fault signals instead.
jvm() {  # jvm CLASS ARGS...: one JVM on the worker
  eval "$client env \"\${sanitizer[@]}\" UCX_ERROR_SIGNALS= java -Xcheck:jni -XX:+UseSerialGC -Xmx256m -cp \"$classes\" \"\$@\""
}
verdict() {  # verdict WHAT STATUS OUTPUT: checks a JVM's exit status and output
  local what="$1" out="$3"
  check "$what exit status" 0 "$2"
  echo "$out" | grep -E "^(ROAD|worker |FAILED)|WARNING in native|handler modified!|AddressSanitizer|Exception in thread"
  check "$what reports ROAD OK" 1 "$(echo "$out" | grep -c "^ROAD OK")"
  check "$what without JNI warnings, sanitizer reports or exceptions" 0 \
    "$(echo "$out" | grep -c -E "WARNING in native method|handler modified!|ERROR: AddressSanitizer|Exception in thread")"
}
road() {  # road CLASS ARGS...: one JVM on the worker; checks its verdict
  local out
  out="$(jvm "$@" 2>&1)"
  verdict "$*" $? "$out"
}

if [ "$mode" = shuffle ]; then
  road ShuffleRoad driver app_road_1
  road ShuffleRoad executor app_road_1 "$(uname -n)"
  # The leader keeps a heartbeat manager per executor while its heartbeat runs.
  grep -rqs "Create heartBeat manager of app_road_1-0-executor_1 with processName: executor_1" "$state"/meta/logs
  check "the meta node saw the executor's heartbeat" 0 $?
elif [ "$mode" = broadcast ]; then
  export RYX_ROAD_TOKEN=0123456789abcdefghijklmnopqrstuv
  # The driver keeps its heartbeat running until its input (a FIFO) ends.
  mkfifo "$state/driver.in"
  jvm BroadcastRoad driver < "$state/driver.in" > "$state/driver.out" 2>&1 &
  driver=$!
  exec {driver_in}> "$state/driver.in"
  for _ in $(seq 1 900); do
    grep -qs -e "^heartbeat running" -e "^ROAD FAILED" "$state/driver.out" && break
    kill -0 "$driver" 2> /dev/null || break
    sleep 0.2
  done
  check "the driver reached its heartbeat" 1 "$(grep -c "^heartbeat running" "$state/driver.out")"
  wait_for_line "the leader's heartbeat manager for the driver" \
    "Create heartBeat manager of app_1-0-driver with processName: driver" "$state"/meta/logs/ryxd.*.log
  exec {driver_in}>&-
  wait "$driver"
  verdict "BroadcastRoad driver" $? "$(cat "$state/driver.out")"
  road BroadcastRoad executor
  wait_for_line "the worker's daemon served the fetch" "Fetch from local server, varName: app_1-7 bmIdsize: 3" \
    "$state"/worker/logs/ryxd.*.log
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
  grep -q "^$node ryxd (pid [0-9]*) exited 0" <<< "$out"
  check "down reports the $node daemon's exit 0" 0 $?
done
[ "$failures" = 0 ] && echo "PASS" || echo "$failures check(s) failed"
[ "$failures" = 0 ]
