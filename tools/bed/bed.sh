#!/usr/bin/env bash
# The test bed: two network namespaces joined by a veth pair, so a tunnel can come up
# for real without touching this machine's own routes or resolver.
#
#   home (192.0.2.2/24) ── veth ── service (192.0.2.1/24, 203.0.113.10/32 on lo)
#                                   └─ WireGuard "qysrv" 10.66.4.1/16, port 51820
#                                      (PREFIX + "srv" for other prefixes)
#
# The service's HTTPS address sits on the service side's loopback, behind home's default
# route, so that once the tunnel is up requests to it travel inside the tunnel.
#
#   bed.sh up [PREFIX]     make the namespaces (PREFIX-home, PREFIX-svc; default "qy")
#   bed.sh down [PREFIX]   end every process in them and remove them; safe to repeat
#   bed.sh env [PREFIX]    print the variables that describe the bed
#
# wg-quick calls resolvconf for the configuration's DNS line; shim/resolvconf writes
# BED_RESOLV instead of the machine's file. The program's own wg-quick runs with a fixed
# search path, so a run lays the shim over /usr/sbin in the program's private mount
# namespace (an overlay, as tests/e2e/road.mjs does) rather than relying on PATH.
set -euo pipefail

cmd=${1:-}
prefix=${2:-qy}
home_ns="$prefix-home"
svc_ns="$prefix-svc"
home_if="$prefix-h0"
svc_if="$prefix-s0"
home_addr=192.0.2.2
svc_addr=192.0.2.1
service_addr=203.0.113.10
# wireguard-go's control sockets (/var/run/wireguard) are shared by all namespaces, so
# each bed's server interface gets a name of its own: qysrv for the default bed.
if [ "$prefix" = qy ]; then wg_if=qysrv; else wg_if="${prefix:0:12}srv"; fi
wg_port=51820
state="/run/quillory-bed/$prefix"
here=$(cd "$(dirname "$0")" && pwd)

describe() {
  cat <<VARS
BED_HOME_NS=$home_ns
BED_SVC_NS=$svc_ns
BED_HOME_ADDR=$home_addr
BED_SVC_ADDR=$svc_addr
BED_SERVICE_ADDR=$service_addr
BED_WG_IF=$wg_if
BED_WG_ENDPOINT=$svc_addr:$wg_port
BED_STATE=$state
BED_SHIM=$here/shim
BED_RESOLV=/etc/netns/$home_ns/resolv.conf
VARS
}

down() {
  for ns in "$home_ns" "$svc_ns"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
      sleep 0.3
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  ip link del "$home_if" 2>/dev/null || true
  # wireguard-go's control socket lives outside the namespace.
  rm -f "/var/run/wireguard/$wg_if.sock"
  rm -rf "$state"
}

up() {
  [ "$(id -u)" -eq 0 ] || { echo "bed.sh: the test bed needs root" >&2; exit 1; }
  down
  mkdir -p "$state" "/etc/netns/$home_ns" "/etc/netns/$svc_ns"
  # Each namespace gets a resolv.conf of its own; the host's is never written.
  echo "nameserver $svc_addr" > "/etc/netns/$home_ns/resolv.conf"
  echo "nameserver 127.0.0.1" > "/etc/netns/$svc_ns/resolv.conf"

  ip netns add "$home_ns"
  ip netns add "$svc_ns"
  ip link add "$home_if" type veth peer name "$svc_if"
  ip link set "$home_if" netns "$home_ns"
  ip link set "$svc_if" netns "$svc_ns"

  ip -n "$home_ns" link set lo up
  ip -n "$home_ns" addr add "$home_addr/24" dev "$home_if"
  ip -n "$home_ns" link set "$home_if" up
  ip -n "$home_ns" route add default via "$svc_addr"

  ip -n "$svc_ns" link set lo up
  ip -n "$svc_ns" addr add "$service_addr/32" dev lo
  ip -n "$svc_ns" addr add "$svc_addr/24" dev "$svc_if"
  ip -n "$svc_ns" link set "$svc_if" up

  # The tunnel's server: userspace WireGuard, since this kernel may have no module.
  umask 077
  wg genkey > "$state/server.key"
  # Foreground under setsid: its own daemon mode does not outlive the exec here.
  setsid ip netns exec "$svc_ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "$wg_if" \
    >"$state/wireguard-go.log" 2>&1 < /dev/null &
  for _ in $(seq 50); do
    [ -S "/var/run/wireguard/$wg_if.sock" ] && break
    sleep 0.1
  done
  ip netns exec "$svc_ns" wg set "$wg_if" listen-port "$wg_port" private-key "$state/server.key"
  ip -n "$svc_ns" addr add 10.66.4.1/16 dev "$wg_if"
  ip -n "$svc_ns" link set "$wg_if" up
  describe > "$state/env"
}

case "$cmd" in
  up) up ;;
  down) down ;;
  env) describe ;;
  *) echo "usage: bed.sh up|down|env [PREFIX]" >&2; exit 2 ;;
esac
