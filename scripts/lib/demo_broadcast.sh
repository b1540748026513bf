# Sourced by scripts/cluster.sh: the demo job's broadcast.
# demo_broadcast MIB NODE...: one MIB MiB variable written once by a driver
# on the first NODE, then 4 reader processes on every NODE map and verify it
# through libryx_broadcast and show their summed PSS beside 4 x MIB (one copy
# per node). The driver deletes the variable and completes the application
# at the end; after a failure it still tries, quietly (the failure is told).
demo_broadcast() {
  local mib="$1"; shift
  local driver="$1" app id=1 node rc=0
  app="demo_broadcast_$(date +%s)_$$"
  # The application's namespace token, given by the environment: no command
  # line shows it.
  local RYX_DEMO_TOKEN
  RYX_DEMO_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  export RYX_DEMO_TOKEN
  demo_broadcast_role "$driver" write "$app" "$id" "$mib" || rc=1
  if [ "$rc" = 0 ]; then
    for node in $(printf '%s\n' "$@" | awk '!seen[$0]++'); do
      demo_broadcast_role "$node" read "$app" "$id" "$mib" 4 || { rc=1; break; }
    done
  fi
  if [ "$rc" = 0 ]; then
    demo_broadcast_role "$driver" finish "$app" "$id" || rc=1
  else
    demo_broadcast_role "$driver" finish "$app" "$id" > /dev/null 2>&1 || true
  fi
  return "$rc"
}

demo_broadcast_role() {  # demo_broadcast_role NODE ROLE ARGS...
  local node="$1" role="$2"; shift 2
  local -a envs
  mapfile -t envs < <(node_env "$node")
  local status=0
  in_ns "$(node_ns "$node")" env "${envs[@]}" "$build/bin/ryx_job_demo" broadcast "$role" "$node" "$@" || status=$?
  # A role that died without its own FAILED line (a signal, a sanitizer) is still told.
  if [ "$status" != 0 ]; then
    say "FAILED  broadcast $role on $node: ryx_job_demo exited with status $status (its log: $(node_home "$node")/logs/ryx_job_demo.broadcast.log)"
  fi
  return "$status"
}
