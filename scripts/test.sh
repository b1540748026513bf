#!/bin/bash
# Builds the test configuration (RelWithDebInfo with AddressSanitizer and
# UndefinedBehaviorSanitizer), starts the services the tests need on
# loopback, runs every test through CTest and stops what it started.
# Exits non-zero on any failure. Arguments go to CTest (for example -R NAME).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${RYX_TEST_BUILD_DIR:-$root/build/test}"
jobs="${RYX_TEST_JOBS:-$(nproc)}"
# CTest's own parallelism; many long cases mostly wait on peers and time-outs,
# so a machine may run more of them than it has cores.
ctest_jobs="${RYX_CTEST_JOBS:-$jobs}"

bash "$here/setup.sh" --no-build

# Every C and C++ source keeps the committed format (.clang-format).
bash "$here/check_format.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYX_SANITIZE=ON -DRYX_WERROR=ON
cmake --build "$build" -j "$jobs"

# Scratch space on the build's file system (not tmpfs, which hides O_DIRECT
# alignment faults).
state="$build/test-state"
rm -rf "$state"
mkdir -p "$state/tmp"
export RYX_TEST_TMPDIR="$state/tmp"

# UCX over TCP on loopback only; no RDMA hardware here.
export UCX_TLS=tcp UCX_NET_DEVICES=lo UCX_WARN_UNUSED_ENV_VARS=n
# GCC 12's __tls_get_addr interceptor takes a dynamic TLS block that happens
# to sit 16 bytes into a page for an old glibc header and reads two words
# before it; LeakSanitizer's tracer then dies at exit with no leak found. The
# blocks come from ld.so's allocations, which stay roots without it.
export ASAN_OPTIONS="intercept_tls_get_addr=0:${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each scripts/services/NAME.sh takes "start DIR" (printing export lines for
# the tests) and "stop DIR".
started=()
stop_services() {
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    bash "${started[$i]}" stop "$state/$(basename "${started[$i]}" .sh)" || true
  done
}
trap stop_services EXIT
for svc in "$here"/services/*.sh; do
  [ -e "$svc" ] || continue
  dir="$state/$(basename "$svc" .sh)"
  mkdir -p "$dir"
  exports="$(bash "$svc" start "$dir")"
  started+=("$svc")
  eval "$exports"
done

cd "$build"
# A failed case's output can be long and is shown where the case ended, in
# the middle of the run: the end names each failed case with its failing
# lines again.
console="$build/Testing/console.log"
mkdir -p "$build/Testing"
set +e
ctest --output-on-failure -j "$ctest_jobs" --timeout 600 "$@" 2>&1 | tee "$console"
status="${PIPESTATUS[0]}"
set -e
if [ "$status" != 0 ]; then
  bash "$here/lib/failure_digest.sh" "$build/Testing/Temporary" "$console"
fi
exit "$status"
