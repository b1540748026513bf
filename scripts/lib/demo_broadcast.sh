# Sourced by scripts/cluster.sh: the demo job's broadcast.
# demo_broadcast MIB NODE...: one MIB MiB variable written once, read by
# reader processes on every NODE.
demo_broadcast() {
  say "broadcast: not built yet"
}
