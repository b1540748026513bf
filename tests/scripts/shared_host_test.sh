#!/bin/bash
# The key manager's process lock on a host that root used first: a tree made
# by `cmake --install` of this build, its vyq_tool and ryxd run as the tree's
# user (nobody) where root made a semaphore set (mode 0660, group root) on
# the key every user once shared. Both work; where root holds the user's own
# key, both name that set and how to remove it.
# Usage: shared_host_test.sh BUILD_DIR SOURCE_DIR VERSION BINARY_TYPE
#
# Runs in an IPC namespace of its own, so the host's semaphores stay as they
# are.
set -uo pipefail
build="$(cd "$1" && pwd -P)"
src="$(cd "$2" && pwd -P)"
version="$3"
type="$4"

if [ -z "${RYX_SHARED_HOST_NAMESPACE-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --ipc true 2> /dev/null; then
    echo "SKIP: the case needs root and IPC namespaces"
    exit 77
  fi
  for tool in setpriv perl; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool is missing"; exit 77; }
  done
  exec unshare --ipc env RYX_SHARED_HOST_NAMESPACE=1 bash "$0" "$@"
fi
. "$src/tests/scripts/lib/check.sh"
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

base="$(mktemp -d /tmp/ryx-shared.XXXXXX)"
trap 'rm -rf "$base"' EXIT
chmod 755 "$base"
home="$base/ryx"
lib="$home/quarn/$version/$type/lib"
uid=65534
if ! cmake --install "$build" --prefix "$home" > "$base/install.out" 2>&1; then
  cat "$base/install.out"
  fail "cmake --install $build --prefix $home"
  exit 1
fi
install -d -o "$uid" -g "$uid" "$home"/{logs,work,work/pids,tools/logs}
install -d -m 700 -o "$uid" -g "$uid" "$home/tools/sorel"

# root_set KEY: a set of root's on KEY, as an earlier run of root's made it.
root_set() {
  perl -e 'defined semget(hex($ARGV[0]), 1, 01000 | 02000 | 0660) or die "semget: $!\n"' "$1"
}
root_set 0x20161316

user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i HOME="$home" USER=nobody RYX_HOME="$home"
  RYX_VERSION="$version" RYX_BINARY_TYPE="$type" LD_LIBRARY_PATH="$lib/mf" PATH=/usr/bin:/bin)
for v in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -n "${!v-}" ] && user+=("$v=${!v}")
done

# vyq_tool NAME: encrypts a password as the tree's user; its exit status in $status.
vyq_tool() {
  (cd "$home/tools/logs" && printf 'secret\nsecret\n' | "${user[@]}" "$home/bin/vyq_tool" 0 --encrypt) \
    > "$base/$1.out" 2>&1
  status=$?
}

printf '127.0.0.1\n' > "$home/conf/ryx_node_list"
sorel="$home/tools/sorel"
printf '%s\n' "ryx.zookeeper.security.enable = false" "ryx.quarn.rpc.enableTLS = false" \
  "ryx.quarn.rpc.enableAuthentication = false" "ryx.quarn.rpc.enableAuthorization = false" \
  "ryx.quarn.rpc.auth.kerb.keytab.encrypted = true" "ryx.quarn.vyq.ksf.primary.path = $sorel/master/ksfa" \
  "ryx.quarn.vyq.ksf.standby.path = $sorel/standby/ksfb" "ryx.quarn.vyq.ksf.backup.path = $sorel/backup" \
  "ryx.quarn.rpc.transport.protocol = tcp" "ryx.quarn.server.swap.path = $home/work" \
  "ryx.quarn.rpc.openssl.path = $lib/common/openssl/libssl.so" \
  "ryx.quarn.rpc.crypto.path = $lib/common/openssl/libcrypto.so" \
  "ryx.quarn.meta.node_lists = 127.0.0.1" "ryx.zookeeper.server.url = 127.0.0.1:9" \
  "ryx.zookeeper.connect.timeout = 1" > "$home/conf/ryx.conf"

# daemon NAME: ryxd of the tree as its user, to its first failure (no
# ZooKeeper listens); its exit status in $status, its log in $log.
daemon() {
  rm -f "$home"/logs/*
  (cd / && exec "${user[@]}" timeout 120 "$home/bin/ryxd") < /dev/null > "$base/ryxd-$1.out" 2>&1
  status=$?
  log="$(cat "$home"/logs/ryxd.[!a]*.log 2> /dev/null)"
}

# Root's set on the key every user once shared stands in nobody's way.
vyq_tool works
check "vyq_tool beside root's set on 0x20161316 exits" 0 "$status"
[ "$status" = 0 ] || cat "$base/works.out"
daemon works
check "ryxd beside root's set on 0x20161316 exits" 255 "$status"
grep -q "Failed to connect to zookeeper" <<< "$log" || fail "ryxd did not get past its key stores: $log"

# The user's own set, made by root instead: both name it.
key="$(awk -v uid="$uid" 'NR > 1 && $5 == uid { printf "0x%08x", $1 }' /proc/sysvipc/sem)"
if [ -z "$key" ]; then
  fail "no semaphore set of uid $uid: $(cat /proc/sysvipc/sem)"
else
  ipcrm -S "$key"
  root_set "$key"
  named="System V semaphore key $key (owner uid 0 (root), group gid 0 (root), mode 0660), refuses uid $uid (nobody)"
  vyq_tool refused
  [ "$status" != 0 ] || fail "vyq_tool exits 0 beside root's set on its own key"
  grep -qF "$named" "$base/refused.out" || fail "vyq_tool does not name root's set: $(cat "$base/refused.out")"
  grep -qF "ipcrm -S $key" "$base/refused.out" || fail "vyq_tool does not say how to remove it"
  daemon refused
  check "ryxd beside root's set on its own key exits" 255 "$status"
  check "ryxd's standard output" "Failed to initialize ryx daemon." "$(cat "$base/ryxd-refused.out")"
  grep -qF "Key stores: the key manager's process lock, $named" <<< "$log" ||
    fail "ryxd does not name root's set: $log"
  grep -qF "ipcrm -S $key" <<< "$log" || fail "ryxd does not say how to remove it"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok"
