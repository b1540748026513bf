#!/bin/bash
# A three-node cluster on this machine, for trying the system out:
#   cluster.sh [--dir DIR] up                   set up and build what it needs,
#                                                start ZooKeeper, the meta node
#                                                and two workers, run the demo
#   cluster.sh [--dir DIR] down                 stop everything up started
#   cluster.sh [--dir DIR] status               processes and the ZooKeeper view
#   cluster.sh [--dir DIR] demo                 the demo job again
#   cluster.sh [--dir DIR] --no-kerberos up     the same without the throw-away
#                                                KDC: Kerberos authentication
#                                                and whitelist authorization
#                                                off, so no client is
#                                                authenticated (TLS alone
#                                                checks the server only)
# up runs a throw-away KDC with Kerberos authentication and whitelist
# authorization on for every link by default (--kerberos says so too).
# DIR (default build/cluster, no blanks in its path) holds the build's
# install tree (`cmake --install`, in image/), one tree of hard links to it
# per node (its RYX_HOME), ZooKeeper's data, the throw-away PKI and, unless
# --no-kerberos, the KDC's realm;
# `down` leaves the logs there. down, status and demo find out from DIR
# whether the cluster runs with Kerberos.
# The build is RYX_BUILD_DIR (default build/release, the one setup.sh makes).
#
# Addresses, as on real hosts. A daemon decides its role from its
# interfaces: it is a meta node when one of its own addresses is in
# "ryx.quarn.meta.node_lists". Two daemons in one network stack see the same
# addresses, so each node runs in a network namespace of its own, and each
# namespace keeps its own loopback: 127.0.0.1 is always that node's own
# daemon, where the client libraries, the fabric's inner IPC server and the
# shuffle front (which always listens on 127.0.0.1) expect it. The nodes
# reach each other by node addresses that stay in 127.0.0.0/8 (this kind of
# machine allows loopback traffic only): the meta node, with ZooKeeper and
# the KDC beside it, on 127.0.0.4, the workers on 127.0.0.2 ("worker") and
# 127.0.0.3 ("worker2"). Each node's lo
# holds 127.0.0.1 and its node address as /32s (the usual /8 would make
# every peer's address local too), and one veth per node joins a bridge in
# a namespace of its own; every peer's node address is routed over the
# veth, from the node address (route_localnet lets loopback addresses cross
# it). Nothing of the machine's own network is touched, so ports are fixed
# and cannot meet another program's. Needs root.
#
# Namespace and veth names carry a digest of the state directory, so two
# clusters with different --dir (other checkouts, tests) never share a
# namespace, a veth or, as they are in different namespaces, an address.
#
# The KDC (scripts/services/kdc.sh, not with --no-kerberos) runs in the meta
# node's namespace, beside ZooKeeper, and every node reaches both on the
# meta node's address. Every principal names this machine's host name, which
# all daemons share (namespaces do not change it): one server principal for
# the daemons' links, one client principal for the demo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
. "$here/lib/service_pid.sh"
. "$here/lib/build_progress.sh"
. "$here/lib/demo_shuffle.sh"
. "$here/lib/demo_broadcast.sh"
. "$here/lib/demo_tuning.sh"
. "$here/lib/demo_jvm.sh"

help_text() {
  cat <<HELP
usage: $0 [--dir DIR] [--kerberos|--no-kerberos] up|down|status|demo
       $0 --help | -h | help

A local cluster on this machine: ZooKeeper, a meta node and two workers
(worker and worker2), each node in a network namespace of its own. Needs
root.

Commands:
  up        install missing packages and build what the cluster needs when
            the build lacks it (no tests or benchmarks), start ZooKeeper,
            the throw-away KDC, the meta node and both workers, then run
            the demo; the previous run's logs move to DIR/previous
  down      stop everything up started, report each daemon's exit status;
            the logs stay in DIR
  status    the processes, each worker's pool and what ZooKeeper records
            about the cluster
  demo      the demo job again: a round trip through each worker's memory
            fabric, a shuffle from worker to both workers, a broadcast read
            on both, a tuning request and a shuffle from a JVM
  help      this text (also --help, -h)

Options:
  --dir DIR       the cluster's state directory (default build/cluster; no
                  blanks in its path); clusters in different directories run
                  side by side
  --kerberos      Kerberos authentication and whitelist authorization on
                  every link, against a throw-away KDC (the default)
  --no-kerberos   no KDC: clients are not authenticated (TLS alone checks
                  the server only); only up chooses, the other commands
                  follow what up made

Environment:
  RYX_BUILD_DIR   the build to run (default build/release, the one
                  scripts/setup.sh makes)
  RYX_DEMO_MIB    the demo's sizes in MiB, a multiple of 4 from 4 to 256: the
                  round trip (default 256), the shuffle and the broadcast
                  (default 64);
                  the JVM's shuffle is an eighth of it
  RYX_WORKER_CONF a file of ryx.conf lines that up appends to each worker's
                  ryx.conf (a setting the cluster does not make, such as
                  the swap water marks)
HELP
}

# usage WHAT-WAS-WRONG: that one line, then the help, on standard error.
usage() {
  printf 'cluster.sh: %s\n' "$1" >&2
  help_text >&2
  exit 2
}

state="$root/build/cluster"
kerberos=1
cmd=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) [ $# -ge 2 ] || usage "--dir needs a directory"; state="$2"; shift 2 ;;
    --kerberos) kerberos=1; shift ;;
    --no-kerberos) kerberos=0; shift ;;
    up|down|status|demo) [ -z "$cmd" ] || usage "one command at a time: '$cmd' and '$1'"; cmd="$1"; shift ;;
    help|--help|-h) help_text; exit 0 ;;
    -*) usage "unknown option '$1'" ;;
    *) usage "unknown command '$1'" ;;
  esac
done
[ -n "$cmd" ] || usage "no command given"
# The demo's sizes: checked here, so a wrong one never reaches a demo program.
if [ "$cmd" = up ] || [ "$cmd" = demo ]; then
  case "${RYX_DEMO_MIB-}" in
    "") ;;
    *[!0-9]*) usage "RYX_DEMO_MIB='$RYX_DEMO_MIB' is not a number of MiB" ;;
    *)
      if [ "${#RYX_DEMO_MIB}" -gt 3 ] || [ $((10#$RYX_DEMO_MIB % 4)) -ne 0 ] ||
        [ $((10#$RYX_DEMO_MIB)) -lt 4 ] || [ $((10#$RYX_DEMO_MIB)) -gt 256 ]; then
        usage "RYX_DEMO_MIB=$RYX_DEMO_MIB: the demo's size must be a multiple of 4 from 4 to 256 (MiB)"
      fi
      RYX_DEMO_MIB=$((10#$RYX_DEMO_MIB))
      ;;
  esac
fi
# The fabric's mf.conf reader drops every blank of a line, also inside a
# value, so each path under such a directory would name another one.
case "$state" in
  /*) whole="$state" ;;
  *) whole="$PWD/$state" ;;
esac
if [[ "$whole" =~ [[:space:]] ]]; then
  printf "cluster.sh: the state directory '%s' contains a blank, which the memory fabric's configuration reader drops from every path; choose a --dir without blanks\n" "$whole" >&2
  exit 1
fi
# Namespaces, veths and the daemons' memory need root; say so before anything is made.
if [ "$(id -u)" -ne 0 ]; then
  echo "cluster.sh: needs root: it makes network namespaces and veth links and runs the daemons in them" >&2
  exit 1
fi
mkdir -p "$state"
state="$(cd "$state" && pwd)"
# Only up chooses; the other commands follow what up made.
if [ "$cmd" != up ]; then
  kerberos=0
  [ -f "$state/kdc/krb5.conf" ] && kerberos=1
fi
build="${RYX_BUILD_DIR:-$root/build/release}"

version=24.0.0
binary_type=linux-x86_64
# Node addresses: the meta node (and ZooKeeper and the KDC beside it) and
# the two workers. 127.0.0.1 is every node's own loopback.
meta_ip=127.0.0.4
worker_ip=127.0.0.2
worker2_ip=127.0.0.3
nodes=(meta worker worker2)
workers=(worker worker2)
fabric_port=3990
# Names from the state directory, so two clusters (other checkouts, tests)
# never share a namespace; veth names must stay under 16 characters.
id=$(printf '%s' "$state" | sha1sum | cut -c1-8)
ns_meta="ryx-$id-meta"
ns_worker="ryx-$id-worker"
ns_worker2="ryx-$id-worker2"
# The bridge that joins the nodes' veths; no process runs there.
ns_net="ryx-$id-net"
veth_meta="rx${id}m"
veth_worker="rx${id}w"
veth_worker2="rx${id}v"

say() { printf '%s\n' "$*"; }
fail() { printf 'cluster.sh: %s\n' "$*" >&2; exit 1; }

in_ns() {  # in_ns NAMESPACE COMMAND...
  local ns="$1"; shift
  ip netns exec "$ns" "$@"
}

node_home() { printf '%s/%s' "$state" "$1"; }
# NODE is meta, worker or worker2; each value is the variable named after it.
node_ns() { local v="ns_$1"; printf '%s' "${!v}"; }
node_ip() { local v="${1}_ip"; printf '%s' "${!v}"; }
node_veth() { local v="veth_$1"; printf '%s' "${!v}"; }

# ---------------------------------------------------------------- build

# The client libraries and Java bridges an engine's task loads from a node's
# install tree (lib/), as the demo's job does.
client_libs=(libryx_shuffle.so libryx_broadcast.so libryx_tuning.so libryx_shuffle_jni.so libryx_tuning_jni.so libryx_broadcast_jni.so)

# What the cluster runs: each node's tree as `cmake --install` lays it out
# (everything of the target ryx_installed) and the demo's programs, which run
# from the build. Tests and benchmarks stay out of a build made here.
cluster_files=(bin/ryxd bin/ryxget bin/vyq_tool bin/ryx_version bin/ryx_cluster_keys bin/ryx_cluster_view
  bin/ryx_bm_demo bin/ryx_job_demo lib/mf/libmemobj.so lib/mf/libmemclient.so lib/mf/libtierswap.so
  "${client_libs[@]/#/lib/}" lib/libvyqjni.so lib/libryx_zkauth_jni.so)
cluster_targets=(ryx_installed ryx_cluster_keys ryx_cluster_view ryx_bm_demo ryx_job_demo)

built=0
ensure_build() {
  local missing=0 f
  for f in "${cluster_files[@]}"; do
    [ -e "$build/$f" ] || missing=1
  done
  if [ "$missing" = 1 ]; then
    say "== the build in $build is missing or incomplete: installing what is missing (scripts/setup.sh)"
    bash "$root/scripts/setup.sh" --no-build
    local log="$state/build.log" steps what="what the cluster needs (" upto=""
    : > "$log"
    built=1
    # An existing build keeps its own configuration (tests or benchmarks it already has).
    if [ ! -f "$build/CMakeCache.txt" ]; then
      say "== configuring the build in $build"
      build_quietly "$log" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRYX_BUILD_TESTS=OFF -DRYX_BUILD_BENCH=OFF || fail "configuring the build failed (output above)"
    else
      what="what is missing of what the cluster needs (" upto="at most "
    fi
    steps="$(build_step_count "$build" "${cluster_targets[@]}")"
    [ -n "$steps" ] && what="$what$upto$steps steps: "
    say "== building ${what}usually 5 to 15 minutes from scratch, less with a warm ccache; output in $log)"
    build_quietly "$log" cmake --build "$build" --target "${cluster_targets[@]}" ||
      fail "the build failed (output above)"
  fi
  for f in "${cluster_files[@]}"; do
    [ -e "$build/$f" ] || fail "$build/$f is missing after the build"
  done
}

# ---------------------------------------------------------------- network

make_network() {
  delete_network
  ip netns add "$ns_net"
  ip -n "$ns_net" link add br0 type bridge
  ip -n "$ns_net" link set br0 up
  local node peer ns dev own
  for node in "${nodes[@]}"; do
    ns="$(node_ns "$node")"
    dev="$(node_veth "$node")"
    own="$(node_ip "$node")"
    ip netns add "$ns"
    # Made inside the namespaces, so no name ever meets the machine's own links.
    ip link add "$dev" netns "$ns" type veth peer name "$node" netns "$ns_net"
    ip -n "$ns_net" link set "$node" master br0
    ip -n "$ns_net" link set "$node" up
    ip -n "$ns" link set lo up
    # The /8 would make every loopback address local here, the peers' too.
    ip -n "$ns" addr del 127.0.0.1/8 dev lo
    ip -n "$ns" addr add 127.0.0.1/32 dev lo
    ip -n "$ns" addr add "$own/32" dev lo
    # The ZooKeeper client resolves with AI_ADDRCONFIG, which finds no IPv4
    # at all while loopback holds the only addresses; and UCX offers every
    # interface's address to its peer. A link-local address on the veth
    # serves both.
    ip -n "$ns" addr add "169.254.10.${own##*.}/24" dev "$dev"
    ip -n "$ns" link set "$dev" up
    in_ns "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.$dev.route_localnet=1" \
      net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$dev.rp_filter=0"
  done
  # From the node address: a reply to 127.0.0.1 would stay on the peer.
  for node in "${nodes[@]}"; do
    for peer in "${nodes[@]}"; do
      [ "$peer" = "$node" ] && continue
      ip -n "$(node_ns "$node")" route add "$(node_ip "$peer")/32" dev "$(node_veth "$node")" src "$(node_ip "$node")"
    done
  done
}

delete_network() {
  local ns
  for ns in "$ns_worker2" "$ns_worker" "$ns_meta" "$ns_net"; do
    if grep -qw "^$ns" <<< "$(ip netns list)"; then
      ip netns del "$ns"
    fi
  done
}

# ---------------------------------------------------------------- PKI and secrets

# A CA that lives as long as this state directory, one certificate per node
# (both server and client use: the nodes' links and the demo's IPC link
# present it), each key encrypted with a random password that is stored only
# encrypted through the node's key stores.
make_pki() {
  local pki="$state/pki" node ip sans
  mkdir -p "$pki"
  chmod 700 "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/ca.key" \
    -out "$pki/ca.pem" -days 30 -subj "/CN=ryx local cluster CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  for node in "${nodes[@]}"; do
    local home
    home="$(node_home "$node")"
    ip="$(node_ip "$node")"
    # Its own clients reach it on 127.0.0.1, its peers on the node address.
    sans="IP:$ip,IP:127.0.0.1"
    mkdir -p "$home/conf/tls" "$home/conf/keys"
    chmod 700 "$home/conf/tls" "$home/conf/keys"
    head -c 24 /dev/urandom | base64 | tr -d '/+=\n' > "$home/conf/keys/keypass.plain"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -aes-256-cbc \
      -pass "file:$home/conf/keys/keypass.plain" -out "$home/conf/tls/node.key" 2>/dev/null
    openssl req -new -key "$home/conf/tls/node.key" -passin "file:$home/conf/keys/keypass.plain" \
      -subj "/CN=$ip" -out "$pki/$node.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\nkeyUsage=critical,digitalSignature\n' \
      "$sans" > "$pki/$node.ext"
    openssl x509 -req -in "$pki/$node.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
      -days 30 -extfile "$pki/$node.ext" -out "$home/conf/tls/node.pem" 2>/dev/null
    cp "$pki/ca.pem" "$home/conf/tls/ca.pem"
    "$build/bin/ryx_cluster_keys" "$home/conf/keys/primary.ksf" "$home/conf/keys/standby.ksf" \
      "$home/conf/keys/keypass.plain" "$home/conf/keys/keypass.enc"
    shred -u "$home/conf/keys/keypass.plain" 2>/dev/null || rm -f "$home/conf/keys/keypass.plain"
  done
}

# ---------------------------------------------------------------- Kerberos

kdc_dir() { printf '%s/kdc' "$state"; }

kdc_value() {  # kdc_value NAME: a value the KDC script exported (paths and names only)
  sed -n "s/^export $1=//p" "$(kdc_dir)/env.sh" 2>/dev/null
}

# The project's throw-away realm, in the meta node's namespace. Its script
# makes a server principal and a client principal for this host with a
# keytab each; every node gets its own copy of both (mode 0600, in its
# 0700 key directory) and a whitelist naming the two. The keytabs stay
# plain files: the daemons' links authenticate with the server keytab from
# both ends, and the secured layer decrypts an encrypted keytab with the
# server's key domain on one end and the client's on the other.
make_kdc() {
  local kdc node home server client
  kdc="$(kdc_dir)"
  mkdir -p "$kdc"
  chmod 700 "$kdc"
  in_ns "$ns_meta" env RYX_SERVICE_ADDRESS="$meta_ip" bash "$root/scripts/services/kdc.sh" start "$kdc" > /dev/null ||
    return 1
  server="$(kdc_value RYX_KRB5_SERVER_PRINCIPAL)"
  client="$(kdc_value RYX_KRB5_CLIENT_PRINCIPAL)"
  # The daemons compose principals from their host name; the realm's must match.
  if [ "${server#*/}" != "$(uname -n)@$(kdc_value RYX_KRB5_REALM)" ]; then
    say "cluster.sh: the KDC's server principal $server does not name this host ($(uname -n))" >&2
    return 1
  fi
  for node in "${nodes[@]}"; do
    home="$(node_home "$node")"
    install -m 600 "$(kdc_value RYX_KRB5_SERVER_KEYTAB)" "$home/conf/keys/server.keytab"
    install -m 600 "$(kdc_value RYX_KRB5_CLIENT_KEYTAB)" "$home/conf/keys/client.keytab"
    # The authenticated principal is what the servers look up: the daemons
    # (their links present the server principal) and the demo.
    (
      umask 077
      printf '{"ryx": [{"user": "%s", "allow": true}, {"user": "%s", "allow": true}]}\n' \
        "$server" "$client" > "$home/conf/keys/whitelist.json"
    )
    mkdir -m 700 "$home/work/rcache"
  done
}

# The principal name before "/", as the configuration keys want it.
principal_name() { local p; p="$(kdc_value "$1")"; printf '%s' "${p%%/*}"; }

# ---------------------------------------------------------------- install trees and configuration

lib_path() {  # the file the loader finds for a library name
  ldconfig -p | awk -v name="$1" '$1 == name && /x86-64/ { print $NF; exit }'
}

# The install tree an operator makes with `cmake --install`, made once per
# up; the nodes' trees hold hard links to its files (a node's own files,
# such as its configuration, are new files beside them).
install_image() {
  cmake --install "$build" --prefix "$state/image" > "$state/install.log" 2>&1 ||
    { cat "$state/install.log" >&2; fail "cmake --install $build --prefix $state/image failed"; }
}

make_tree() {  # make_tree NODE
  local home
  home="$(node_home "$1")"
  cp -al "$state/image" "$home"
  mkdir -p "$home/work/swap"
  # The worker list names the workers' host names, which the leader matches
  # with the fabric's node records (a name never matched counts as a worker
  # that is down). Every node here shares this machine's host name.
  uname -n > "$home/conf/ryx_node_list"
}

# Lines shared by every node's ryx.conf; "# why" comments precede each key.
write_ryx_conf() {  # write_ryx_conf NODE ZK_HOSTS
  local node="$1" zk="$2" home
  home="$(node_home "$node")"
  cat > "$home/conf/ryx.conf" <<CONF
# ryx.conf of the $node node of the local cluster made by scripts/cluster.sh.

# The ZooKeeper server cluster.sh started in the meta node's namespace.
ryx.zookeeper.server.url = $zk
# Seconds for the first session: the server is already serving, so a fault shows at once.
ryx.zookeeper.connect.timeout = 10
# The shortest session the daemon accepts, so a stopped node's records go soon.
ryx.zookeeper.session.timeout = 10000
# ZooKeeper security logs in through SASL, which this machine's ZooKeeper client library cannot set up.
ryx.zookeeper.security.enable = false
# The one meta node; the workers are not in the list, so they run the shuffle service and the fabric.
ryx.quarn.meta.node_lists = $meta_ip
# The workers' host names.
ryx.workers.dir = $home/conf/ryx_node_list
# Logs stay in the node's tree after down.
ryx.log.dir = $home/logs/
# The metadata store of a meta node.
ryx.kv.levelDB.path = $home/leveldb
# Swapped-out blobs go into the node's tree.
ryx.quarn.server.swap.path = $home/work/swap
# This machine has no RDMA device: RPC goes over TCP.
ryx.quarn.rpc.transport.protocol = tcp
# The query-history tuning service; it serves on the meta node (its address, port 3893).
ryx.tuning.enabled = true
# The history in CSV files under the node's tree (\${RYX_HOME}/history), nothing else to run.
ryx.tuning.history.persist.type = local

# TLS on every RPC link, with the CA and certificates cluster.sh made.
ryx.quarn.rpc.enableTLS = true
# The OpenSSL 3 libraries of this machine.
ryx.quarn.rpc.openssl.path = $(lib_path libssl.so.3)
ryx.quarn.rpc.crypto.path = $(lib_path libcrypto.so.3)
# The cluster's own CA. With TLS alone a client checks the server's certificate against it, and a
# server checks a client's certificate only when one is presented (this cluster's clients present
# none): TLS authenticates the server to the client, never the client; Kerberos does that.
ryx.quarn.rpc.tls.ca.cert.path = $home/conf/tls/ca.pem
# Clients on this node (the demo) trust the same CA.
ryx.quarn.rpc.tls.sdk.ca.cert.path = $home/conf/tls/ca.pem
# The node's certificate, for 127.0.0.x.
ryx.quarn.rpc.tls.cert.path = $home/conf/tls/node.pem
# Its key, encrypted with a password.
ryx.quarn.rpc.tls.key.path = $home/conf/tls/node.key
# That password, stored only encrypted by the node's key stores.
ryx.quarn.rpc.tls.key.pass.path = $home/conf/keys/keypass.enc
ryx.quarn.rpc.tls.key.encrypted = true
# The node's key stores (the backup need not exist).
ryx.quarn.vyq.ksf.primary.path = $home/conf/keys/primary.ksf
ryx.quarn.vyq.ksf.standby.path = $home/conf/keys/standby.ksf
ryx.quarn.vyq.ksf.backup.path = $home/conf/keys/backup.ksf
# Clients on this node (the demo) decrypt with the node's own stores.
ryx.quarn.sdk.vyq.ksf.primary.path = $home/conf/keys/primary.ksf
ryx.quarn.sdk.vyq.ksf.standby.path = $home/conf/keys/standby.ksf
ryx.quarn.sdk.vyq.ksf.backup.path = $home/conf/keys/backup.ksf
CONF
  if [ "$kerberos" = 1 ]; then
    cat >> "$home/conf/ryx.conf" <<CONF

# Kerberos on every RPC link, against the throw-away KDC cluster.sh started: it authenticates the clients.
ryx.quarn.rpc.enableAuthentication = true
# The one authentication kind the secured layer builds.
ryx.quarn.rpc.auth.type = kerberos
# The KDC's realm.
ryx.quarn.rpc.auth.domain = $(kdc_value RYX_KRB5_REALM)
# Principals are name/host@realm; the daemons present the server name, clients on this node the client name.
ryx.quarn.rpc.auth.server.principle.name = $(principal_name RYX_KRB5_SERVER_PRINCIPAL)
ryx.quarn.rpc.auth.client.principle.name = $(principal_name RYX_KRB5_CLIENT_PRINCIPAL)
# The node's copies of the two keytabs (mode 0600).
ryx.quarn.rpc.auth.kerb.server.keytab = $home/conf/keys/server.keytab
ryx.quarn.rpc.auth.kerb.client.keytab = $home/conf/keys/client.keytab
# Plain keytabs: the server keytab serves both ends of a daemon link, which decrypt in different key domains.
ryx.quarn.rpc.auth.kerb.keytab.encrypted = false
# The meta node's host name, for the principal of its metadata server (both nodes share this host's name).
ryx.quarn.rpc.auth.meta.principle.mapping = $meta_ip:$(uname -n)
# Whitelist authorization of the authenticated principals: the daemons and the demo's client.
ryx.quarn.rpc.enableAuthorization = true
# The one authorization kind the secured layer builds, from the node's whitelist file (mode 0600).
ryx.quarn.rpc.author.type = whitelist
ryx.quarn.rpc.author.file.path = $home/conf/keys/whitelist.json
# The whitelist names principals, no secret.
ryx.quarn.rpc.author.file.encrypted = false
CONF
  else
    cat >> "$home/conf/ryx.conf" <<CONF
# Started with --no-kerberos: no KDC, so no client is authenticated (TLS alone checks only the server).
ryx.quarn.rpc.enableAuthentication = false
# Authorization names Kerberos principals, so it is off with authentication.
ryx.quarn.rpc.enableAuthorization = false
CONF
  fi
}

# mf.conf has no comment syntax (every line must be a key), so the reasons
# stand here, above each line.
write_mf_conf() {  # write_mf_conf WORKER
  local home ip
  home="$(node_home "$1")"
  ip="$(node_ip "$1")"
  {
    # The node address is the one address of this range the node has: $ip in the $1's namespace.
    echo "ryx.mf.ip_mask = $ip-$ip"
    # The inner IPC server (engine tasks on this node) is on the node's own loopback, the outer one on the
    # node address, with the same port.
    echo "ryx.mf.ip = 127.0.0.1"
    # Node-to-node RPC; the IPC servers take the next port.
    echo "ryx.mf.port = $fabric_port"
    # "rc" maps the pool from a sparse memory file: only pages written take memory.
    echo "ryx.mf.protocol = rc"
    # The smallest pool the fabric accepts (50 GiB); it stays sparse.
    echo "ryx.mf.mem_size = 53687091200"
    # Milliseconds a fabric call may take; a dead peer is reported within it.
    echo "ryx.mf.rpc.timeout = 30000"
    # Two workers and the demo's clients need few request threads (the default is 128 each).
    echo "ryx.mf.ipc.thread.num = 4"
    echo "ryx.mf.rpc.thread.num = 4"
    # The shortest period between capacity records the fabric accepts, so status shows one soon after up.
    echo "ryx.mf.capacity.report.period = 100"
    # Swap files go into the node's tree.
    echo "ryx.tierswap.path = $home/work/swap"
    # The same TLS material as ryx.conf, for the fabric's links and for its clients (the demo). TLS alone
    # authenticates the server to the client; a client certificate is checked only when one is presented.
    echo "ryx.quarn.rpc.enableTLS = true"
    echo "ryx.quarn.rpc.tls.ca.cert.path = $home/conf/tls/ca.pem"
    echo "ryx.quarn.rpc.tls.sdk.ca.cert.path = $home/conf/tls/ca.pem"
    echo "ryx.quarn.rpc.tls.cert.path = $home/conf/tls/node.pem"
    echo "ryx.quarn.rpc.tls.key.path = $home/conf/tls/node.key"
    echo "ryx.quarn.rpc.tls.key.pass.path = $home/conf/keys/keypass.enc"
    echo "ryx.quarn.rpc.tls.key.encrypted = true"
    echo "ryx.quarn.vyq.ksf.primary.path = $home/conf/keys/primary.ksf"
    echo "ryx.quarn.vyq.ksf.standby.path = $home/conf/keys/standby.ksf"
    echo "ryx.quarn.vyq.ksf.backup.path = $home/conf/keys/backup.ksf"
    # The demo runs as a client on this node with the node's own stores.
    echo "ryx.quarn.sdk.vyq.ksf.primary.path = $home/conf/keys/primary.ksf"
    echo "ryx.quarn.sdk.vyq.ksf.standby.path = $home/conf/keys/standby.ksf"
    echo "ryx.quarn.sdk.vyq.ksf.backup.path = $home/conf/keys/backup.ksf"
    if [ "$kerberos" = 1 ]; then
      # The same Kerberos and whitelist settings as ryx.conf, for the fabric's links and IPC clients (the demo).
      echo "ryx.quarn.rpc.enableAuthentication = true"
      echo "ryx.quarn.rpc.auth.type = kerberos"
      echo "ryx.quarn.rpc.auth.domain = $(kdc_value RYX_KRB5_REALM)"
      echo "ryx.quarn.rpc.auth.server.principle.name = $(principal_name RYX_KRB5_SERVER_PRINCIPAL)"
      echo "ryx.quarn.rpc.auth.client.principle.name = $(principal_name RYX_KRB5_CLIENT_PRINCIPAL)"
      echo "ryx.quarn.rpc.auth.kerb.server.keytab = $home/conf/keys/server.keytab"
      echo "ryx.quarn.rpc.auth.kerb.client.keytab = $home/conf/keys/client.keytab"
      echo "ryx.quarn.rpc.auth.kerb.keytab.encrypted = false"
      echo "ryx.quarn.rpc.enableAuthorization = true"
      echo "ryx.quarn.rpc.author.type = whitelist"
      echo "ryx.quarn.rpc.author.file.path = $home/conf/keys/whitelist.json"
      echo "ryx.quarn.rpc.author.file.encrypted = false"
    else
      # --no-kerberos: no KDC, so no client is authenticated; authorization names Kerberos principals.
      echo "ryx.quarn.rpc.enableAuthentication = false"
      echo "ryx.quarn.rpc.enableAuthorization = false"
    fi
  } > "$home/conf/mf.conf"
}

# ---------------------------------------------------------------- processes

node_env() {  # the environment of a node's processes
  local home
  home="$(node_home "$1")"
  local veth
  veth="$(node_veth "$1")"
  # The cryptor refuses to decrypt for a process without USER. UCX moves
  # data over the veth alone: peers must offer the same kinds of device, and
  # UCX keeps loopback devices to one namespace.
  printf '%s\n' "RYX_HOME=$home" "RYX_VERSION=$version" "RYX_BINARY_TYPE=$binary_type" "USER=${USER:-$(id -un)}" \
    "UCX_TLS=tcp" "UCX_NET_DEVICES=$veth" "UCX_WARN_UNUSED_ENV_VARS=n"
  # The fabric loads its swap engine (libtierswap, beside libmemobj) by name
  # once the daemon registers its water marks.
  printf '%s\n' "LD_LIBRARY_PATH=$home/quarn/$version/$binary_type/lib/mf${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  # The realm's KDC, and a replay cache of the node's own.
  if [ "$kerberos" = 1 ]; then
    printf '%s\n' "KRB5_CONFIG=$(kdc_dir)/krb5.conf" "KRB5RCACHEDIR=$home/work/rcache"
  fi
}

# Each pid file is believed only while its pid is still the process this
# state directory started (see pid_started_with): the daemons by their
# RYX_HOME, ZooKeeper by its zoo.cfg, the KDC by its kdc.conf.
daemon_alive() {  # daemon_alive NODE
  pid_started_with "$(daemon_pid "$1")" "RYX_HOME=$(node_home "$1")"
}
zk_pid() { cat "$state/zookeeper/zk.pid" 2>/dev/null || true; }
zk_alive() { pid_started_with "$(zk_pid)" "$state/zookeeper/zoo.cfg"; }
kdc_pid() { cat "$(kdc_dir)/kdc.pid" 2>/dev/null || true; }
kdc_alive() { pid_started_with "$(kdc_pid)" "KRB5_KDC_PROFILE=$(kdc_dir)/kdc.conf"; }

# Starts a node's ryxd in its namespace under a watcher that records the
# daemon's exit status, so `down` (another process) can report it.
start_daemon() {  # start_daemon NODE
  local node="$1" home ns
  home="$(node_home "$node")"
  ns="$(node_ns "$node")"
  rm -f "$home/work/daemon.pid" "$home/work/daemon.exit"
  mapfile -t envs < <(node_env "$node")
  setsid bash -c '
    trap "" INT HUP
    home=$1; shift
    "$@" < /dev/null >> "$home/logs/ryxd.out" 2>&1 &
    pid=$!
    echo "$pid" > "$home/work/daemon.pid"
    wait "$pid"
    echo $? > "$home/work/daemon.exit.tmp"
    mv "$home/work/daemon.exit.tmp" "$home/work/daemon.exit"
  ' _ "$home" ip netns exec "$ns" env "${envs[@]}" "$home/bin/ryxd" < /dev/null > /dev/null 2>&1 &
  local _
  for _ in $(seq 1 100); do
    [ -s "$home/work/daemon.pid" ] && return 0
    sleep 0.05
  done
  fail "the $node daemon did not start"
}

daemon_pid() { cat "$(node_home "$1")/work/daemon.pid" 2>/dev/null || true; }

# The last lines of every log of a node, for a failure's report.
show_logs() {  # show_logs NODE [LINES]
  local home f
  home="$(node_home "$1")"
  for f in "$home"/logs/*; do
    [ -f "$f" ] || continue
    printf -- '--- %s (last lines)\n' "$f" >&2
    tail -n "${2:-15}" "$f" >&2
  done
}

zk_hosts() { cat "$state/zookeeper/hosts" 2>/dev/null || true; }

view() {  # view [--wait SECONDS]: the ZooKeeper view, from the meta node's namespace
  in_ns "$ns_meta" "$build/bin/ryx_cluster_view" "$(zk_hosts)" "$@"
}

# Waits until the daemon's audit log records its start; fails with its log
# lines when it ends first or the time runs out.
wait_started() {  # wait_started NODE SECONDS
  local node="$1" home pid _
  home="$(node_home "$node")"
  pid="$(daemon_pid "$node")"
  for _ in $(seq 1 $(($2 * 10))); do
    if grep -qs "\[$pid\]\[start\]\[ryxd\]\[SUCCESS\]" "$home"/logs/ryxd.audit.*; then
      return 0
    fi
    if [ -f "$home/work/daemon.exit" ]; then
      say "cluster.sh: the $node ryxd (pid $pid) ended with status $(cat "$home/work/daemon.exit") while starting" >&2
      show_logs "$node"
      return 1
    fi
    sleep 0.1
  done
  say "cluster.sh: the $node ryxd (pid $pid) did not report its start within $2 s" >&2
  show_logs "$node"
  return 1
}

# ---------------------------------------------------------------- commands

up() {
  local node
  for node in "${nodes[@]}"; do
    if daemon_alive "$node"; then
      fail "a cluster already runs in $state; run '$0 --dir $state down' first"
    fi
  done
  # A new run starts from an empty state directory; only one this script
  # made (or an empty one) is emptied, after what an earlier run left.
  # Checked before the build, whose log goes into it, and marked as ours
  # at once, so a build cut short leaves a directory the next up takes.
  if [ -n "$(ls -A "$state")" ] && [ ! -f "$state/.ryx-cluster" ]; then
    fail "$state is not empty and was not made by cluster.sh; choose another --dir"
  fi
  touch "$state/.ryx-cluster"
  ensure_build
  if zk_alive; then
    bash "$root/scripts/services/zookeeper.sh" stop "$state/zookeeper" || true
  fi
  if kdc_alive; then
    bash "$root/scripts/services/kdc.sh" stop "$(kdc_dir)" || true
  fi
  delete_network
  keep_previous_logs
  touch "$state/.ryx-cluster"
  say "== install trees: cmake --install $build, one tree per node"
  install_image
  say "== network: namespaces $ns_meta ($meta_ip), $ns_worker ($worker_ip) and $ns_worker2 ($worker2_ip)," \
    "bridged in $ns_net"
  make_network
  for node in "${nodes[@]}"; do
    make_tree "$node"
  done
  say "== TLS: a throw-away CA and one certificate per node, key passwords stored encrypted"
  make_pki
  say "== ZooKeeper"
  local exports
  exports="$(in_ns "$ns_meta" env RYX_SERVICE_ADDRESS="$meta_ip" bash "$root/scripts/services/zookeeper.sh" start \
    "$state/zookeeper")" ||
    { down_quiet; fail "ZooKeeper did not start"; }
  printf '%s\n' "${exports#export RYX_TEST_ZK_HOSTS=}" > "$state/zookeeper/hosts"
  if [ "$kerberos" = 1 ]; then
    say "== Kerberos: a throw-away KDC, keytabs for the daemons and the demo, a whitelist"
    make_kdc || { down_quiet; fail "the Kerberos set-up failed"; }
  fi
  for node in "${nodes[@]}"; do
    write_ryx_conf "$node" "$(zk_hosts)"
  done
  if [ -n "${RYX_WORKER_CONF:-}" ]; then
    [ -r "$RYX_WORKER_CONF" ] || { down_quiet; fail "RYX_WORKER_CONF: cannot read $RYX_WORKER_CONF"; }
    for node in "${workers[@]}"; do
      { printf '\n# Added from %s (RYX_WORKER_CONF).\n' "$RYX_WORKER_CONF"; cat "$RYX_WORKER_CONF"; } \
        >> "$(node_home "$node")/conf/ryx.conf"
    done
  fi
  for node in "${workers[@]}"; do
    write_mf_conf "$node"
  done
  say "== meta node ryxd on $meta_ip"
  start_daemon meta
  wait_started meta 120 || { down_quiet; exit 1; }
  # The workers start side by side; each registers its fabric on its own.
  say "== worker ryxd on $worker_ip, worker2 ryxd on $worker2_ip"
  for node in "${workers[@]}"; do
    start_daemon "$node"
  done
  for node in "${workers[@]}"; do
    wait_started "$node" 180 || { down_quiet; exit 1; }
  done
  if ! view --wait 120 --fabrics "${#workers[@]}" > "$state/view.txt"; then
    cat "$state/view.txt" >&2
    say "cluster.sh: no leader record or not every worker's fabric registered in ZooKeeper" >&2
    for node in "${nodes[@]}"; do
      show_logs "$node"
    done
    down_quiet
    exit 1
  fi
  banner
  demo
}

# The previous run's logs move to DIR/previous (replacing the run before's,
# unless that run left none); everything else of DIR goes.
keep_previous_logs() {
  local aside f
  aside="$(mktemp -d "$state/.previous.XXXXXX")"
  for f in meta/logs worker/logs worker2/logs zookeeper/logs kdc/kdc.log; do
    [ -e "$state/$f" ] || continue
    mkdir -p "$aside/$(dirname "$f")"
    mv "$state/$f" "$aside/$f"
  done
  if [ -n "$(ls -A "$aside")" ]; then
    rm -rf "$state/previous"
    mv "$aside" "$state/previous"
  fi
  # This run's build log stays (an earlier run's goes with the rest).
  local keep=()
  [ "$built" = 1 ] && keep=(! -name build.log)
  find "$state" -mindepth 1 -maxdepth 1 ! -name previous "${keep[@]}" -exec rm -rf {} +
  if [ -d "$state/previous" ]; then
    say "== the previous run's logs are in $state/previous"
  fi
}

# The loopback addresses and ports a node's ryxd listens on (UCX's own
# listeners on the veth's link-local address left out).
node_ports() {  # node_ports NODE
  in_ns "$(node_ns "$1")" ss -Hltnp 2>/dev/null |
    awk -v pid="pid=$(daemon_pid "$1")," 'index($0, pid) && $4 ~ /^127\./ { print $4 }' | sort -u | paste -sd ' '
}

# Every log file the cluster writes, one node or service a line.
log_files() {
  local node f
  for node in "${nodes[@]}"; do
    printf '    %-10s %s/logs:' "$node" "$(node_home "$node")"
    for f in "$(node_home "$node")"/logs/*; do [ -f "$f" ] && printf ' %s' "${f##*/}"; done
    printf '\n'
  done
  printf '    %-10s %s\n' ZooKeeper "$state/zookeeper/logs/zk.log"
  [ "$kerberos" = 1 ] && printf '    %-10s %s\n' KDC "$(kdc_dir)/kdc.log"
  return 0
}

# One line a user pastes to run a client of their own on a worker, with
# the environment the demo gets.
client_line() {  # client_line WORKER
  local envs i lib
  mapfile -t envs < <(node_env "$1")
  # A client that links the client libraries finds them in the tree's lib/
  # (lib/mf holds the fabric's).
  lib="$(node_home "$1")/quarn/$version/$binary_type/lib"
  for i in "${!envs[@]}"; do
    [[ "${envs[$i]}" == LD_LIBRARY_PATH=* ]] && envs[i]="LD_LIBRARY_PATH=$lib:${envs[$i]#LD_LIBRARY_PATH=}"
  done
  printf 'ip netns exec %s env' "$(node_ns "$1")"
  printf ' %q' "${envs[@]}"
  printf ' YOUR_CLIENT\n'
}

# The pool's written pages a worker's ryxd holds now.
pool_rss() {  # pool_rss WORKER
  awk '/^RssShmem:/ { printf "%.0f MiB", $2 / 1024 }' "/proc/$(daemon_pid "$1")/status" 2>/dev/null ||
    printf 'an unknown amount'
}

banner() {
  local node label
  cat <<BANNER

  ryx local cluster is up (state in $state)
    ZooKeeper   $(zk_hosts)  (pid $(cat "$state/zookeeper/zk.pid"))
BANNER
  for node in "${nodes[@]}"; do
    label="$node"
    [ "$node" = meta ] && label="meta node"
    printf '    %-11s ryxd pid %s on %s  (namespace %s)\n' "$label" "$(daemon_pid "$node")" "$(node_ip "$node")" \
      "$(node_ns "$node")"
    printf '                listening on %s\n' "$(node_ports "$node")"
  done
  cat <<BANNER
  Security: TLS on for every link (throw-away CA in $state/pki); the key
    passwords are stored only encrypted through each node's key stores.
BANNER
  if [ "$kerberos" = 1 ]; then
    cat <<BANNER
    Kerberos authentication: ON for every link, against a throw-away KDC
      (pid $(cat "$(kdc_dir)/kdc.pid"), realm $(kdc_value RYX_KRB5_REALM), state in $(kdc_dir)). The daemons
      present $(kdc_value RYX_KRB5_SERVER_PRINCIPAL), the demo $(kdc_value RYX_KRB5_CLIENT_PRINCIPAL);
      each node keeps its keytabs in conf/keys, mode 0600.
    Authorization: ON, a whitelist of those two principals.
BANNER
  else
    cat <<BANNER
    Kerberos OFF (--no-kerberos): clients are not authenticated; TLS alone checks only the server.
BANNER
  fi
  cat <<BANNER
    ZooKeeper security: OFF. It logs in through SASL, and this machine's
    ZooKeeper client library has no SASL session set-up.
  Memory pool: 50 GiB on each worker (the least the fabric accepts), mapped
    from a sparse memory file ("rc"): only written pages take memory, now
    $(pool_rss worker) on worker and $(pool_rss worker2) on worker2.
  Tuning service: on the meta node, $meta_ip:3893, history in $(node_home meta)/history.
  Logs:
$(log_files)
  Next: $0 --dir $state status   (processes, pools and what ZooKeeper records)
        $0 --dir $state demo     (the demo job again)
        $0 --dir $state down     (stop everything; the logs stay)
  A client of your own on the worker (as root; 127.0.0.1 is the worker there):
    $(client_line worker)
  and on worker2 (127.0.0.1 is worker2 there):
    $(client_line worker2)

BANNER
}

# Stops every process the cluster started, by pid, and prints each daemon's
# exit status; 1 when a daemon did not exit 0.
down() {
  local node home pid status failed=0 _
  for node in worker2 worker meta; do
    home="$(node_home "$node")"
    pid="$(daemon_pid "$node")"
    [ -n "$pid" ] || continue
    if [ ! -f "$home/work/daemon.exit" ] && ! daemon_alive "$node"; then
      say "$node ryxd pid file is stale (pid $pid is not this cluster's daemon): nothing stopped, file removed"
      rm -f "$home/work/daemon.pid"
      failed=1
      continue
    fi
    if daemon_alive "$node"; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
    for _ in $(seq 1 600); do
      [ -f "$home/work/daemon.exit" ] && break
      sleep 0.1
    done
    if [ ! -f "$home/work/daemon.exit" ] && daemon_alive "$node"; then
      say "$node ryxd (pid $pid) did not stop within 60 s: killed; its last log lines:"
      show_logs "$node" 30 2>&1
      if command -v gdb > /dev/null; then
        say "--- its threads"
        gdb -batch -p "$pid" -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)' || true
      fi
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        [ -f "$home/work/daemon.exit" ] && break
        sleep 0.1
      done
    fi
    status="$(cat "$home/work/daemon.exit" 2>/dev/null || echo unknown)"
    case "$status" in
      0) say "$node ryxd (pid $pid) exited 0" ;;
      unknown) say "$node ryxd (pid $pid): exit status unknown"; failed=1 ;;
      *)
        if [ "$status" -gt 128 ]; then
          say "$node ryxd (pid $pid) ended by signal $((status - 128))"
        else
          say "$node ryxd (pid $pid) exited $status"
        fi
        failed=1
        ;;
    esac
    rm -f "$home/work/daemon.pid"
  done
  if [ -f "$state/zookeeper/zk.pid" ]; then
    pid="$(zk_pid)"
    if zk_alive; then
      bash "$root/scripts/services/zookeeper.sh" stop "$state/zookeeper"
      say "ZooKeeper (pid $pid) stopped"
    else
      rm -f "$state/zookeeper/zk.pid"
      say "ZooKeeper pid file is stale (pid $pid is not this cluster's server): nothing stopped, file removed"
    fi
  fi
  if [ -f "$(kdc_dir)/kdc.pid" ]; then
    pid="$(kdc_pid)"
    if kdc_alive; then
      bash "$root/scripts/services/kdc.sh" stop "$(kdc_dir)"
      say "KDC (pid $pid) stopped"
    else
      rm -f "$(kdc_dir)/kdc.pid"
      say "KDC pid file is stale (pid $pid is not this cluster's KDC): nothing stopped, file removed"
    fi
  fi
  # Anything still in the cluster's own namespaces was started by it.
  local ns
  for ns in "$ns_worker2" "$ns_worker" "$ns_meta"; do
    if grep -qw "^$ns" <<< "$(ip netns list)"; then
      for pid in $(ip netns pids "$ns"); do
        say "left in $ns: pid $pid ($(cat "/proc/$pid/comm" 2>/dev/null)), killed"
        kill -KILL "$pid" 2>/dev/null || true
        failed=1
      done
    fi
  done
  delete_network
  say "logs kept in $state/meta/logs, $state/worker/logs and $state/worker2/logs"
  return "$failed"
}

down_quiet() { down > /dev/null 2>&1 || true; }

# A daemon that is not running: its pid and how it ended, in words.
daemon_gone() {  # daemon_gone NODE
  local status
  status="$(cat "$(node_home "$1")/work/daemon.exit" 2>/dev/null || echo unknown)"
  case "$status" in
    unknown) printf 'pid %s  GONE (exit status unknown)' "$(daemon_pid "$1" | grep . || echo '?')" ;;
    *)
      if [ "$status" -gt 128 ]; then
        printf 'pid %s  GONE (ended by signal %s)' "$(daemon_pid "$1")" "$((status - 128))"
      else
        printf 'pid %s  GONE (exit status %s)' "$(daemon_pid "$1")" "$status"
      fi
      ;;
  esac
}

# The fabric namespaces (one per application, the demo's own included) a
# worker's log records as created and not yet removed; no record of the
# cluster lists them.
node_namespaces() {  # node_namespaces WORKER
  sed -n "s/.*\] Namespace '\([^']*\)' \(created\|removed\), id is .*/\2 \1/p" \
    "$(node_home "$1")"/logs/ryxd.*.log 2>/dev/null |
    awk '$1 == "created" { live[$2] = 1 } $1 == "removed" { delete live[$2] }
      END { n = 0; for (name in live) { names = names " " name; n++ } print n ":" names }'
}

status() {
  local node pid
  if ! grep -qw "^$ns_meta" <<< "$(ip netns list)"; then
    say "no cluster runs in $state"
    return 1
  fi
  pid="$(zk_pid)"
  if zk_alive; then
    say "ZooKeeper  pid $pid  running  $(zk_hosts)"
  else
    say "ZooKeeper  pid ${pid:-?}  GONE"
  fi
  if [ "$kerberos" = 1 ]; then
    pid="$(kdc_pid)"
    if kdc_alive; then
      say "KDC  pid $pid  running  realm $(kdc_value RYX_KRB5_REALM)"
    else
      say "KDC  pid ${pid:-?}  GONE"
    fi
  fi
  for node in "${nodes[@]}"; do
    pid="$(daemon_pid "$node")"
    if daemon_alive "$node"; then
      say "$node ryxd  pid $pid  running on $(node_ip "$node")"
    else
      say "$node ryxd  $(daemon_gone "$node")"
    fi
  done
  local held names
  for node in "${workers[@]}"; do
    held="$(node_namespaces "$node")"
    names="${held#*:}"
    say "$node applications: ${held%%:*} (the fabric namespaces it holds)${names:+:$names}"
  done
  # Each fabric record names its worker's address; the worker's name goes beside it.
  say "ZooKeeper view:"
  view | sed -e "s/^\(fabric node [0-9]*: $worker_ip:[0-9]*\)/\1 (worker)/" \
    -e "s/^\(fabric node [0-9]*: $worker2_ip:[0-9]*\)/\1 (worker2)/" -e 's/^/  /'
}

demo() {
  local node gone=0
  # A stopped cluster (down, or never up) in one line, not each node's logs.
  if ! grep -qw "^$ns_meta" <<< "$(ip netns list)"; then
    say "demo: no cluster runs in $state; start one with '$0 --dir $state up'" >&2
    return 1
  fi
  # A daemon gone fails the demo at once, naming the node.
  for node in "${nodes[@]}"; do
    if ! daemon_alive "$node"; then
      say "demo: FAILED: the $node ryxd on $(node_ip "$node") is not running: $(daemon_gone "$node")" >&2
      show_logs "$node" 10
      gone=1
    fi
  done
  [ "$gone" = 0 ] || return 1
  # RYX_DEMO_MIB: a smaller round trip (a multiple of 4 MiB; 256 by default).
  for node in "${workers[@]}"; do
    say "== round trip through $node's memory fabric ($(node_ip "$node"))"
    mapfile -t envs < <(node_env "$node")
    in_ns "$(node_ns "$node")" env "${envs[@]}" "$build/bin/ryx_bm_demo" ${RYX_DEMO_MIB:+"$RYX_DEMO_MIB"}
  done
  # The job: each step says what it verified, or fails the demo.
  local mib="${RYX_DEMO_MIB:-64}"
  demo_shuffle "$mib" worker worker worker2
  demo_broadcast "$mib" worker worker2
  demo_tuning worker
  demo_jvm "$(((mib + 7) / 8))" worker worker2
  say "demo: every step passed"
}

case "$cmd" in
  up) up ;;
  down) down ;;
  status) status ;;
  demo) demo ;;
esac
