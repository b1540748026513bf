# Sourced by scripts/cluster.sh: the demo job's tuning request.
# demo_tuning NODE: a short query history, then a partition number, asked
# from NODE of the meta node's tuning service through libryx_tuning (its
# log lines go to NODE's logs/job_demo.tuning.log). A failure shows the
# meta node's log lines too.
demo_tuning() {
  local node="$1" envs
  mapfile -t envs < <(node_env "$node")
  if ! in_ns "$(node_ns "$node")" env "${envs[@]}" "$build/bin/ryx_job_demo" tuning; then
    show_logs meta 10
    return 1
  fi
}
