#!/bin/bash
# `cmake --install` of this build into a temporary prefix, checked as a real
# host would run it: with the environment of the systemd unit of
# docs/operations.md and nothing of the build.
# Usage: install_tree_test.sh BUILD_DIR SOURCE_DIR VERSION BINARY_TYPE libraries|daemon
#   libraries  the tree's layout; every program and library there resolves
#              its libraries with LD_LIBRARY_PATH naming only lib/mf, the
#              project's libraries from the tree, nothing from the build
#   daemon     the installed ryxd, with only the unit's environment and a
#              minimal ryx.conf, gets past the loader and stops with its own
#              message (a meta node finding no ZooKeeper); the libraries
#              loaded at run time (the clients', the fabric's) load there too
set -uo pipefail
build="$(cd "$1" && pwd -P)"
src="$(cd "$2" && pwd -P)"
version="$3"
type="$4"
mode="$5"
tmp="$(mktemp -d "${RYX_TEST_TMPDIR:-${TMPDIR:-/tmp}}/install.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
home="$tmp/ryx"
lib="$home/quarn/$version/$type/lib"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
rel() { printf '%s' "${1#"$home"/}"; }
# outside_tree PATH: PATH lies in the build or the sources but not in the
# tree (the scratch directory may lie in the build).
outside_tree() {
  case "$1" in
    "$home"/*) return 1 ;;
    "$build"/* | "$src"/*) return 0 ;;
  esac
  return 1
}

if ! cmake --install "$build" --prefix "$home" > "$tmp/install.out" 2>&1; then
  cat "$tmp/install.out"
  echo "FAIL: cmake --install $build --prefix $home"
  exit 1
fi

# What the unit sets (User= brings USER, HOME, LOGNAME and SHELL), and the
# sanitizer build's own options.
unit_env=(RYX_HOME="$home" RYX_VERSION="$version" RYX_BINARY_TYPE="$type" LD_LIBRARY_PATH="$lib/mf"
  USER="$(id -un)" LOGNAME="$(id -un)" HOME="$tmp" SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin)
for v in ASAN_OPTIONS UBSAN_OPTIONS; do
  [ -n "${!v-}" ] && unit_env+=("$v=${!v}")
done

check_libraries() {
  local path
  # The tree the daemon and its clients expect.
  for path in bin/ryxd bin/ryxget bin/vyq_tool bin/ryx_version \
    lib/libcertwatch.so lib/libzkglue.so lib/libsafewire.so lib/libfabrpc.so lib/libplainwire.so lib/libvyqext.so \
    "$(rel "$lib")"/{libryx_shuffle.so,libryx_broadcast.so,libryx_tuning.so,libzkglue.so,libfabrpc.so} \
    "$(rel "$lib")"/mf/{libmemobj.so,libmemweave.so,libmemclient.so,libtierswap.so} \
    "$(rel "$lib")"/common/{libzookeeper_mt.so,libsasl2.so,openssl/libssl.so,openssl/libcrypto.so} \
    conf/ryx.conf.example conf/mf.conf.example logs work/pids leveldb history tools/logs; do
    [ -e "$home/$path" ] || fail "$path is not in the tree"
  done
  # The Java bridges, where this build made them (they need a JDK).
  for path in libryx_shuffle_jni.so libryx_broadcast_jni.so libryx_tuning_jni.so libvyqjni.so libryx_zkauth_jni.so; do
    if [ -e "$build/lib/$path" ] && [ ! -e "$lib/$path" ]; then
      fail "the bridge $path is not in $(rel "$lib")"
    fi
  done
  [ -e "$home/conf/ryx.conf" ] && fail "the install wrote conf/ryx.conf, an operator's file"

  # The libraries of the project, by name: each resolves inside the tree.
  local own=" " f
  while IFS= read -r f; do
    own+="$(basename "$f") "
  done < <(find "$home" -name '*.so' -type f)
  local elves=0 line name target
  while IFS= read -r f; do
    head -c 4 "$f" | grep -q "^.ELF" || continue
    elves=$((elves + 1))
    readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)' | grep -qF -e "$build" -e "$src" &&
      fail "$(rel "$f"): its RUNPATH names the build: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
    env -i LD_LIBRARY_PATH="$lib/mf" ldd "$f" > "$tmp/ldd" 2>&1
    while IFS= read -r line; do
      case "$line" in
        *"not found"*) fail "$(rel "$f"): $line" ;;
        *" => "*)
          read -r name _ target _ <<< "$line"
          if outside_tree "$target"; then
            fail "$(rel "$f"): $name resolves to the build: $target"
          elif [[ "$own" == *" $name "* ]] && [[ "$target" != "$home"/* ]]; then
            fail "$(rel "$f"): the project's $name resolves outside the tree: $target"
          fi
          ;;
      esac
    done < "$tmp/ldd"
  done < <(find "$home" -type f)
  [ "$elves" -ge 20 ] || fail "only $elves programs and libraries in the tree"
  # Links lead out of the tree only to the host's own libraries.
  while IFS= read -r f; do
    target="$(readlink -f "$f")"
    [ -e "$target" ] || fail "$(rel "$f") is a dangling link"
    outside_tree "$target" && fail "$(rel "$f") leads into the build: $target"
  done < <(find "$home" -type l)
}

# run_daemon NAME RYX_CONF_LINES...: the installed ryxd in a fresh tree copy's
# conf, stdout and stderr kept apart; its exit status in $status.
run_daemon() {
  local name="$1"
  shift
  rm -rf "$home/logs" && mkdir -p "$home/logs"
  printf '%s\n' "$@" > "$home/conf/ryx.conf"
  (cd / && exec env -i "${unit_env[@]}" timeout 120 "$home/bin/ryxd") < /dev/null \
    > "$tmp/$name.out" 2> "$tmp/$name.err"
  status=$?
  log=""
  local f
  for f in "$home"/logs/ryxd.*.log; do
    [[ "$f" == */ryxd.audit.* ]] || log+="$(cat "$f" 2>/dev/null)"
  done
}

check_daemon() {
  printf '127.0.0.1\n' > "$home/conf/ryx_node_list"
  # A meta node; nothing listens on the discard port of the loopback address.
  run_daemon meta "ryx.zookeeper.security.enable = false" "ryx.quarn.rpc.enableTLS = false" \
    "ryx.quarn.rpc.enableAuthentication = false" "ryx.quarn.rpc.enableAuthorization = false" \
    "ryx.quarn.rpc.transport.protocol = tcp" "ryx.quarn.server.swap.path = $home/work" \
    "ryx.quarn.rpc.openssl.path = $lib/common/openssl/libssl.so" \
    "ryx.quarn.rpc.crypto.path = $lib/common/openssl/libcrypto.so" \
    "ryx.quarn.meta.node_lists = 127.0.0.1" "ryx.zookeeper.server.url = 127.0.0.1:9" \
    "ryx.zookeeper.connect.timeout = 1"
  if grep -qs -e "error while loading shared libraries" -e "cannot open shared object" "$tmp/meta.out" "$tmp/meta.err"; then
    fail "the loader stopped the daemon: $(cat "$tmp/meta.out" "$tmp/meta.err")"
    return
  fi
  [ "$status" = 255 ] || fail "exit status $status, not a failed start (255)"
  grep -qx "Failed to initialize ryx daemon." "$tmp/meta.out" ||
    fail "standard output lacks the daemon's own failure: $(cat "$tmp/meta.out")"
  # libzkglue found the ZooKeeper client through lib/common and tried it.
  grep -q "Trying to connect zk server" <<< "$log" || fail "the daemon never tried ZooKeeper: $log"
  grep -q "Failed to connect to zookeeper" <<< "$log" || fail "the daemon did not stop on ZooKeeper: $log"

  # What the daemon and the clients load at run time (by path, in a process
  # that holds none of the project's libraries yet) loads in the same
  # environment: ryx_version loads each and calls its version function.
  local f
  for f in libryx_shuffle.so libryx_broadcast.so libryx_tuning.so mf/libmemobj.so mf/libmemweave.so \
    mf/libmemclient.so mf/libtierswap.so; do
    (cd / && exec env -i "${unit_env[@]}" timeout 60 "$home/bin/ryx_version" "lib/$f") < /dev/null \
      > "$tmp/version.out" 2>&1 ||
      fail "ryx_version $f: $(cat "$tmp/version.out")"
  done
}

case "$mode" in
  libraries) check_libraries ;;
  daemon) check_daemon ;;
  *)
    echo "install_tree_test.sh: unknown mode '$mode'"
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok"
