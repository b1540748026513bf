#!/bin/bash
# Runs scripts/cluster.sh up, demo, status and down in a temporary state
# directory and checks their exit statuses, that the demo verified its round
# trip, and that no process the cluster started remains afterwards. By
# default the cluster runs its throw-away KDC: the keytabs must be private
# files, the worker must have authenticated the demo's client principal, and
# a client that authenticates as a principal off the whitelist is refused.
# With --no-kerberos the banner must say that clients are not authenticated.
# Usage: cluster_script_test.sh SOURCE_DIR BUILD_DIR [--no-kerberos]
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
mode="${3:-}"
kerberos=1
[ "$mode" = --no-kerberos ] && kerberos=""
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

# Every process the cluster started: the daemons, ZooKeeper and the KDC.
started_pids() {
  local f
  for f in "$state"/meta/work/daemon.pid "$state"/worker/work/daemon.pid "$state"/zookeeper/zk.pid \
    "$state"/kdc/kdc.pid; do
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

cleanup() {
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state.up.out"
}
trap cleanup EXIT
# A time-out or an interrupt still takes the cluster down.
trap 'exit 1' INT TERM

bash "$script" --dir "$state" $mode up > "$state.up.out" 2>&1
check "up exit status" 0 $?
cat "$state.up.out"
grep -q "^round trip verified: 16 MiB" "$state.up.out"
check "up ran the demo to its end" 0 $?
pids="$(started_pids | tr '\n' ' ')"

if [ -n "$kerberos" ]; then
  grep -q "Kerberos authentication: ON" "$state.up.out"
  check "the banner says Kerberos is on" 0 $?
  for f in "$state"/{meta,worker}/conf/keys/{server,client}.keytab; do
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
echo "$out" | grep -q "^round trip verified"
check "demo verified the round trip" 0 $?
# UCX names each message the demo's worker still held when it ended.
grep -q "was not matched" "$state.up.out" - <<<"$out"
check "the demo read every answer of the fabric" 1 $?

# The banner's line for a client of one's own, with the demo as that client.
line="$(grep -A1 "^  A client of your own on the worker" "$state.up.out" | tail -n1)"
out="$(eval "${line% YOUR_CLIENT} \"\$RYX_BUILD_DIR/bin/ryx_bm_demo\" 16" 2>&1)"
check "the banner's client line runs a client on the worker" 0 $?
echo "$out" | grep -q "^round trip verified"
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
wants=("meta ryxd .* running" "worker ryxd .* running" "leader: 127.0.0.4 (the meta node elected"
  "meta node 127.0.0.4: running" "fabric node .*: 127.0.0.2:")
[ -n "$kerberos" ] && wants+=("KDC  pid [0-9]*  running")
for want in "${wants[@]}"; do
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
if [ -n "$kerberos" ]; then
  # The fabric's IPC server names the principal it authenticated; read once
  # the daemon has ended, so its audit log is complete.
  grep -rqs "clientPrinc:ryxclient/" "$state"/worker/logs
  check "the worker authenticated the demo's principal" 0 $?
  grep -rqs "Server authorization failed for client ryxthird/" "$state"/worker/logs
  check "the worker refused the principal off the whitelist" 0 $?
fi
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null
  check "process $pid gone after down" 1 $?
done
[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
