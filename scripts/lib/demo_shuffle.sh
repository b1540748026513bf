# Sourced by scripts/cluster.sh: the demo job's shuffle.
# demo_shuffle MIB MAP_NODE REDUCE_NODE...: map tasks on MAP_NODE write MIB
# MiB of records; reduce tasks spread over the REDUCE_NODEs read them back.
demo_shuffle() {
  say "shuffle: not built yet"
}
