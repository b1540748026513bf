# Sourced by scripts/cluster.sh: the demo job's tuning request.
# demo_tuning NODE: a short query history, then a partition number, asked
# from NODE.
demo_tuning() {
  say "tuning: not built yet"
}
