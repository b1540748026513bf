#!/bin/bash
# The broadcast client's main road on a fabric node: scripts/cluster.sh up
# (--no-kerberos, a small demo) in a temporary state directory, then the
# driver and executor harness (broadcast_road) as clients in the worker's
# namespace with the worker's environment, the line the banner gives for a
# client of one's own. Checks their facts, the daemons' log lines they
# cause, and that down stops everything.
# Usage: broadcast_road_test.sh SOURCE_DIR BUILD_DIR ROAD_PROGRAM
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
road="$3"
export RYX_DEMO_MIB=4
script="$src/scripts/cluster.sh"

. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start bcroad

cluster_case_up
# The banner's line for a client of one's own on the worker.
read -r -a client < <(sed -n 's/^ *\(ip netns exec .*\) YOUR_CLIENT$/\1/p' "$state.up")
# The worker's node id, from its own round trip (worker2 has one too, and the
# ids follow the order in which the fabrics registered).
fabric_id="$(awk '/^== round trip through /{mine = /through worker.s memory/}
  mine && /^ok +connect to the worker +node id/{sub(/.*node id /, ""); sub(/,.*/, ""); print; exit}' "$state.up")"
check "the banner gives a client line" 1 "$([ "${#client[@]}" -gt 3 ] && echo 1)"
export RYX_ROAD_TOKEN=0123456789abcdefghijklmnopqrstuv

# The driver keeps its heartbeat running until its input (a FIFO) ends.
mkfifo "$state.driver.in"
"${client[@]}" "$road" driver < "$state.driver.in" > "$state.driver.out" 2> "$state.driver.err" &
driver_pid=$!
exec {driver_in}> "$state.driver.in"
for _ in $(seq 1 600); do
  grep -qs -e "^ok heartbeat running" -e "^FAIL" "$state.driver.out" && break
  kill -0 "$driver_pid" 2> /dev/null || break
  sleep 0.2
done
sed 's/^/driver: /' "$state.driver.out"
check "the driver reached its heartbeat" 1 "$(grep -c "^ok heartbeat running" "$state.driver.out" 2> /dev/null)"
check "the remote node is this node with the fabric's node id" 1 \
  "$(grep -c "^ok remote node 127.0.0.1:[0-9]* node id $fabric_id\$" "$state.driver.out" 2> /dev/null)"
wait_for_line "the leader's heartbeat manager" \
  "Create heartBeat manager of app_1-0-driver with processName: driver" "$state"/meta/logs/ryxd.*.log
exec {driver_in}>&-
wait "$driver_pid"
check "driver exit status" 0 $?

"${client[@]}" "$road" executor > "$state.executor.out" 2> "$state.executor.err"
check "executor exit status" 0 $?
sed 's/^/executor: /' "$state.executor.out"
wait_for_line "the worker's fetch" "Fetch from local server, varName: app_1-7 bmIdsize: 3" "$state"/worker/logs/ryxd.*.log
# The executor has ended: its own lines are all written.
check "the second fetch came from the cache" 1 "$(grep -c "Local cached, broadcastID 7" "$state.executor.err")"
check "the worker served one fetch" 1 \
  "$(cat "$state"/worker/logs/ryxd.*.log | grep -c "Fetch from local server, varName: app_1-7 ")"
check "the completion was logged" 1 \
  "$(grep -c "Success to mark completed status of application: app_1\$" "$state.executor.err")"
check "the registration after the completion was sent" 2 \
  "$(grep -c "The successfully registered AppName is app_1\$" "$state.executor.err")"

bash "$script" --dir "$state" down > "$state.down" 2>&1
check "down exit status" 0 $?
if [ "$failures" != 0 ]; then
  for f in "$state.driver.err" "$state.executor.err"; do
    echo "--- $f"
    tail -n 30 "$f"
  done
  tail -n 30 "$state"/worker/logs/ryxd.*.log "$state"/meta/logs/ryxd.*.log
  exit 1
fi
echo "broadcast main road verified"
