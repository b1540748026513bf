#!/bin/bash
# scripts/cluster.sh up as on a fresh clone: a copy of the source tree with
# no build/cluster and a build/release that lacks one of the cluster's files
# (a copy of this build, hard links but for what ninja writes in place), so
# up builds a little and then starts the cluster in its default state
# directory; down stops it. Before that, up with a state directory that is
# not the script's own is refused before it builds or writes anything.
# Usage: cluster_fresh_clone_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
suite_build="$2"
export RYX_DEMO_MIB=16
unset RYX_BUILD_DIR
# The watcher's down: the same script as the clone's.
script="$src/scripts/cluster.sh"
. "$src/tests/scripts/lib/cluster_case.sh"
cluster_case_start clone build/cluster
clone="$state"
cleanup() {
  [ -d "$clone/build/cluster" ] && bash "$clone/scripts/cluster.sh" down > /dev/null 2>&1
  rm -rf "$clone"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The build names its sources relative to itself: its copy sits as deep below
# the clone, in the README's build/release where the build is build/<name>.
src="$(cd "$src" && pwd)"
suite_build="$(cd "$suite_build" && pwd)"
rel="${suite_build#"$src"/}"
if [ "$rel" = "$suite_build" ]; then
  echo "SKIP: the build $suite_build is not below the sources $src, so no copy of it finds a clone's"
  exit 77
fi
case "$rel" in
  build/*/*) release="$clone/$rel"; export RYX_BUILD_DIR="$release" ;;
  build/*) release="$clone/build/release" ;;
  *) release="$clone/$rel"; export RYX_BUILD_DIR="$release" ;;
esac
# Hard links keep the files' times: the copy finds its sources as old as its outputs.
copy() {  # copy FILE DIR
  cp -al "$1" "$2/" 2> /dev/null || cp -a "$1" "$2/"
}
for f in "$src"/*; do
  case "${f##*/}" in
    build | "${rel%%/*}") ;;
    *) copy "$f" "$clone" ;;
  esac
done
mkdir -p "$release"
for f in "$suite_build"/* "$suite_build"/.ninja_*; do
  case "${f##*/}" in
    test-state | Testing) continue ;;
  esac
  copy "$f" "$release"
done
for f in .ninja_log .ninja_deps; do
  rm -f "$release/$f"
  cp -p "$suite_build/$f" "$release/$f"
done
missing=bin/ryx_version
rm -f "$release/$missing"

foreign="$clone/foreign"
mkdir -p "$foreign"
echo "someone else's" > "$foreign/notes"
out="$(bash "$clone/scripts/cluster.sh" --dir "$foreign" up 2>&1)"
check "up in a foreign directory: exit status" 1 $?
grep -q "is not empty and was not made by cluster.sh" <<< "$out"
check "up says the directory is not its own" 0 $?
check "nothing written into it" "notes" "$(ls -A "$foreign" | paste -sd ' ')"
check "nothing built for it" no "$([ -e "$release/$missing" ] && echo yes || echo no)"

# The clone's own build still lacks the file, whatever the step above did.
rm -f "$release/$missing"
bash "$clone/scripts/cluster.sh" up > "$clone/up.out" 2>&1
check "up exit status" 0 $?
cat "$clone/up.out"
grep -q "^== the build in $release is missing or incomplete" "$clone/up.out"
check "up built what was missing" 0 $?
check "the build made $missing" yes "$([ -x "$release/$missing" ] && echo yes || echo no)"
check "up's last line" "demo: every step passed" "$(tail -n 1 "$clone/up.out")"
grep -q "^\[[0-9]*/[0-9]*\] .*$missing" "$clone/build/cluster/build.log"
check "the build's log stays in the state directory" 0 $?
out="$(bash "$clone/scripts/cluster.sh" down 2>&1)"
check "down exit status" 0 $?
echo "$out"
check "the state directory stays up's own for the next up" yes \
  "$([ -f "$clone/build/cluster/.ryx-cluster" ] && echo yes || echo no)"
[ "$failures" -eq 0 ] && echo "PASS" && exit 0
exit 1
