#!/bin/bash
# Runs scripts/cluster.sh up, demo, status and down in a temporary state
# directory and checks their exit statuses, that both workers run and the
# demo verified its round trip through each and its tuning request, and
# that no process the cluster started remains afterwards. By
# default the cluster runs its throw-away KDC: the keytabs must be private
# files, the worker must have authenticated the demo's client principal, and
# a client that authenticates as a principal off the whitelist is refused.
# With --no-kerberos the banner must say that clients are not authenticated.
# With --kill-worker2 worker2's daemon is killed (SIGKILL) after up: demo
# must fail naming worker2, status show it gone, and down still stop the
# rest.
# Usage: cluster_script_test.sh SOURCE_DIR BUILD_DIR [--no-kerberos] [--kill-worker2]
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
mode="" kerberos=1 kill_worker2=""
for arg in "${@:3}"; do
  case "$arg" in
    --no-kerberos) mode=--no-kerberos; kerberos="" ;;
    --kill-worker2) kill_worker2=1 ;;
  esac
done
# A smaller round trip keeps the case short on a loaded machine.
export RYX_DEMO_MIB=16
# The daemons' and the demo's exit statuses carry LeakSanitizer's verdict in
# a sanitizer build, so a clean stop also means nothing was leaked.
script="$src/scripts/cluster.sh"

. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start cluster

# Every process the cluster started: the daemons, ZooKeeper and the KDC.
started_pids() {
  local f
  for f in "$state"/{meta,worker,worker2}/work/daemon.pid "$state"/zookeeper/zk.pid "$state"/kdc/kdc.pid; do
    [ -f "$f" ] && cat "$f"
  done
}

# The demo in the worker's namespace from an install tree of its own whose
# client logs in as the realm's third principal, which no whitelist names.
outsider_demo() {
  local home="$state/outsider" worker="$state/worker" ns dev
  ns="$(ip netns identify "$(cat "$worker/work/daemon.pid")")"
  dev="$(ip -n "$ns" -o link show type veth | awk -F': ' '{ print $2 }' | cut -d@ -f1)"
  mkdir -p "$home/conf" "$home/logs"
  ln -s "$worker/quarn" "$home/quarn"
  install -m 600 "$(sed -n 's/^export RYX_KRB5_THIRD_KEYTAB=//p' "$state/kdc/env.sh")" "$home/conf/third.keytab"
  sed -e "s|^\(ryx.quarn.rpc.auth.client.principle.name\) = .*|\1 = ryxthird|" \
    -e "s|^\(ryx.quarn.rpc.auth.kerb.client.keytab\) = .*|\1 = $home/conf/third.keytab|" \
    "$worker/conf/mf.conf" > "$home/conf/mf.conf"
  ip netns exec "$ns" env RYX_HOME="$home" RYX_VERSION=24.0.0 RYX_BINARY_TYPE=linux-x86_64 USER="${USER:-root}" \
    UCX_TLS=tcp UCX_NET_DEVICES="$dev" KRB5_CONFIG="$state/kdc/krb5.conf" KRB5RCACHEDIR="$home/logs" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$RYX_BUILD_DIR/bin/ryx_bm_demo" 16
}

# After down: no process the cluster started remains; the verdict.
finish() {
  local pid
  for pid in $pids; do
    kill -0 "$pid" 2>/dev/null
    check "process $pid gone after down" 1 $?
  done
  [ "$failures" -eq 0 ] && echo "PASS" && exit 0
  exit 1
}

cleanup() {
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state.up.out" "$state.demo.out"
}
trap cleanup EXIT
# A time-out or an interrupt still takes the cluster down.
trap 'exit 1' INT TERM

bash "$script" --dir "$state" $mode up > "$state.up.out" 2>&1
check "up exit status" 0 $?
cat "$state.up.out"
# The lines of the demo's steps this case knows: a round trip through each
# worker's fabric and the tuning service's answer.
demo_lines() {  # demo_lines WHAT FILE
  check "$1: two verified round trips" 2 "$(grep -c "^round trip verified: 16 MiB" "$2")"
  check "$1: one through worker2" 1 "$(grep -c "^== round trip through worker2's memory fabric (127.0.0.3)" "$2")"
  check "$1: a tuning history registered" 1 "$(grep -c "^ok      tuning history         4 runs of query" "$2")"
  check "$1: the tuning service's partition number" 1 \
    "$(grep -c "^ok      tuning partitions      32 for stage_1 .* answered in [0-9.]* ms" "$2")"
  check "$1: the last line says every step passed" "demo: every step passed" "$(tail -n 1 "$2")"
}
demo_lines "up's demo" "$state.up.out"
for node in meta worker worker2; do
  grep -q "^    $node .*ryxd pid [0-9]* on 127.0.0.[234]  (namespace ryx-" "$state.up.out"
  check "the banner names the $node ryxd" 0 $?
done
pids="$(started_pids | tr '\n' ' ')"
check "processes started (ZooKeeper, three daemons and the KDC)" "$((4 + ${kerberos:-0}))" "$(echo $pids | wc -w)"

# Done-when 4: a worker killed between up and demo.
if [ -n "$kill_worker2" ]; then
  kill -KILL "$(cat "$state/worker2/work/daemon.pid")"
  # The watcher records the exit status once the kill has landed.
  for _ in $(seq 1 100); do
    [ -f "$state/worker2/work/daemon.exit" ] && break
    sleep 0.1
  done
  out="$(bash "$script" --dir "$state" demo 2>&1)"
  check "demo exit status with worker2 killed" 1 $?
  echo "$out"
  check "demo names worker2 as not running" 1 \
    "$(grep -c "^demo: FAILED: the worker2 ryxd on 127.0.0.3 is not running: pid [0-9]*  GONE (ended by signal 9)" <<<"$out")"
  out="$(bash "$script" --dir "$state" status 2>&1)"
  echo "$out"
  grep -q "^worker2 ryxd  pid [0-9]*  GONE (ended by signal 9)" <<<"$out"
  check "status shows worker2 gone" 0 $?
  grep -q "^worker ryxd  pid [0-9]*  running" <<<"$out"
  check "status shows worker running" 0 $?
  out="$(bash "$script" --dir "$state" down 2>&1)"
  check "down exit status (a daemon did not exit 0)" 1 $?
  echo "$out"
  for want in "worker2 ryxd (pid [0-9]*) ended by signal 9" "worker ryxd (pid [0-9]*) exited 0" \
    "meta ryxd (pid [0-9]*) exited 0"; do
    grep -q "^$want" <<<"$out"
    check "down reports '$want'" 0 $?
  done
  finish
fi

if [ -n "$kerberos" ]; then
  grep -q "Kerberos authentication: ON" "$state.up.out"
  check "the banner says Kerberos is on" 0 $?
  for f in "$state"/{meta,worker,worker2}/conf/keys/{server,client}.keytab; do
    check "mode of $f" 600 "$(stat -c %a "$f" 2>&1)"
  done
  grep -q "clients are not authenticated" "$state.up.out"
  check "the banner does not say clients go unauthenticated" 1 $?
  out="$(outsider_demo 2>&1)"
  check "demo as a principal off the whitelist fails" 1 $?
  echo "$out"
else
  check "the banner says in one line that clients are not authenticated" 1 \
    "$(grep -c "clients are not authenticated" "$state.up.out")"
fi

out="$(bash "$script" --dir "$state" demo 2>&1)"
check "demo exit status" 0 $?
echo "$out"
echo "$out" > "$state.demo.out"
demo_lines "demo" "$state.demo.out"
# UCX names each message the demo's worker still held when it ended.
grep -q "was not matched" "$state.up.out" - <<<"$out"
check "the demo read every answer of the fabric" 1 $?

# The banner's line for a client of one's own, with the demo as that client.
line="$(grep -A1 "^  A client of your own on the worker" "$state.up.out" | tail -n1)"
out="$(eval "${line% YOUR_CLIENT} \"\$RYX_BUILD_DIR/bin/ryx_bm_demo\" 16" 2>&1)"
check "the banner's client line runs a client on the worker" 0 $?
grep -q "^round trip verified" <<< "$out"
check "that client verified its round trip" 0 $?

# 127.0.0.1 is each node's own loopback: in the worker's namespace it is
# local and the worker's shuffle front listens there; the meta node's
# namespace has no such listener. The worker reaches the meta node, and
# ZooKeeper beside it, by the meta node's address.
ns_of() { ip netns identify "$(cat "$state/$1/work/daemon.pid")"; }
listeners() { ip netns exec "$(ns_of "$1")" ss -Hltn "src 127.0.0.1:${port}" | wc -l; }
port="$(sed -n "s/^ryx.quarn.rpc.shuffle_server.port = //p" "$state/worker/conf/ryx.conf")"
port="${port:-3891}"
ip -n "$(ns_of worker)" route get 127.0.0.1 | grep -q "^local 127.0.0.1 dev lo"
check "127.0.0.1 is local in the worker's namespace" 0 $?
check "the worker's shuffle front listens on its own 127.0.0.1" 1 "$(listeners worker)"
check "nothing listens there in the meta node's namespace" 0 "$(listeners meta)"
grep -q "listening on .*127.0.0.1:$port" "$state.up.out"
check "the banner names the worker's shuffle front" 0 $?
zk="$(cat "$state/zookeeper/hosts")"
check "ZooKeeper is on the meta node's address" 127.0.0.4 "${zk%:*}"
ip netns exec "$(ns_of worker)" bash -c "exec 3<>/dev/tcp/${zk%:*}/${zk#*:}" 2>/dev/null
check "the worker reaches ZooKeeper there" 0 $?

out="$(bash "$script" --dir "$state" status 2>&1)"
check "status exit status" 0 $?
echo "$out"
wants=("meta ryxd .* running" "worker ryxd .* running" "worker2 ryxd .* running"
  "leader: 127.0.0.4 (the meta node elected" "meta node 127.0.0.4: running"
  "fabric node .*: 127.0.0.2:3990 (worker) " "fabric node .*: 127.0.0.3:3990 (worker2) "
  "capacity: 50.0 GiB, used [0-9.]* GiB, free [0-9.]* GiB"
  "worker applications: [0-9]* (the fabric namespaces it holds)"
  "worker2 applications: [0-9]* (the fabric namespaces it holds)")
[ -n "$kerberos" ] && wants+=("KDC  pid [0-9]*  running")
for want in "${wants[@]}"; do
  grep -q "$want" <<< "$out"
  check "status shows '$want'" 0 $?
done

out="$(bash "$script" --dir "$state" down 2>&1)"
check "down exit status" 0 $?
echo "$out"
for node in meta worker worker2; do
  grep -q "^$node ryxd (pid [0-9]*) exited 0" <<< "$out"
  status=$?
  check "down reports the $node daemon's exit 0" 0 $status
  # The state goes with the case: show what the daemon said at its end.
  [ "$status" = 0 ] || tail -n 80 "$state/$node/logs/ryxd.out"
done
if [ -n "$kerberos" ]; then
  # The fabric's IPC server names the principal it authenticated; read once
  # the daemon has ended, so its audit log is complete.
  for node in worker worker2; do
    grep -rqs "clientPrinc:ryxclient/" "$state/$node/logs"
    check "$node authenticated the demo's principal" 0 $?
  done
  grep -rqs "Server authorization failed for client ryxthird/" "$state"/worker/logs
  check "the worker refused the principal off the whitelist" 0 $?
fi
finish
