# Sourced by scripts/cluster.sh: the demo job's shuffle from a JVM.
# demo_jvm MIB NODE: the shuffle of demo_shuffle, MIB MiB, run by a small
# Java program through the shuffle bridge on NODE.
demo_jvm() {
  say "jvm: not built yet"
}
