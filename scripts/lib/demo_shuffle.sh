# Sourced by scripts/cluster.sh: the demo job's shuffle.
# demo_shuffle MIB MAP_NODE REDUCE_NODE...: one application whose 4 map
# tasks per stage on MAP_NODE write MIB MiB of records in all (half per
# stage) to 16 partitions; the 16 reduce tasks are shared out among the
# REDUCE_NODEs (one reduce process each; a node named twice runs two) and
# verify every record. A driver process makes the application's bags, marks
# the map stages done and completes the application; each node's
# application check then frees its blobs, which the step waits for.
# Each role is `ryx_job_demo shuffle ...` in its node's namespace with the
# node's client environment; they hand the application and the map tasks'
# places to each other through a private directory under $state.
demo_shuffle() {
  local mib="$1" map_node="$2"
  shift 2
  local reducers=("$@") dir="$state/demo/shuffle" status=0
  rm -rf "$dir"
  mkdir -p "$dir"
  # The application's namespace token is kept there.
  chmod 700 "$dir"
  shuffle_role "$map_node" driver-begin driver "$dir" begin "$mib" || return 1
  if shuffle_role "$map_node" map map "$dir" "$map_node" && shuffle_role "$map_node" driver-done driver "$dir" done; then
    shuffle_reducers "$dir" "${reducers[@]}" || status=1
  else
    status=1
  fi
  # Completed also after a failure, so the nodes free what it holds.
  shuffle_role "$map_node" driver-end driver "$dir" end || return 1
  [ "$status" = 0 ] || return 1
  local app nodes
  app="$(sed -n 's/^app //p' "$dir/job")"
  mapfile -t nodes < <(printf '%s\n' "$map_node" "${reducers[@]}" | sort -u)
  shuffle_cleaned "$app" 90 "${nodes[@]}"
}

# The client library logs to the console: each role's output goes to a file
# of its own, of which the step shows its own lines; after a failure also
# the file's last lines (the node's log lines the role printed) and its name.
shuffle_role() {  # shuffle_role NODE LABEL ROLE DIR ARGS...
  local node="$1" label="$2" envs out="$4/$2.out"
  shift 2
  mapfile -t envs < <(node_env "$node")
  if in_ns "$(node_ns "$node")" env "${envs[@]}" "$build/bin/ryx_job_demo" shuffle "$@" > "$out" 2>&1; then
    grep -E '^(shuffle:|FAILED) ' "$out" || true
    return 0
  fi
  grep -E '^(shuffle:|FAILED) ' "$out" || true
  tail -n 40 "$out" >&2
  say "(the $label role's whole output, with the client library's log lines: $out)" >&2
  return 1
}

# The reduce processes at once, partitions shared out in order; their lines
# in the order of the nodes given.
shuffle_reducers() {  # shuffle_reducers DIR NODE...
  local dir="$1"
  shift
  local count=$# first=0 i share pids=() status=0
  for i in $(seq 0 $((count - 1))); do
    share=$(((16 - first) / (count - i)))
    shuffle_role "${@:i+1:1}" "reduce-$i" reduce "$dir" "${@:i+1:1}" "$first" "$share" > "$dir/reducer.$i.txt" 2>&1 &
    pids+=($!)
    first=$((first + share))
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$dir/reducer.$i.txt"
  done
  return "$status"
}

# Waits until the application check of each node has cleaned the
# application (its blobs, local blobs and memory-fabric namespace).
shuffle_cleaned() {  # shuffle_cleaned APP SECONDS NODE...
  local app="$1" seconds="$2" node start=$SECONDS
  shift 2
  for node in "$@"; do
    until grep -qs "Success to clean resources for application $app\$" "$(node_home "$node")"/logs/ryxd.*; do
      if [ $((SECONDS - start)) -ge "$seconds" ]; then
        say "FAILED  shuffle: the application $app was not cleaned on $node within $seconds s"
        show_logs "$node" 10
        return 1
      fi
      sleep 1
    done
  done
  say "shuffle: application $app cleaned on $(printf '%s, ' "$@" | sed 's/, $//') ($((SECONDS - start)) s after it completed): its blobs are gone"
}
