# Sourced by scripts/services/*.sh.
# stop_pidfile FILE: ends the process whose pid FILE holds (TERM, then KILL
# after 5 s) and removes FILE; nothing when FILE is absent.
stop_pidfile() {
  local pidfile="$1" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}
