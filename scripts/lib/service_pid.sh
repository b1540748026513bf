# Sourced by scripts/services/*.sh and scripts/cluster.sh.

# pid_started_with PID TEXT: PID runs and TEXT is one argument of its command
# line or one entry of its environment, naming the state directory that
# started it: a pid file read later may name another process by then.
pid_started_with() {
  local pid="$1" text="$2" f
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  for f in cmdline environ; do
    if tr '\0' '\n' 2>/dev/null < "/proc/$pid/$f" | grep -qxF -- "$text"; then
      return 0
    fi
  done
  return 1
}

# stop_pidfile FILE TEXT: ends the process whose pid FILE holds (TERM, then
# KILL after 5 s) when pid_started_with PID TEXT holds, else says FILE is
# stale and ends nothing; removes FILE either way. Nothing when FILE is absent.
stop_pidfile() {
  local pidfile="$1" text="$2" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if ! pid_started_with "$pid" "$text"; then
    echo "$(basename "$0"): $pidfile is stale (pid ${pid:-none} is not the process started there); removed" >&2
    rm -f "$pidfile"
    return 0
  fi
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}
