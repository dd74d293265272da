#!/usr/bin/env bash
# A WireGuard gateway for mervo pads in a network namespace of its own.
#
#   gateway.sh start|stop|status
#
# start: creates the namespace, runs wireguard-go on a unique interface inside
# it (tunnel address 100.64.0.1/10, UDP port 13231), a TCP service on
# 100.64.0.1:80 for the pads' keepalive probe, and a veth pair so that pads in
# the root namespace reach the UDP port. It prints what mervo-directory needs.
# stop: ends what start began (by process id), deletes the veth and the namespace.
#
# Settings (environment):
#   MERVO_GW_NS      namespace name               (default mervo-gw)
#   MERVO_GW_IF      WireGuard interface name     (default wg-<namespace>, at most 15 characters)
#   MERVO_GW_STATE   state folder (key, pids)     (default /var/lib/mervo-gateway/<namespace>)
#   MERVO_GW_PORT    WireGuard UDP port           (default 13231)
#   MERVO_GW_VETH    /30 network for the veth pair; .1 root side, .2 gateway side (default 10.213.77.0/30)
#   MERVO_GW_HOST_IF name of the root-side veth   (default vh-<namespace>, at most 15 characters)
set -euo pipefail

NS=${MERVO_GW_NS:-mervo-gw}
IFNAME=${MERVO_GW_IF:-wg-${NS}}
STATE=${MERVO_GW_STATE:-/var/lib/mervo-gateway/${NS}}
PORT=${MERVO_GW_PORT:-13231}
VETH_NET=${MERVO_GW_VETH:-10.213.77.0/30}
HOST_IF=${MERVO_GW_HOST_IF:-vh-${NS}}
NS_IF=vn-${NS}
TUNNEL_ADDRESS=100.64.0.1/10
TUNNEL_HOST=100.64.0.1
SOCKET=/var/run/wireguard/${IFNAME}.sock
PYTHON=/usr/bin/python3
WAIT_STEPS=50   # 50 × 0.1 s: every wait is bounded

die() { echo "gateway: $*" >&2; exit 1; }

check_names() {
  [[ $NS =~ ^[A-Za-z0-9_.-]{1,32}$ ]] || die "namespace name '$NS' must be 1-32 letters, digits, '.', '_' or '-'"
  local name
  for name in "$IFNAME" "$HOST_IF" "$NS_IF"; do
    [[ $name =~ ^[A-Za-z0-9_.-]{1,15}$ ]] || die "interface name '$name' must be 1-15 letters, digits, '.', '_' or '-' (set MERVO_GW_IF / MERVO_GW_HOST_IF or a shorter MERVO_GW_NS)"
  done
  [[ $PORT =~ ^[0-9]{1,5}$ ]] && ((PORT > 0 && PORT < 65536)) || die "MERVO_GW_PORT '$PORT' is not a port"
}

# The veth /30: network a.b.c.d with d divisible by 4; root side .1, gateway side .2.
veth_addresses() {
  [[ $VETH_NET =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})/30$ ]] || die "MERVO_GW_VETH '$VETH_NET' must be an IPv4 /30"
  local a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} c=${BASH_REMATCH[3]} d=${BASH_REMATCH[4]}
  ((a <= 255 && b <= 255 && c <= 255 && d <= 255 && d % 4 == 0)) || die "MERVO_GW_VETH '$VETH_NET' is not a /30 network address"
  { ((a == 10)) || ((a == 172 && b >= 16 && b <= 31)) || ((a == 192 && b == 168)); } ||
    die "MERVO_GW_VETH '$VETH_NET' must be a private network (10/8, 172.16/12, 192.168/16)"
  HOST_SIDE="$a.$b.$c.$((d + 1))"
  GATEWAY_SIDE="$a.$b.$c.$((d + 2))"
}

require_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (network namespaces, TUN devices and veth pairs need it)"
  local tool
  for tool in ip wg wireguard-go "$PYTHON"; do
    command -v "$tool" >/dev/null 2>&1 || die "'$tool' is missing (Debian: apt-get install --no-install-recommends wireguard-go wireguard-tools iproute2 python3)"
  done
}

namespace_exists() { ip netns list | awk '{print $1}' | grep -qx -- "$NS"; }

# A pid from a state file, only while it is alive and still runs the program we started.
live_pid() {
  local file=$STATE/$1.pid expected=$2 pid
  [[ -f $file ]] || return 1
  pid=$(<"$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$expected" || return 1
  echo "$pid"
}

stop_pid() {
  local name=$1 expected=$2 pid i
  if pid=$(live_pid "$name" "$expected"); then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < WAIT_STEPS; i++)); do
      [[ -d /proc/$pid ]] || break
      sleep 0.1
    done
    if [[ -d /proc/$pid ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$STATE/$name.pid"
}

wait_for() {
  local what=$1 i
  shift
  for ((i = 0; i < WAIT_STEPS; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  die "timed out waiting for $what"
}

print_info() {
  local public_key
  public_key=$(wg pubkey <"$STATE/private.key")
  cat <<INFO | tee "$STATE/info"
gateway_pubkey=$public_key
endpoint_host=$GATEWAY_SIDE
endpoint_port=$PORT
wg_socket=$SOCKET
namespace=$NS
interface=$IFNAME
INFO
}

is_running() {
  namespace_exists && live_pid wireguard-go "wireguard-go" >/dev/null && live_pid http "http.server" >/dev/null
}

start() {
  require_root
  veth_addresses
  if is_running; then
    echo "gateway: already running in namespace $NS" >&2
    print_info
    return 0
  fi
  if namespace_exists || ip link show "$HOST_IF" >/dev/null 2>&1; then
    die "namespace $NS or interface $HOST_IF exists but the gateway is not running: run '$0 stop' first"
  fi
  [[ -e $SOCKET ]] && die "control socket $SOCKET exists: another wireguard-go uses interface name $IFNAME"
  if ip -4 route show to match "$GATEWAY_SIDE" | grep -qv '^default'; then
    die "$VETH_NET overlaps a route on this machine; choose another MERVO_GW_VETH"
  fi

  install -d -m 0700 "$STATE"
  if [[ ! -s $STATE/private.key ]]; then
    (umask 077 && wg genkey >"$STATE/private.key.new" && mv "$STATE/private.key.new" "$STATE/private.key")
  fi
  chmod 0600 "$STATE/private.key"
  install -d -m 0700 "$STATE/www"

  # Whatever stops start half-way (a failed command or die) undoes what it made.
  trap 'echo "gateway: start failed, cleaning up" >&2; stop_quietly' EXIT
  ip netns add "$NS"
  ip -n "$NS" link set lo up
  ip netns exec "$NS" sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 net.ipv4.conf.default.send_redirects=0

  # ip netns exec and env both exec, so $! is wireguard-go itself.
  ip netns exec "$NS" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$IFNAME" \
    >"$STATE/wireguard-go.log" 2>&1 </dev/null &
  echo $! >"$STATE/wireguard-go.pid"
  wait_for "the control socket $SOCKET" test -S "$SOCKET"

  wg set "$IFNAME" private-key "$STATE/private.key" listen-port "$PORT"
  ip -n "$NS" addr add "$TUNNEL_ADDRESS" dev "$IFNAME"
  ip -n "$NS" link set "$IFNAME" up
  ip netns exec "$NS" sysctl -q -w "net.ipv4.conf.$IFNAME.send_redirects=0"

  ip link add "$HOST_IF" type veth peer name "$NS_IF" netns "$NS"
  ip addr add "$HOST_SIDE/30" dev "$HOST_IF"
  ip link set "$HOST_IF" up
  ip -n "$NS" addr add "$GATEWAY_SIDE/30" dev "$NS_IF"
  ip -n "$NS" link set "$NS_IF" up
  ip route get "$GATEWAY_SIDE" | grep -q "dev $HOST_IF " ||
    die "traffic to $GATEWAY_SIDE does not leave through $HOST_IF: $(ip route get "$GATEWAY_SIDE")"

  (cd "$STATE/www" && exec ip netns exec "$NS" "$PYTHON" -m http.server --bind "$TUNNEL_HOST" 80 \
    >"$STATE/http.log" 2>&1 </dev/null) &
  echo $! >"$STATE/http.pid"
  wait_for "the TCP service on $TUNNEL_HOST:80" \
    bash -c "ip netns exec '$NS' ss -Hltn 'sport = :80' | grep -q '$TUNNEL_HOST:80'"
  trap - EXIT
  print_info
}

stop_quietly() {
  stop_pid http "http.server"
  stop_pid wireguard-go "wireguard-go"
  ip link del "$HOST_IF" 2>/dev/null || true
  if namespace_exists; then ip netns del "$NS" 2>/dev/null || true; fi
  rm -f "$STATE/info"
}

stop() {
  require_root
  stop_quietly
  echo "gateway: stopped (namespace $NS removed; key kept in $STATE)"
}

status() {
  veth_addresses
  if is_running; then
    echo "gateway: running in namespace $NS"
    [[ -f $STATE/info ]] && cat "$STATE/info"
    return 0
  fi
  echo "gateway: not running"
  return 3
}

check_names
case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
