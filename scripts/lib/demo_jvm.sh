# Sourced by scripts/cluster.sh: the demo job's shuffle from a JVM.
# demo_jvm MIB NODE...: the shuffle of demo_shuffle, MIB MiB, run by a small
# Java program (tools/cluster/java/ShuffleDemo.java, compiled here with the
# JDK's javac) through the shuffle bridge: a driver JVM creates the bags on
# the first NODE, an executor JVM there runs the map tasks, and the reduce
# partitions are spread over the NODEs, one executor JVM per NODE.

# The classes, compiled into the state directory when a source is newer.
jvm_classes() {
  local out="$state/jvm/classes" src="$root/tools/cluster/java" log
  local sources=("$src/ShuffleDemo.java" "$src/com/tarvek/ryx/quarn/shuffle/NativeShuffle.java")
  if [ -f "$out/ShuffleDemo.class" ] && [ -z "$(find "${sources[@]}" -newer "$out/ShuffleDemo.class")" ]; then
    return 0
  fi
  command -v javac > /dev/null || { say "FAILED  jvm result word 1: no javac (scripts/setup.sh installs openjdk-17-jdk-headless)"; return 1; }
  mkdir -p "$out"
  # javac always warns about sun.misc.Unsafe, which the map tasks write with: show its words on failure only.
  if ! log="$(javac -Xlint:-removal -Xlint:-deprecation -d "$out" "${sources[@]}" 2>&1)"; then
    say "FAILED  jvm result word 1: javac: $log"
    return 1
  fi
}

# The environment a JVM needs besides the node's: a sanitizer build's bridge
# needs its runtime loaded first (with the C++ runtime beside it, for the
# bridges' exceptions), and the JVM keeps the signals it uses for itself.
jvm_env() {
  local asan
  asan="$(ldd "$build/lib/libryx_shuffle_jni.so" | awk '/libasan/ { print $3 }')"
  [ -n "$asan" ] || return 0
  printf '%s\n' "LD_PRELOAD=$asan:$(ldd "$build/lib/libryx_shuffle_jni.so" | awk '/libstdc\+\+/ { print $3 }')" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"
}

# jvm_run NODE ARGS...: ShuffleDemo in NODE's namespace as its client. Only
# its verdict lines are shown; the client library's log lines, which it
# writes to standard output, go to DIR/jvm/NODE.log (the last ones are shown
# on failure).
jvm_run() {
  local node="$1" envs extra log="$state/jvm/$1.log" rc
  shift
  mapfile -t envs < <(node_env "$node")
  mapfile -t extra < <(jvm_env)
  printf '== ShuffleDemo %s\n' "$*" >> "$log"
  in_ns "$(node_ns "$node")" env "${envs[@]}" "${extra[@]}" \
    java -XX:+UseSerialGC -Xmx256m -cp "$state/jvm/classes" ShuffleDemo "$@" 2>&1 |
    tee -a "$log" | { grep --line-buffered -E '^(jvm:|FAILED|holding) ' || true; }
  rc="${PIPESTATUS[0]}"
  if [ "$rc" != 0 ]; then
    printf -- '--- %s (last lines)\n' "$log" >&2
    tail -n 15 "$log" >&2
  fi
  return "$rc"
}

demo_jvm() {
  local mib="$1" partitions=16 app="jvm_demo_$$" status=0
  shift
  local nodes=("$@") map_node="$1"
  jvm_classes || return 1
  jvm_run "$map_node" driver "$app" 0 "$partitions" || { show_logs "$map_node"; return 1; }
  # Each node reads its share of the partitions, the map node first.
  local count="${#nodes[@]}" reads=() i
  for i in "${!nodes[@]}"; do
    reads+=("read:$((i * partitions / count)):$(((i + 1) * partitions / count))")
  done
  if [ "$count" = 1 ]; then
    jvm_run "$map_node" executor "$app" 0 "$partitions" "$mib" "$map_node" map "${reads[0]}" finish ||
      { show_logs "$map_node"; return 1; }
    say "jvm: the shuffle from a JVM verified: $mib MiB over $partitions partitions, read back on $map_node"
    return 0
  fi
  # Several nodes: the map node's executor holds the application (until its
  # input ends) while the other nodes read what it wrote.
  local dir="$state/jvm/run.$$" node_id pid hold
  mkdir -p "$dir"
  rm -f "$dir/hold"
  mkfifo "$dir/hold"
  jvm_run "$map_node" executor "$app" 0 "$partitions" "$mib" "$map_node" map "${reads[0]}" hold finish \
    < "$dir/hold" > "$dir/map.out" 2>&1 &
  pid=$!
  exec {hold}> "$dir/hold"
  local waited=0
  while kill -0 "$pid" 2> /dev/null && ! grep -q "^holding " "$dir/map.out" && [ "$waited" -lt 1500 ]; do
    sleep 0.2
    waited=$((waited + 1))
  done
  grep -v "^holding " "$dir/map.out" || true
  node_id="$(sed -n 's/^jvm: hash stage: .* map tasks on .* (node \([0-9]*\)) wrote .*/\1/p' "$dir/map.out")"
  if [ -z "$node_id" ]; then
    status=1
  else
    for i in "${!nodes[@]}"; do
      [ "$i" = 0 ] && continue
      jvm_run "${nodes[$i]}" executor "$app" 0 "$partitions" "$mib" "${nodes[$i]}" "${reads[$i]}:$node_id:$map_node" unregister ||
        { show_logs "${nodes[$i]}"; status=1; break; }
    done
  fi
  exec {hold}>&-
  wait "$pid" || status=1
  sed -n '/^holding /,$p' "$dir/map.out" | tail -n +2
  rm -rf "$dir"
  if [ "$status" != 0 ]; then
    show_logs "$map_node"
    return 1
  fi
  say "jvm: the shuffle from a JVM verified: $mib MiB over $partitions partitions, read back on ${nodes[*]}"
}
