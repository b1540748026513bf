#!/bin/bash
# The example programs of docs/client.md run as a user runs them:
# scripts/cluster.sh up (--no-kerberos, the smallest demo) in a temporary
# state directory, then the example's roles, each a process of its own in a
# worker's namespace through the banner's client line. Checks every role's
# exit status, its whole standard output, and that it logged no ERROR line.
# Usage: client_examples_test.sh SOURCE_DIR BUILD_DIR shuffle|broadcast|tuning
set -uo pipefail
src="$1"
export RYX_BUILD_DIR="$2"
example="$3"
program="$2/bin/${example}_example"
export RYX_DEMO_MIB=4
script="$src/scripts/cluster.sh"

. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start "ex$example"

cluster_case_up
# The banner's lines for a client of one's own: worker's, then worker2's.
mapfile -t lines < <(sed -n 's/^ *\(ip netns exec .*\) YOUR_CLIENT$/\1/p' "$state.up")
read -r -a on_worker <<< "${lines[0]:-}"
read -r -a on_worker2 <<< "${lines[1]:-}"
check "the banner gives two client lines" 2 "${#lines[@]}"

steps=0
# run NODE ARGS...: one role on NODE, its output in $state.<step>.out/err;
# its exit status is checked.
run() {
  local node="$1"
  shift
  local -n client="on_$node"
  steps=$((steps + 1))
  out="$state.$steps.out"
  "${client[@]}" "$program" "$@" > "$out" 2> "$state.$steps.err"
  check "${example}_example $1 on $node: exit status" 0 $?
  # A role that succeeds logs nothing of level ERROR or above, and no
  # warning of devices the cluster leaves to the environment.
  check "${example}_example $1 on $node: ERROR lines (or the devices warning)" "" \
    "$(grep -E '^\[[^]]*\]\[(error|critical)\]|\[warning\].*rpcNetDevices is empty' "$state.$steps.err")"
}
# expect TEXT: the last role's whole standard output.
expect() {
  check "${example}_example output" "$1" "$(cat "$out")"
}
field() {  # field NAME: the word after NAME in the last role's output
  sed -n "s/.*\\b$1 \\([^ ]*\\).*/\\1/p" "$out" | head -n 1
}

case "$example" in
  shuffle)
    run worker begin
    app="$(field app)" token="$(field token)"
    run worker map "$app" "$token"
    node="$(field node)"
    expect "node $node"
    run worker done "$app"
    expect ""
    run worker reduce "$app" "$token" "$node" 0 2
    expect "node $node
partition 0: 1 and 2 records of maps 0 and 1
partition 1: 2 and 3 records of maps 0 and 1"
    run worker2 reduce "$app" "$token" "$node" 2 4
    expect "node $(field node)
partition 2: 3 and 4 records of maps 0 and 1
partition 3: 4 and 5 records of maps 0 and 1"
    check "worker2 is another node" 1 "$([ "$(field node)" != "$node" ] && echo 1)"
    run worker end "$app" "$token"
    expect "node $node"
    ;;
  broadcast)
    run worker write
    app="$(field app)" token="$(field token)"
    for node in worker worker2; do
      run "$node" read "$app" "$token"
      expect "block 0: 4096 bytes checked
block 1: 100000 bytes checked"
    done
    run worker finish "$app"
    expect ""
    ;;
  tuning)
    run worker "example_query_$$"
    expect "existHistory true
partitionNum 32"
    # Its own log set-up keeps the library's INFO lines out.
    check "INFO lines on standard error" 0 "$(grep -c "INFO" "$state.$steps.err")"
    ;;
  *)
    echo "usage: $0 SOURCE_DIR BUILD_DIR shuffle|broadcast|tuning" >&2
    exit 2
    ;;
esac

if [ "$failures" != 0 ]; then
  for ((i = 1; i <= steps; i++)); do
    echo "--- step $i: standard output"
    cat "$state.$i.out"
    echo "--- step $i: standard error (last 30 lines)"
    tail -n 30 "$state.$i.err"
  done
  tail -n 30 "$state"/worker/logs/ryxd.*.log "$state"/worker2/logs/ryxd.*.log "$state"/meta/logs/ryxd.*.log
  exit 1
fi
echo "$example example verified"
