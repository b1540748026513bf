#!/bin/bash
# Standalone ZooKeeper server on 127.0.0.1 for the tests.
#   zookeeper.sh start DIR   writes DIR/zoo.cfg, starts the server on a free
#                            loopback port, waits until it serves, writes its
#                            pid to DIR/zk.pid and prints only
#                            "export RYX_TEST_ZK_HOSTS=127.0.0.1:PORT".
#   zookeeper.sh stop DIR    stops the server by that pid, when that pid is
#                            still a server of DIR/zoo.cfg.
# RYX_SERVICE_ADDRESS (default 127.0.0.1) is the loopback address it binds
# instead, for a node namespace whose peers reach it over a veth.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/service_pid.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../lib/free_port.sh"

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
address="${RYX_SERVICE_ADDRESS:-127.0.0.1}"

four() {  # four-letter command; empty output when nothing answers
  (exec 3<>"/dev/tcp/$address/$1" && printf '%s' "$2" >&3 && timeout 1 cat <&3) 2>/dev/null || true
}

start() {
  local jar slf4j port pid
  jar=$(dpkg -L libzookeeper-java | grep '/zookeeper\.jar$' | head -n1)
  slf4j=$(dpkg -L libslf4j-java | grep '/slf4j-simple\.jar$' | head -n1)
  if [ -z "$jar" ] || [ -z "$slf4j" ]; then
    echo "zookeeper.sh: the zookeeper or slf4j jar is not installed" >&2
    exit 1
  fi
  rm -rf "$dir/data" "$dir/logs"
  mkdir -p "$dir/data" "$dir/logs"
  # A race with a binder that takes no hold shows as a server that exits,
  # and start retries on another port.
  for _ in 1 2 3 4 5; do
    free_port_pick "$address" || { echo "zookeeper.sh: no free loopback port found" >&2; exit 1; }
    port=$free_port
    # tickTime 250 lets tests see a session expire within about a second; the
    # raised maximum lets a test ask for a session a loaded machine keeps alive.
    cat > "$dir/zoo.cfg" <<CFG
tickTime=250
maxSessionTimeout=60000
dataDir=$dir/data
clientPort=$port
clientPortAddress=$address
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,stat,mntr,conf
CFG
    java -Xmx256m -cp "$jar:$slf4j" -Dorg.slf4j.simpleLogger.defaultLogLevel=warn \
      -Dzookeeper.log.dir="$dir/logs" \
      org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" > "$dir/logs/zk.log" 2>&1 < /dev/null &
    pid=$!
    free_port_drop  # the server holds it now
    echo "$pid" > "$dir/zk.pid"
    # ruok answers before the server serves; srvr tells when it does.
    for _ in $(seq 1 300); do
      if four "$port" srvr | grep -q '^Mode: standalone'; then
        echo "export RYX_TEST_ZK_HOSTS=$address:$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # e.g. the port was taken meanwhile
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "zookeeper.sh: ZooKeeper did not start:" >&2
  cat "$dir/logs/zk.log" >&2
  exit 1
}

stop() {
  stop_pidfile "$dir/zk.pid" "$dir/zoo.cfg"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
