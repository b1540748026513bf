#!/bin/bash
# A cluster case killed as CTest kills one past its time limit (SIGKILL to
# its whole process tree) still has its cluster taken down and its state
# removed. The case here is a shell of cluster_case.sh whose cluster script
# records the commands it gets.
# Usage: cluster_case_killed_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: the cluster needs root and network namespaces"
  exit 77
fi
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/killed.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/cluster.sh" <<'STUB'
# Records "COMMAND" in the state directory's parent; down removes nothing.
echo "${@: -1}" >> "$(dirname "$2")/commands"
STUB
mkfifo "$tmp/ready"
RYX_TEST_TMPDIR="$tmp" bash -c '
  script="$2"
  . "$1/tests/scripts/lib/cluster_case.sh"
  cluster_case_start case
  echo "$state" > "$3"
  exec sleep 600' _ "$src" "$tmp/cluster.sh" "$tmp/ready" < /dev/null > /dev/null 2>&1 &
case_pid=$!
state="$(cat "$tmp/ready")"
kill -KILL "$case_pid"
wait "$case_pid" 2>/dev/null
# The watcher notices within about a second; bounded at 30 s.
for _ in $(seq 1 300); do
  [ -d "$state" ] || break
  sleep 0.1
done
failures=0
if [ -d "$state" ]; then
  echo "FAIL: the killed case's state directory $state remains"
  failures=1
fi
if [ "$(cat "$tmp/commands" 2>/dev/null)" != down ]; then
  echo "FAIL: the killed case's cluster script got '$(cat "$tmp/commands" 2>/dev/null)', not down"
  failures=1
fi
[ "$failures" -eq 0 ] && echo PASS && exit 0
exit 1
