#!/usr/bin/env bash
# The main job: a whole chat network on this machine.
#
# Builds the programs, then starts mervo-directory, the WireGuard gateway
# (when run as root) and two pads, "alice" and "bob", each with its own
# configuration folder and local address, and prints the two pages to open.
# Without root the pads talk over loopback (no tunnel). Ctrl-C stops what this
# script started; the state folder is kept, so the next run logs in again.
#
# Settings (environment): MERVO_STATE (state folder, default ./state),
# MERVO_NO_TUNNEL=1 (never start the gateway), MERVO_SKIP_BUILD=1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
STATE=${MERVO_STATE:-$ROOT/state}
BUILD=$ROOT/build/release
PADS=(alice bob)
declare -A PAD_PORT=([alice]=8081 [bob]=8082)
PIDS=()
GATEWAY_STARTED=0

say() { printf '\033[1m[mervo]\033[0m %s\n' "$*"; }
die() { printf '[mervo] error: %s\n' "$*" >&2; exit 1; }

port_taken() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

cleanup() {
  trap - INT TERM EXIT
  say "stopping"
  local pid kids
  for pid in "${PIDS[@]}"; do
    # Freeze a supervising subshell (so it cannot start its pad again), end what it started, then it.
    kill -STOP "$pid" 2>/dev/null || true
    kids=$(pgrep -P "$pid" || true)
    [[ -n $kids ]] && kill $kids 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((GATEWAY_STARTED)); then
    MERVO_GW_STATE=$STATE/gateway bash "$ROOT/gateway/gateway.sh" stop || true
  fi
  say "stopped; state kept in $STATE"
}

build() {
  say "checking packages"
  if [[ $(id -u) -eq 0 ]]; then bash scripts/setup.sh; else bash scripts/setup.sh || die "missing packages: run 'sudo bash scripts/setup.sh' once"; fi
  [[ ${MERVO_SKIP_BUILD:-0} == 1 ]] && return
  say "building (the first build takes a few minutes)"
  cmake --preset release >"$STATE/build.log" 2>&1 || die "cmake failed, see $STATE/build.log"
  cmake --build --preset release --target mervo-pad mervo-directory >>"$STATE/build.log" 2>&1 ||
    die "build failed, see $STATE/build.log"
}

start_gateway() {
  say "starting the WireGuard gateway in network namespace mervo-gw"
  MERVO_GW_STATE=$STATE/gateway bash gateway/gateway.sh stop >/dev/null 2>&1 || true
  MERVO_GW_STATE=$STATE/gateway bash gateway/gateway.sh start >"$STATE/gateway.log" 2>&1 ||
    die "the gateway did not start, see $STATE/gateway.log"
  GATEWAY_STARTED=1
  # shellcheck disable=SC1091
  source "$STATE/gateway/info"
}

start_directory() {
  port_taken 127.0.0.1 8020 && die "127.0.0.1:8020 is taken: is another directory running? (the pads look for theirs there)"
  local args=(--listen 127.0.0.1:8020 --db "$STATE/directory.db")
  if ((TUNNEL)); then
    args+=(--pool 100.64.0.0/10 --gateway-pubkey "$gateway_pubkey" --endpoint-host "$endpoint_host" --wg-socket "$wg_socket")
  else
    args+=(--pool 127.0.30.0/24 --endpoint-host 127.0.0.1)
  fi
  say "starting mervo-directory on 127.0.0.1:8020"
  "$BUILD/directory/mervo-directory" "${args[@]}" >"$STATE/directory.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do port_taken 127.0.0.1 8020 && return; sleep 0.1; done
  die "mervo-directory did not start, see $STATE/directory.log"
}

# A created pad's file names 127.0.0.1:8080; two pads on one machine need two addresses.
prepare_pad_folder() {
  local name=$1 folder=$STATE/$1/mervo-pad port=${PAD_PORT[$1]}
  install -d -m 0700 "$folder"
  # A key missing from this file would be empty, not the built-in value: name all four.
  printf '[mynode]\r\nAddressBookFolder    = nodes.ab\r\nIpAddressAndPort     = :2000\r\nWebClientHostAndPort = 127.0.0.1:%s\r\nDnsUrl               = http://127.0.0.1:8020/mervo-pad/\r\n' \
    "$port" >"$folder/mervo-pad.conf.default"
  if [[ -f $folder/mervo-pad.conf ]]; then
    sed -i "s|^\(WebClientHostAndPort *= \).*\r\$|\1127.0.0.1:$port\r|" "$folder/mervo-pad.conf"
  fi
}

# Runs one pad; starts it again when it ends (closing its page ends a pad).
supervise_pad() {
  local name=$1 port=${PAD_PORT[$1]}
  local flags=(-noui)
  ((TUNNEL)) || flags+=(-no-vpn)
  while true; do
    prepare_pad_folder "$name"
    XDG_CONFIG_HOME=$STATE/$name "$BUILD/pad/mervo-pad" "${flags[@]}" >>"$STATE/$name.log" 2>&1 || true
    echo "[mervo] pad $name ended; starting it again" >>"$STATE/$name.log"
    sleep 1
  done
}

main() {
  mkdir -p "$STATE"
  trap cleanup INT TERM EXIT
  build
  TUNNEL=0
  if [[ ${MERVO_NO_TUNNEL:-0} != 1 && $(id -u) -eq 0 ]]; then
    TUNNEL=1
    start_gateway
  else
    say "not root (or MERVO_NO_TUNNEL=1): no gateway; the pads talk over loopback without the tunnel"
  fi
  start_directory
  for name in "${PADS[@]}"; do
    port_taken 127.0.0.1 "${PAD_PORT[$name]}" && die "127.0.0.1:${PAD_PORT[$name]} is taken (pad $name)"
    supervise_pad "$name" &
    PIDS+=($!)
  done
  for name in "${PADS[@]}"; do
    for _ in $(seq 100); do port_taken 127.0.0.1 "${PAD_PORT[$name]}" && break; sleep 0.1; done
    port_taken 127.0.0.1 "${PAD_PORT[$name]}" || die "pad $name did not start, see $STATE/$name.log"
  done
  say "network up$( ((TUNNEL)) && echo ' (through the WireGuard gateway)')"
  for name in "${PADS[@]}"; do say "  $name: http://127.0.0.1:${PAD_PORT[$name]}/"; done
  say "sign up (first run) or log in on each page; logs in $STATE; Ctrl-C stops everything"
  if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] && command -v xdg-open >/dev/null 2>&1; then
    for name in "${PADS[@]}"; do xdg-open "http://127.0.0.1:${PAD_PORT[$name]}/" >/dev/null 2>&1 || true; done
  fi
  wait
}

main "$@"
