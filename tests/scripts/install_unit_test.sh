#!/bin/bash
# docs/operations.md followed as an operator would on a host: two node trees
# made by `cmake --install` of this build (root's), set up by running the
# page's `install-step` blocks as written, then a meta node and a worker
# started from them under the systemd unit of the page (its environment, its
# user): each to its start record; the client examples of docs/client.md run
# against them as a user of another uid in the daemon's group; then both are
# stopped by SIGTERM.
# Usage: install_unit_test.sh BUILD_DIR SOURCE_DIR VERSION BINARY_TYPE tls|kerberos
#   tls       the page's choice without a KDC (TLS alone)
#   kerberos  the page's Kerberos block too, against a throw-away realm of
#             the test services' script
#
# The daemons run as RYX_UNIT_USER (default ryxunittest), a system user the
# case makes with the page's own step when it is missing and keeps for the
# next run. The clients run as uid RYX_UNIT_CLIENT_UID (default 65533) with
# the daemon's group as their only one. The trees and a copy of the example
# programs lie in a world-readable temporary directory: neither user reads
# anything of the build or the checkout. The case runs in network and
# IPC namespaces of its own (the daemons' default ports, the key manager's
# semaphore) with a ZooKeeper server of the test services' script there.
set -uo pipefail
build="$(cd "$1" && pwd -P)"
src="$(cd "$2" && pwd -P)"
version="$3"
type="$4"
kerberos=0
[ "${5-}" = kerberos ] && kerberos=1
user="${RYX_UNIT_USER:-ryxunittest}"
client_uid="${RYX_UNIT_CLIENT_UID:-65533}"
page="$src/docs/operations.md"

if [ -z "${RYX_UNIT_NAMESPACES-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n -i true 2> /dev/null; then
    echo "SKIP: the case needs root and network namespaces"
    exit 77
  fi
  tools=(setpriv runuser useradd groupadd openssl)
  [ "$kerberos" = 1 ] && tools+=(kdb5_util kadmin.local krb5kdc)
  for tool in "${tools[@]}"; do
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
  [ "$kerberos" = 1 ] && bash "$src/scripts/services/kdc.sh" stop "$base/kdc" > /dev/null 2>&1
  rm -rf "$base"
}
trap cleanup EXIT

# The page's blocks marked `install-step` (and `install-step kerberos` with
# Kerberos), in order, without their first line's settings (the case's own
# stand in for them).
steps() {
  awk -v kerberos="$kerberos" '
    /^<!-- install-step -->$/ || (kerberos && /^<!-- install-step kerberos -->$/) { marked = 1; next }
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
realm=EXAMPLE.NET
if [ "$kerberos" = 1 ]; then
  bash "$src/scripts/services/kdc.sh" start "$base/kdc" > "$base/kdc.out" 2>&1 || {
    echo "FAIL: the KDC did not start: $(cat "$base/kdc.out")"
    exit 1
  }
  chmod 755 "$base/kdc"
  realm="$(sed -n 's/^export RYX_KRB5_REALM=//p' "$base/kdc/env.sh")"
fi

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
    if [ "$kerberos" = 1 ]; then
      # The realm's admin: both trees share this host's name and so its
      # principals, which keep the keys the first tree's keytabs hold.
      cat << EOF
kadmin() (
  export KRB5_CONFIG=$base/kdc/krb5.conf KRB5_KDC_PROFILE=$base/kdc/kdc.conf
  q="\$2"
  case "\$q" in
    "addprinc "*) kadmin.local -q "getprinc \${q##* }" 2>&1 | grep -q '^Principal:' && exit 0 ;;
    "ktadd "*) q="ktadd -norandkey \${q#ktadd }" ;;
  esac
  kadmin.local -q "\$q"
)
EOF
    fi
    echo "RYX_HOME=$home RYX_USER=$user RYX_VERSION=$version RYX_BINARY_TYPE=$type NODE_IP=127.0.0.1" \
      "CA_DIR=$base/ca REALM=$realm"
    steps
  } > "$base/$1.steps"
  if ! (cd "$base" && bash "$base/$1.steps") > "$base/$1.steps.out" 2>&1; then
    cat "$base/$1.steps.out"
    fail "the page's install steps failed for the $1 node (commands in $base/$1.steps)"
    return 1
  fi
  local conf="$home/conf/ryx.conf" mf="$home/conf/mf.conf" f
  for f in "$conf" "$mf"; do
    grep -q /opt/ryx "$f" && fail "the page's steps left $(grep -c /opt/ryx "$f") lines naming /opt/ryx in $f"
  done
  # The values the page says to set, for this host; the page's security
  # choice, in both files: without a KDC, or with the throw-away realm.
  set_key "$conf" ryx.zookeeper.server.url "$zk"
  set_key "$conf" ryx.quarn.rpc.transport.protocol tcp
  set_key "$conf" ryx.quarn.rpc.transport.devices lo
  set_key "$mf" ryx.mf.ip_mask 127.0.0.1-127.0.0.1
  for f in "$conf" "$mf"; do
    if [ "$kerberos" = 1 ]; then
      set_key "$f" ryx.quarn.rpc.auth.domain "$realm"
    else
      set_key "$f" ryx.quarn.rpc.enableAuthentication false
      set_key "$f" ryx.quarn.rpc.enableAuthorization false
    fi
  done
  [ "$kerberos" = 1 ] && set_key "$conf" ryx.quarn.rpc.auth.meta.principle.mapping "127.0.0.1:$(uname -n)"
  uname -n > "$home/conf/ryx_node_list"
}

# start_daemon NAME: ryxd of the tree as the unit runs it, in the background.
start_daemon() {
  local home="$base/$1" env=() line
  while IFS= read -r line; do
    env+=("${line//\/opt\/ryx/$home}")
  done < <(unit | sed -n 's/^Environment=//p')
  # The unit's Kerberos lines, with the realm's configuration.
  if [ "$kerberos" = 1 ]; then
    while IFS= read -r line; do
      line="${line//\/etc\/krb5.conf/$base/kdc/krb5.conf}"
      env+=("${line//\/opt\/ryx/$home}")
    done < <(unit | sed -n 's/^#Environment=\(KRB5\)/\1/p')
  fi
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
# The node's secrets stay the daemon user's: of conf/tls, conf/keys and the
# key stores only the CA certificate is open to the group, and nothing to others.
for node in meta worker; do
  found="$(cd "$base/$node" && find conf/tls conf/keys tools/sorel -mindepth 1 \( -perm /007 -o \
    \( -perm /070 -not -path conf/tls/ca.pem -not -path conf/keys/client.keytab \) \) -printf '%p %m\n')"
  [ -z "$found" ] || fail "the $node node's secrets are open to others than $user: $found"
done

# runs_as NAME PID: the daemon runs as the unit's user.
runs_as() {
  local uid
  uid="$(awk '/^Uid:/ { print $2 }' "/proc/$2/status" 2> /dev/null)"
  [ "$uid" = "$(id -u "$user")" ] || fail "the $1 node runs as uid '$uid', not $user's"
}

# run_client PROGRAM ARGS...: an example program of docs/client.md on the
# worker's node as a user of another uid whose one group is the daemon's,
# with the node's client environment (the tree's lib/ first); its standard
# output in $out, its exit status checked.
examples="$base/examples"
install -d -m 755 "$examples"
install -m 755 "$build"/bin/{shuffle,broadcast,tuning}_example "$examples/" || fail "no example programs in $build/bin"
wlib="$base/worker/quarn/$version/$type/lib"
client_env=(RYX_HOME="$base/worker" RYX_VERSION="$version" RYX_BINARY_TYPE="$type" USER=ryxclient HOME=/
  LD_LIBRARY_PATH="$wlib:$wlib/mf" UCX_TLS=tcp UCX_NET_DEVICES=lo UCX_WARN_UNUSED_ENV_VARS=n PATH=/usr/bin:/bin)
for v in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -n "${!v-}" ] && client_env+=("$v=${!v}")
done
[ "$kerberos" = 1 ] && client_env+=(KRB5_CONFIG="$base/kdc/krb5.conf")
client_step=0
run_client() {
  client_step=$((client_step + 1))
  out="$base/client.$client_step.out"
  (cd / && exec setpriv --reuid="$client_uid" --regid="$(id -g "$user")" --clear-groups env -i "${client_env[@]}" \
    "$examples/$1" "${@:2}") < /dev/null > "$out" 2> "$base/client.$client_step.err"
  local status=$?
  if [ "$status" != 0 ]; then
    fail "$* as uid $client_uid exited $status; its standard error (last lines):"
    tail -n 15 "$base/client.$client_step.err"
  fi
  return "$status"
}
expect() {  # expect WHAT TEXT: the last client's whole standard output
  [ "$(cat "$out")" = "$2" ] || fail "$1 printed '$(cat "$out")', not '$2'"
}
field() { sed -n "s/.*\b$1 \([^ ]*\).*/\1/p" "$out" | head -n 1; }

# The three examples as the page runs them; the one worker here serves the
# roles the page gives two.
run_examples() {
  local app token node
  if run_client shuffle_example begin; then
    app="$(field app)" token="$(field token)"
    run_client shuffle_example map "$app" "$token" && node="$(field node)"
    run_client shuffle_example done "$app"
    run_client shuffle_example reduce "$app" "$token" "$node" 0 2
    expect "shuffle reduce 0 2" "node $node
partition 0: 1 and 2 records of maps 0 and 1
partition 1: 2 and 3 records of maps 0 and 1"
    run_client shuffle_example reduce "$app" "$token" "$node" 2 4
    expect "shuffle reduce 2 4" "node $node
partition 2: 3 and 4 records of maps 0 and 1
partition 3: 4 and 5 records of maps 0 and 1"
    run_client shuffle_example end "$app" "$token"
    expect "shuffle end" "node $node"
  fi
  if run_client broadcast_example write; then
    app="$(field app)" token="$(field token)"
    run_client broadcast_example read "$app" "$token"
    expect "broadcast read" "block 0: 4096 bytes checked
block 1: 100000 bytes checked"
    run_client broadcast_example finish "$app"
  fi
  run_client tuning_example "example_query_$$"
  expect "tuning" "existHistory true
partitionNum 32"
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
  run_examples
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
