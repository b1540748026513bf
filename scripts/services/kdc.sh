#!/bin/bash
# Throw-away Kerberos realm and KDC on loopback for the tests.
#   kdc.sh start DIR  creates the realm, principals and keytabs under DIR,
#                     starts krb5kdc in the foreground on a free 127.0.0.1
#                     port, waits until it serves and prints the export lines
#                     the tests read (also kept in DIR/env.sh).
#   kdc.sh stop DIR   ends the KDC by the pid in DIR/kdc.pid, when that pid
#                     is still the KDC of DIR.
# Principals carry the node name (uname -n): the server's keytab holds two
# key generations; a client, a third principal and a client whose tickets
# live 6 seconds each have a keytab of their own, and so does the ZooKeeper
# service principal "zookeeper/<node>" that the secured session's tests use.
# RYX_SERVICE_ADDRESS (default 127.0.0.1) is the loopback address the KDC
# binds and krb5.conf names instead, for a node namespace whose peers reach
# it over a veth.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/service_pid.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../lib/free_port.sh"

cmd=${1:-}
dir=${2:-}
address="${RYX_SERVICE_ADDRESS:-127.0.0.1}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

stop_kdc() {
  stop_pidfile "$dir/kdc.pid" "KRB5_KDC_PROFILE=$dir/kdc.conf"
}

if [ "$cmd" = stop ]; then
  stop_kdc
  exit 0
fi
if [ "$cmd" != start ]; then
  echo "unknown command: $cmd" >&2
  exit 2
fi

for tool in kdb5_util kadmin.local krb5kdc; do
  command -v "$tool" > /dev/null || { echo "kdc.sh: $tool not found" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
realm=RYX.TEST
node=$(uname -n)
server="ryxserver/$node@$realm"
client="ryxclient/$node@$realm"
third="ryxthird/$node@$realm"
short="ryxshort/$node@$realm"
zookeeper="zookeeper/$node@$realm"

write_config() {
  local port=$1
  cat > "$dir/krb5.conf" <<CFG
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    clockskew = 2
[realms]
    $realm = {
        kdc = $address:$port
    }
CFG
  cat > "$dir/kdc.conf" <<CFG
[kdcdefaults]
    kdc_listen = $address:$port
    kdc_tcp_listen = $address:$port
[realms]
    $realm = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        max_life = 1h
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }
[logging]
    kdc = FILE:$dir/kdc.log
CFG
}

stop_kdc
rm -f "$dir"/principal* "$dir"/stash "$dir"/*.keytab
mkdir -p "$dir/rcache"
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf" KRB5RCACHEDIR="$dir/rcache"
write_config 0
# A master password made for this run only; nobody needs it again. It goes in
# on standard input (asked twice), never on a command line others can list.
master=$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n')
printf '%s\n%s\n' "$master" "$master" | kdb5_util create -s -r "$realm" > "$dir/create.log" 2>&1 \
  || { echo "kdc.sh: kdb5_util create failed" >&2; cat "$dir/create.log" >&2; exit 1; }
admin() { kadmin.local -r "$realm" -q "$1" > "$dir/kadmin.log" 2>&1 \
  || { echo "kdc.sh: kadmin.local '$1' failed" >&2; cat "$dir/kadmin.log" >&2; exit 1; }; }
for p in "$server" "$client" "$third" "$short" "$zookeeper"; do admin "addprinc -randkey $p"; done
admin "modprinc -maxlife 6sec $short"
# Two key generations of the server principal in one keytab.
admin "ktadd -k $dir/server.keytab $server"
admin "ktadd -k $dir/server.keytab $server"
admin "ktadd -k $dir/client.keytab $client"
admin "ktadd -k $dir/third.keytab $third"
admin "ktadd -k $dir/short.keytab $short"
admin "ktadd -k $dir/zookeeper.keytab $zookeeper"

# The KDC must bind the port it is given (UDP and TCP), or the start is
# retried on another one.
started=0
for _ in 1 2 3 4 5 6 7 8; do
  free_port_pick "$address" || break
  port=$free_port
  write_config "$port"
  krb5kdc -n -r "$realm" < /dev/null > "$dir/kdc.stdout" 2>&1 &
  pid=$!
  free_port_drop  # the KDC holds it now
  echo "$pid" > "$dir/kdc.pid"
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then started=1; break; fi
    sleep 0.05
  done
  [ "$started" = 1 ] && break
  stop_kdc
done
if [ "$started" != 1 ]; then
  echo "kdc.sh: the KDC did not start" >&2
  cat "$dir/kdc.stdout" "$dir/kdc.log" >&2 2>/dev/null || true
  exit 1
fi

cat > "$dir/env.sh" <<ENV
export KRB5_CONFIG=$dir/krb5.conf
export KRB5RCACHEDIR=$dir/rcache
export RYX_KRB5_REALM=$realm
export RYX_KRB5_SERVER_PRINCIPAL=$server
export RYX_KRB5_SERVER_KEYTAB=$dir/server.keytab
export RYX_KRB5_CLIENT_PRINCIPAL=$client
export RYX_KRB5_CLIENT_KEYTAB=$dir/client.keytab
export RYX_KRB5_THIRD_PRINCIPAL=$third
export RYX_KRB5_THIRD_KEYTAB=$dir/third.keytab
export RYX_KRB5_SHORT_PRINCIPAL=$short
export RYX_KRB5_SHORT_KEYTAB=$dir/short.keytab
export RYX_KRB5_ZK_PRINCIPAL=$zookeeper
export RYX_KRB5_ZK_KEYTAB=$dir/zookeeper.keytab
ENV
cat "$dir/env.sh"
