#!/bin/bash
# docs/operations.md followed as an operator would on a host: two node trees
# made by `cmake --install` of this build (root's), set up by running the
# page's `install-step` blocks as written, then a meta node and a worker
# started from them under the systemd unit of the page (its environment, its
# user): each to its start record, then stopped by SIGTERM.
# Usage: install_unit_test.sh BUILD_DIR SOURCE_DIR VERSION BINARY_TYPE
#
# The daemons run as RYX_UNIT_USER (default ryxunittest), a system user the
# case makes with the page's own step when it is missing and keeps for the
# next run. The trees lie in a world-readable temporary directory: the user
# reads nothing of the build or the checkout. The case runs in network and
# IPC namespaces of its own (the daemons' default ports, the key manager's
# semaphore) with a ZooKeeper server of the test services' script there.
set -uo pipefail
build="$(cd "$1" && pwd -P)"
src="$(cd "$2" && pwd -P)"
version="$3"
type="$4"
user="${RYX_UNIT_USER:-ryxunittest}"
page="$src/docs/operations.md"

if [ -z "${RYX_UNIT_NAMESPACES-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n -i true 2> /dev/null; then
    echo "SKIP: the case needs root and network namespaces"
    exit 77
  fi
  for tool in setpriv runuser useradd groupadd openssl; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool is missing"; exit 77; }
  done
  exec unshare -n -i env RYX_UNIT_NAMESPACES=1 bash "$0" "$@"
fi
ip link set lo up

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

base="$(mktemp -d /tmp/ryx-unit.XXXXXX)"
chmod 755 "$base"
zk_dir="$base/zk"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2> /dev/null
  done
  bash "$src/scripts/services/zookeeper.sh" stop "$zk_dir" > /dev/null 2>&1
  rm -rf "$base"
}
trap cleanup EXIT

# The page's blocks marked `install-step`, in order, without their first
# line's settings (the case's own stand in for them).
steps() {
  awk '
    /^<!-- install-step -->$/ { marked = 1; next }
    marked && /^```sh$/ { inside = 1; marked = 0; next }
    inside && /^```$/ { inside = 0; next }
    inside && !/^RYX_HOME=\/opt\/ryx / { print }
  ' "$page"
}
if ! steps | grep -q 'vyq_tool'; then
  echo "FAIL: no install-step blocks in $page"
  exit 1
fi
# The unit of the page: its Environment= lines with the tree in place of /opt/ryx.
unit() { awk '/^```ini$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$page"; }
[ "$(unit | sed -n 's/^User=//p')" = ryx ] || fail "the unit does not run ryxd as the user ryx"

out="$(bash "$src/scripts/services/zookeeper.sh" start "$zk_dir")" || {
  echo "FAIL: ZooKeeper did not start: $out"
  exit 1
}
zk="${out##*RYX_TEST_ZK_HOSTS=}"

# set_key FILE KEY VALUE: the operator's edit of one key.
set_key() {
  if grep -q "^$2 = " "$1"; then
    sed -i "s|^$2 = .*|$2 = $3|" "$1"
  else
    printf '%s = %s\n' "$2" "$3" >> "$1"
  fi
}

# setup_node NAME: the tree installed and set up as the page says.
setup_node() {
  local home="$base/$1"
  if ! cmake --install "$build" --prefix "$home" > "$base/$1.install" 2>&1; then
    cat "$base/$1.install"
    fail "cmake --install $build --prefix $home"
    return 1
  fi
  {
    echo "set -euo pipefail"
    echo "RYX_HOME=$home RYX_USER=$user RYX_VERSION=$version RYX_BINARY_TYPE=$type NODE_IP=127.0.0.1 CA_DIR=$base/ca"
    steps
  } > "$base/$1.steps"
  if ! (cd "$base" && bash "$base/$1.steps") > "$base/$1.steps.out" 2>&1; then
    cat "$base/$1.steps.out"
    fail "the page's install steps failed for the $1 node (commands in $base/$1.steps)"
    return 1
  fi
  local conf="$home/conf/ryx.conf"
  # The values the page marks "set", for this host; Kerberos off (no realm here).
  set_key "$conf" ryx.zookeeper.server.url "$zk"
  set_key "$conf" ryx.quarn.rpc.transport.protocol tcp
  set_key "$conf" ryx.quarn.rpc.transport.devices lo
  set_key "$conf" ryx.quarn.rpc.enableAuthentication false
  set_key "$conf" ryx.quarn.rpc.enableAuthorization false
  uname -n > "$home/conf/ryx_node_list"
}

# start_daemon NAME: ryxd of the tree as the unit runs it, in the background.
start_daemon() {
  local home="$base/$1" env=() line
  while IFS= read -r line; do
    env+=("${line//\/opt\/ryx/$home}")
  done < <(unit | sed -n 's/^Environment=//p')
  # What User= brings, and the sanitizer build's own options.
  env+=(USER="$user" LOGNAME="$user" HOME="$home" SHELL=/usr/sbin/nologin PATH=/usr/local/bin:/usr/bin:/bin)
  for v in ASAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!v-}" ] && env+=("$v=${!v}")
  done
  local pre start
  pre="$(unit | sed -n 's/^ExecStartPre=//p')"
  start="$(unit | sed -n 's/^ExecStart=//p')"
  local as=(setpriv --reuid="$user" --regid="$user" --init-groups env -i "${env[@]}")
  (cd / && exec "${as[@]}" ${pre//\/opt\/ryx/$home}) || fail "ExecStartPre of the $1 node: $pre"
  (cd / && exec "${as[@]}" ${start//\/opt\/ryx/$home}) < /dev/null > "$base/$1.out" 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
}

# wait_record NAME PID TEXT: the audit log of the node gets [PID]TEXT
# while the daemon runs.
wait_record() {
  local home="$base/$1" _
  for _ in $(seq 1 1200); do
    grep -qsF "[$2]$3" "$home"/logs/ryxd.audit.* && return 0
    kill -0 "$2" 2> /dev/null || break
    sleep 0.1
  done
  fail "the $1 node (pid $2) wrote no $3 record; its output and log:"
  cat "$base/$1.out"
  tail -n 30 "$home"/logs/ryxd.*.log 2> /dev/null
  return 1
}

stop_daemon() {  # stop_daemon NAME PID
  kill -TERM "$2"
  local status _
  for _ in $(seq 1 1200); do
    kill -0 "$2" 2> /dev/null || break
    sleep 0.1
  done
  wait "$2"
  status=$?
  [ "$status" = 0 ] || fail "the $1 node exited $status after SIGTERM"
  grep -qsF "[$2][stop][ryxd][SUCCESS]" "$base/$1"/logs/ryxd.audit.* || fail "the $1 node wrote no stop record"
}

setup_node meta || exit 1
setup_node worker || exit 1
for node in meta worker; do
  owner="$(stat -c %U "$base/$node/bin/ryxd") $(stat -c %U "$base/$node")"
  [ "$owner" = "root root" ] || fail "the $node tree is not root's: $owner"
done
# The meta node lists its own address; the worker lists a loopback address
# no interface here has (so it is no meta node) and another manager port,
# since both share this namespace.
set_key "$base/meta/conf/ryx.conf" ryx.quarn.meta.node_lists 127.0.0.1
set_key "$base/worker/conf/ryx.conf" ryx.quarn.meta.node_lists 127.0.0.9
set_key "$base/worker/conf/ryx.conf" ryx.quarn.rpc.manager.port 3898
mf="$base/worker/conf/mf.conf"
sed -i "s|/opt/ryx|$base/worker|g" "$mf"
set_key "$mf" ryx.mf.ip_mask 127.0.0.1-127.0.0.1
set_key "$mf" ryx.quarn.rpc.enableAuthentication false
set_key "$mf" ryx.quarn.rpc.enableAuthorization false

# runs_as NAME PID: the daemon runs as the unit's user.
runs_as() {
  local uid
  uid="$(awk '/^Uid:/ { print $2 }' "/proc/$2/status" 2> /dev/null)"
  [ "$uid" = "$(id -u "$user")" ] || fail "the $1 node runs as uid '$uid', not $user's"
}

start_daemon meta
wait_record meta "$pid_meta" "[start][ryxd][SUCCESS]" || exit 1
runs_as meta "$pid_meta"
grep -qsF "[$pid_meta][start][ShuffleMetaService][SUCCESS]" "$base"/meta/logs/ryxd.audit.* ||
  fail "the meta node started no metadata service"
start_daemon worker
if wait_record worker "$pid_worker" "[start][ryxd][SUCCESS]"; then
  runs_as worker "$pid_worker"
  grep -qsF "[$pid_worker][start][shuffleService][SUCCESS]" "$base"/worker/logs/ryxd.audit.* ||
    fail "the worker started no shuffle service"
fi
for node in worker meta; do
  pid_var="pid_$node"
  kill -0 "${!pid_var}" 2> /dev/null && stop_daemon "$node" "${!pid_var}"
done
pids=()
# What the daemon user wrote lies in the directories the page gave it.
found="$(find "$base/meta" "$base/worker" -user "$user" -newer "$base/meta.steps" -not -path '*/logs*' \
  -not -path '*/work*' -not -path '*/leveldb*' -not -path '*/history*' -not -path '*/tools*' -not -path '*/conf/tls*' \
  -not -path '*/conf/keys*' -print -quit)"
[ -z "$found" ] || fail "the daemon's user wrote outside its directories: $found"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok"
