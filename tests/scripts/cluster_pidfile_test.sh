#!/bin/bash
# What scripts/cluster.sh and the service scripts do with pid files that no
# longer name what they started, and with a state directory whose path has a
# blank. Starts nothing of a cluster: stand-in processes hold the stale pids.
# Usage: cluster_pidfile_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
script="$src/scripts/cluster.sh"
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/pidfile.XXXXXX")"
. "$src/tests/scripts/lib/check.sh"
holders=()
cleanup() {
  local pid
  for pid in "${holders[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Another program whose pid a stale pid file names.
holder() {
  sleep 600 < /dev/null > /dev/null 2>&1 &
  holders+=("$!")
}

# The service scripts alone.
for service in zookeeper kdc; do
  dir="$tmp/$service"
  mkdir -p "$dir"
  holder
  pidfile="$dir/zk.pid"
  [ "$service" = kdc ] && pidfile="$dir/kdc.pid"
  echo "${holders[-1]}" > "$pidfile"
  out="$(bash "$src/scripts/services/$service.sh" stop "$dir" 2>&1)"
  check "$service.sh stop exit status" 0 $?
  grep -q "is stale" <<< "$out"
  check "$service.sh stop says the pid file is stale" 0 $?
  kill -0 "${holders[-1]}" 2>/dev/null
  check "$service.sh stop left pid ${holders[-1]} alone" 0 $?
  check "$service.sh stop removed the pid file" no "$([ -e "$pidfile" ] && echo yes || echo no)"
done

# down with every pid file stale (cluster.sh needs root).
if command -v ip > /dev/null && [ "$(id -u)" -eq 0 ]; then
  state="$tmp/state"
  mkdir -p "$state/zookeeper" "$state/kdc" "$state/meta/work" "$state/worker/work"
  touch "$state/.ryx-cluster"
  for f in zookeeper/zk.pid kdc/kdc.pid meta/work/daemon.pid worker/work/daemon.pid; do
    holder
    echo "${holders[-1]}" > "$state/$f"
  done
  out="$(bash "$script" --dir "$state" down 2>&1)"
  echo "$out"
  for want in "^ZooKeeper pid file is stale" "^KDC pid file is stale" "^meta ryxd pid file is stale" \
    "^worker ryxd pid file is stale"; do
    grep -q "$want" <<< "$out"
    check "down says '$want'" 0 $?
  done
  grep -q ") stopped$" <<< "$out"
  check "down stopped nothing" 1 $?
  for pid in "${holders[@]}"; do
    kill -0 "$pid" 2>/dev/null
    check "down left pid $pid alone" 0 $?
  done
  for f in zookeeper/zk.pid kdc/kdc.pid meta/work/daemon.pid worker/work/daemon.pid; do
    check "down removed $f" no "$([ -e "$state/$f" ] && echo yes || echo no)"
  done
fi

# A state directory with a blank is refused before anything starts.
for dir in "$tmp/a b" "$tmp/tab	here/c"; do
  out="$(bash "$script" --dir "$dir" up 2>&1)"
  check "up in '$dir' exit status" 1 $?
  grep -q "contains a blank" <<< "$out"
  check "up in '$dir' says why" 0 $?
  check "up in '$dir' made nothing" no "$([ -e "$dir" ] && echo yes || echo no)"
done
(cd "$tmp" && bash "$script" --dir "rel dir" status > /dev/null 2>&1)
check "a relative directory with a blank is refused" 1 $?
check "the relative directory was not made" no "$([ -e "$tmp/rel dir" ] && echo yes || echo no)"

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
