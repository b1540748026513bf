# Sourced by the cluster test scripts, which count their failed checks in
# `failures`.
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
