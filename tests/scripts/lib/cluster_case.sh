# Sourced by the cluster test scripts, which set `script` (scripts/cluster.sh)
# first. cluster_case_start PREFIX [BELOW] skips the case (77) without root or
# network namespaces and makes its directory, `state`, which is the cluster's
# state directory or, with BELOW, holds it at that path; `check` and
# `wait_for_line` count failed checks in `failures`.
. "$(dirname "${BASH_SOURCE[0]}")/check.sh"

cluster_case_start() {  # cluster_case_start PREFIX [BELOW]
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIP: the cluster needs root and network namespaces"
    exit 77
  fi
  state="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/$1.XXXXXX")"
  # CTest ends a case past its time limit by killing its process tree, which
  # no trap sees, while the daemons up started (no longer in that tree) run
  # on and load the cases after it: a watcher outside the tree takes the
  # cluster `script` made in `state` down once the case's shell is gone,
  # however it ended.
  local case_pid=$$ watched="$state" cluster="$state${2:+/$2}"
  ( (tail --pid="$case_pid" -f /dev/null
    if [ -d "$cluster" ]; then
      bash "$script" --dir "$cluster" down
    fi
    rm -rf "$watched" "$watched".*) < /dev/null > /dev/null 2>&1 &)
}

# Waits (bounded) until FILE holds TEXT: a daemon writes its line a moment
# after the reply that caused it.
wait_for_line() {  # wait_for_line WHAT TEXT FILE...
  local what="$1" text="$2" _
  shift 2
  for _ in $(seq 1 150); do
    grep -qsF -- "$text" "$@" && return 0
    sleep 0.2
  done
  echo "FAIL: $what: no \"$text\" in $*"
  failures=$((failures + 1))
}

# Starts the cluster without Kerberos in `state` with the cluster script
# `script`, its output in $state.up; stops and removes it at exit. A failed
# start ends the case.
cluster_case_up() {
  trap cluster_case_cleanup EXIT
  trap 'exit 1' INT TERM
  bash "$script" --dir "$state" --no-kerberos up > "$state.up" 2>&1
  local status=$?
  check "up exit status" 0 "$status"
  if [ "$status" != 0 ]; then
    cat "$state.up"
    exit 1
  fi
}

cluster_case_cleanup() {
  bash "$script" --dir "$state" down > /dev/null 2>&1 || true
  rm -rf "$state" "$state".*
}
