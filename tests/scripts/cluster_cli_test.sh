#!/bin/bash
# What scripts/cluster.sh says before it starts anything: its help, an
# unknown command, and a caller without root. Starts nothing of a cluster.
# Usage: cluster_cli_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
script="$src/scripts/cluster.sh"
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-/tmp}/cli.XXXXXX")"
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
. "$src/tests/scripts/lib/check.sh"

# Every command, option and environment variable, on standard output, exit 0.
for asked in --help -h help "--dir $tmp/x help"; do
  bash "$script" $asked > "$tmp/out" 2> "$tmp/err"
  check "'$asked' exit status" 0 $?
  for want in up down status demo --dir --kerberos --no-kerberos RYX_BUILD_DIR RYX_DEMO_MIB; do
    grep -q -- "$want" "$tmp/out"
    check "'$asked' names $want" 0 $?
  done
  check "'$asked' writes nothing to standard error" 0 "$(wc -c < "$tmp/err")"
done
help="$(cat "$tmp/out")"

# The same text on standard error after the line that says what was wrong, exit 2.
for wrong in start "" "up down" "--dir"; do
  bash "$script" $wrong > "$tmp/out" 2> "$tmp/err"
  check "'$wrong' exit status" 2 $?
  check "'$wrong' prints the help on standard error" "$help" "$(tail -n +2 "$tmp/err")"
  check "'$wrong' writes nothing to standard output" 0 "$(wc -c < "$tmp/out")"
done

# Without root: one line saying so, and nothing made. The unprivileged user
# runs a copy of the script and the files it reads in a directory of its own
# under /tmp: the checkout and the test's directory may be closed to it.
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  open="$(mktemp -d /tmp/cli-noroot.XXXXXX)"
  trap 'rm -rf "$tmp" "$open"' EXIT
  chmod 755 "$open"
  mkdir "$open/scripts"
  cp "$script" "$open/scripts/cluster.sh"
  cp -r "$src/scripts/lib" "$open/scripts/lib"
  chmod -R a+rX "$open/scripts"
  # Its own to write in: a state directory made there would show.
  mkdir "$open/home"
  chown 65534:65534 "$open/home"
  for cmd in up status down demo; do
    out="$(cd "$open" && setpriv --reuid 65534 --regid 65534 --clear-groups \
      bash "$open/scripts/cluster.sh" --dir "$open/home/state" "$cmd" 2>&1)"
    check "$cmd without root exit status" 1 $?
    check "$cmd without root says it needs root" 1 "$(grep -c "needs root" <<< "$out")"
    check "$cmd without root made nothing" no "$([ -e "$open/home/state" ] && echo yes || echo no)"
  done
fi

[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
