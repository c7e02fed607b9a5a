#!/usr/bin/env bash
# A NAT lab in network namespaces, for the P2P tests and bench/p2p.sh.
#
#   ha (192.0.2.2) -- ra (192.0.2.1 | 203.0.113.254) --+
#                                                     br in "s": 203.0.113.1, 203.0.113.2 (STUN, rendezvous)
#   hb (198.51.100.2) -- rb (198.51.100.1 | 203.0.113.253) --+
#
# Every address lives only in the namespaces made here; nothing is routed
# anywhere else. Namespace names carry a prefix (first argument) so that
# two labs never meet. Run it from a mount namespace of its own (`unshare
# --mount`, then NATLAB_OWN_MOUNTS=1): `up` mounts a private /run/netns
# there, so the namespaces' names never reach the machine's /run either.
#
#   natlab.sh up PREFIX             make the lab (all routers plain routers)
#   natlab.sh nat PREFIX a|b CLASS  set router a or b to a NAT class, with its
#                                   conntrack table emptied: prc (port-restricted
#                                   cone), sym (symmetric), full (full cone), none
#   natlab.sh cut PREFIX a|b        router a or b gone: its conntrack table
#                                   emptied, nothing forwarded or answered
#                                   (as while it reboots); `nat` brings it back
#   natlab.sh forward PREFIX b PORT a static TCP port forward on router b to hb
#   natlab.sh stun PREFIX DIR       start coturn as a STUN server in "s"
#   natlab.sh down PREFIX           stop what runs in the lab and remove it
#
# A router with a NAT also drops what arrives from outside for itself and
# matches no connection, as home routers do: a router that answered an
# unsolicited SYN with a reset would refuse the first punching call before
# the peer's own call had left.
set -euo pipefail

cmd="$1"
P="$2"
ns() { ip netns exec "$P$1" "${@:2}"; }

up() {
  if [ "${NATLAB_OWN_MOUNTS:-}" != 1 ]; then
    echo "natlab.sh: run me from a mount namespace of its own and set NATLAB_OWN_MOUNTS=1" >&2
    exit 2
  fi
  mkdir -p /run/netns
  if ! mountpoint -q /run/netns; then mount -t tmpfs "natlab-$P" /run/netns; fi
  for n in s ra rb ha hb; do
    ip netns add "$P$n"
    ns "$n" ip link set lo up
  done
  ns s ip link add name lab type bridge
  ns s ip addr add 203.0.113.1/24 dev lab
  ns s ip addr add 203.0.113.2/24 dev lab
  ns s ip link set lab up
  side a 254 192.0.2
  side b 253 198.51.100
  ns s ip route add 192.0.2.0/24 via 203.0.113.254
  ns s ip route add 198.51.100.0/24 via 203.0.113.253
  ns ra ip route add 198.51.100.0/24 via 203.0.113.253
  ns rb ip route add 192.0.2.0/24 via 203.0.113.254
}

# side a|b WAN-LAST-BYTE LAN-PREFIX: router and host of one side.
side() {
  local x="$1" wan="203.0.113.$2" lan="$3"
  ip link add name "${P}w$x" netns "${P}s" type veth peer name wan netns "${P}r$x"
  ns s ip link set "${P}w$x" master lab up
  ns "r$x" ip addr add "$wan/24" dev wan
  ns "r$x" ip link set wan up
  ip link add name "${P}l$x" netns "${P}r$x" type veth peer name eth0 netns "${P}h$x"
  ns "r$x" ip link set "${P}l$x" name lan
  ns "r$x" ip addr add "$lan.1/24" dev lan
  ns "r$x" ip link set lan up
  ns "r$x" sysctl -qw net.ipv4.ip_forward=1
  ns "h$x" ip addr add "$lan.2/24" dev eth0
  ns "h$x" ip link set eth0 up
  ns "h$x" ip route add default via "$lan.1"
}

nat() {
  local x="$1" class="$2" wan host
  if [ "$x" = a ]; then wan=203.0.113.254 host=192.0.2.2; else wan=203.0.113.253 host=198.51.100.2; fi
  local fw='table inet fw {
  chain in { type filter hook input priority 0; iifname "wan" ct state new,invalid drop; }
}'
  local rules
  case "$class" in
    prc) rules="$fw"'
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
}' ;;
    sym) rules="$fw"'
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade fully-random; }
}' ;;
    full) rules='table ip nat {
  chain pre { type nat hook prerouting priority -100; iifname "wan" meta l4proto udp dnat to '"$host"'; }
  chain post { type nat hook postrouting priority 100; oifname "wan" snat to '"$wan"'; }
}' ;;
    none) rules='' ;;
    *) echo "unknown NAT class $class" >&2; exit 2 ;;
  esac
  printf 'flush ruleset\n%s\n' "$rules" | ns "r$x" nft -f -
  # Connections tracked under the old rules keep their translations.
  ns "r$x" conntrack -F >/dev/null 2>&1 || true
}

cut() {
  local x="$1"
  ns "r$x" nft -f - <<'EOF'
flush ruleset
table inet fw {
  chain through { type filter hook forward priority 0; policy drop; }
  chain in { type filter hook input priority 0; iifname "wan" drop; }
}
EOF
  ns "r$x" conntrack -F >/dev/null 2>&1 || true
}

forward() {
  local x="$1" port="$2" host
  if [ "$x" = a ]; then host=192.0.2.2; else host=198.51.100.2; fi
  ns "r$x" nft -f - <<EOF
table ip portfwd {
  chain pre { type nat hook prerouting priority -101; iifname "wan" tcp dport $port dnat to $host:$port; }
}
EOF
}

stun() {
  local dir="$1"
  ns s turnserver -n -S -z --no-tls --no-dtls --no-cli -L 203.0.113.1 -L 203.0.113.2 -p 3478 \
    --simple-log -l "$dir/turnserver.log" --pidfile "$dir/turnserver.pid" >"$dir/turnserver.out" 2>&1 &
  # Ready once it answers a binding request.
  for _ in $(seq 300); do
    if ns s ss -lun | grep -q '203.0.113.2:3479'; then return 0; fi
    sleep 0.1
  done
  echo "turnserver did not come up" >&2
  return 1
}

down() {
  local n pid
  for n in s ra rb ha hb; do
    [ -e "/run/netns/$P$n" ] || continue
    # Whatever still runs in the namespace goes first, then the namespace.
    for pid in $(ip netns pids "$P$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$P$n" 2>/dev/null || true
  done
}

case "$cmd" in
  up) up ;;
  nat) nat "$3" "$4" ;;
  cut) cut "$3" ;;
  forward) forward "$3" "$4" ;;
  stun) stun "$3" ;;
  down) down ;;
  *) echo "usage: natlab.sh up|nat|cut|forward|stun|down PREFIX ..." >&2; exit 2 ;;
esac
