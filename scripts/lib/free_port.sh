# Sourced by scripts/services/*.sh.

# free_port_pick ADDRESS: sets free_port to a port below the kernel's
# ephemeral range (which outgoing connections take from) that nothing answers
# on at ADDRESS and no other pick holds. The hold is a lock on a file of the
# port lock directory, which the tests' port picks (tests/support/free_port.cc)
# honour too, on descriptor free_port_fd: the server started next inherits it,
# so the port stays held as long as that server runs. A new pick drops the
# previous hold. Fails when no port is left.
free_port_pick() {
  local address="$1" dir low span start i port
  dir="${RYX_TEST_PORT_LOCKS:-/tmp/ryx-test-ports-$(id -u)}"
  mkdir -m 700 -p "$dir" 2> /dev/null || true
  # Only a directory of this user's own that nobody else can write to.
  if [ -L "$dir" ] || [ ! -O "$dir" ] || [ -n "$(find "$dir" -maxdepth 0 -perm /022 2> /dev/null)" ]; then
    dir=""
  fi
  free_port_drop
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range || low=32768
  span=$((low - 10000))
  [ "$span" -gt 0 ] || return 1
  start=$(((RANDOM * 32768 + RANDOM) % span))
  for ((i = 0; i < span; i++)); do
    port=$((10000 + (start + i) % span))
    [ "$port" -ge 60000 ] && [ "$port" -le 61000 ] && continue  # the daemons' UCX port range
    if [ -n "$dir" ]; then
      exec {free_port_fd}> "$dir/$port" || { free_port_fd=""; continue; }
      if ! flock -n "$free_port_fd"; then
        free_port_drop
        continue
      fi
    fi
    if ! (exec 3<> "/dev/tcp/$address/$port") 2> /dev/null; then
      free_port=$port
      return 0
    fi
    free_port_drop
  done
  return 1
}

# free_port_drop: this shell lets go of its hold (a server that inherited it keeps it).
free_port_drop() {
  if [ -n "${free_port_fd:-}" ]; then
    exec {free_port_fd}>&-
    free_port_fd=""
  fi
}
