#!/bin/bash
# Prepares a fresh Debian 12 machine (as root): installs every package the
# build and the tests need, then configures and builds the project.
# Usage: scripts/setup.sh [--no-build]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format lld
  libspdlog-dev libfmt-dev libflatbuffers-dev flatbuffers-compiler
  libleveldb-dev libsnappy-dev libzstd-dev zstd rapidjson-dev
  libucx-dev ucx-utils libssl-dev openssl libevent-dev libaio-dev
  libzookeeper-mt-dev zookeeper libsasl2-dev libsasl2-modules-gssapi-mit
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user libibverbs-dev
  libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless libzstd-jni-java iproute2 fio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${packages[@]}"
fi

[ "${1:-}" = "--no-build" ] && exit 0

build="${RYX_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
