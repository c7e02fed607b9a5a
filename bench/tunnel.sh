#!/usr/bin/env bash
# Port-mapping throughput and footprint, side by side in one run:
# iperf3 direct on loopback, through a mapping (encryption on, gzip off),
# through a two-hop socat relay and through `ssh -L`; new connections per
# second through the mapping; resident memory with 2,000 idle connections.
# Usage: bench/tunnel.sh [release build dir]   (bench_tunnel_relay must be built)
set -euo pipefail
BUILD="${1:-build-release}"
RELAY="$BUILD/bench/bench_tunnel_relay"
SECS="${SECS:-5}"
[ -x "$RELAY" ] || { echo "build bench_tunnel_relay in $BUILD first"; exit 1; }
command -v iperf3 >/dev/null || apt-get install -y -qq iperf3 socat
PIDS=()
# Stops what this run started, last first (the ssh client before its sshd).
cleanup() { for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done; }
trap cleanup EXIT
T=25201; CTL=25202; MAP=25203; H1=25204; H2=25205; SSHP=25206; SSHL=25207; ECHO=25208; EMAP=25209; ECTL=25210

iperf3 -s -p $T -D --pidfile /tmp/nv_iperf.pid; sleep 0.3; PIDS+=("$(cat /tmp/nv_iperf.pid)")
"$RELAY" $CTL $MAP $T > /tmp/nv_relay.out & PIDS+=($!)
socat TCP-LISTEN:$H2,fork,reuseaddr TCP:127.0.0.1:$T & PIDS+=($!)
socat TCP-LISTEN:$H1,fork,reuseaddr TCP:127.0.0.1:$H2 & PIDS+=($!)
for i in $(seq 100); do grep -q ready /tmp/nv_relay.out && break; sleep 0.1; done

rate() { iperf3 -c 127.0.0.1 -p "$1" -t "$SECS" ${2:-} -J | python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8e6))'; }

# ssh -L: a throwaway sshd on a loopback port with keys made for this run.
SSH_OK=0
[ -x /usr/sbin/sshd ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >/dev/null 2>&1 || true
if [ -x /usr/sbin/sshd ]; then
  D=$(mktemp -d); mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f $D/host; ssh-keygen -q -t ed25519 -N '' -f $D/user
  cp $D/user.pub $D/auth
  /usr/sbin/sshd -D -f /dev/null -p $SSHP -o ListenAddress=127.0.0.1 -h $D/host -o AuthorizedKeysFile=$D/auth \
    -o PidFile=$D/pid -o StrictModes=no -o PermitRootLogin=prohibit-password & PIDS+=($!)
  for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$SSHP) 2>/dev/null && break; sleep 0.1; done
  ssh -q -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -i $D/user -p $SSHP \
    -L $SSHL:127.0.0.1:$T root@127.0.0.1 & PIDS+=($!)
  for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$SSHL) 2>/dev/null && { SSH_OK=1; break; }; sleep 0.1; done
  SSH_CIPHER=$(ssh -G -p $SSHP root@127.0.0.1 2>/dev/null | awk '/^ciphers/ {split($2,c,","); print c[1]}')
fi

AES=$(openssl speed -evp aes-128-cbc -seconds 2 2>/dev/null | awk '/^AES-128-CBC|^aes-128-cbc/ {v=$NF} END {sub("k","",v); printf "%.0f", v/1000}')
DIRECT1=$(rate $T); DIRECT4=$(rate $T "-P 4")
MAP1=$(rate $MAP); MAP4=$(rate $MAP "-P 4")
SOCAT1=$(rate $H1); SOCAT4=$(rate $H1 "-P 4")
if [ $SSH_OK = 1 ]; then SSH1=$(rate $SSHL); SSH4=$(rate $SSHL "-P 4"); else SSH1=0; SSH4=0; fi

# New connections per second and idle memory, against an echo target.
python3 - $ECHO <<'PY' & PIDS+=($!)
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
def serve(c):
    try:
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
    finally:
        c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
"$RELAY" $ECTL $EMAP $ECHO > /tmp/nv_relay2.out & RPID=$!; PIDS+=($RPID)
for i in $(seq 100); do grep -q ready /tmp/nv_relay2.out && break; sleep 0.1; done
read CPS RSS0 RSS <<<"$(python3 - $EMAP $RPID <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) // 1024
n, t0 = 0, time.time()
while time.time() - t0 < 3:
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"x"); c.recv(1); c.close(); n += 1
cps = n / (time.time() - t0)
base = rss(); conns = []
for i in range(2000):
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"x"); c.recv(1); conns.append(c)
time.sleep(1)
print("%.0f %d %d" % (cps, base, rss()))
PY
)"

r() { python3 -c "print('%.2f' % ($1/$2 if $2 else 0))"; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (figures are wall-clock; a loaded machine lowers them)"
echo "openssl speed -evp aes-128-cbc (one core, CPU time): $AES MB/s"
echo "single stream: direct $DIRECT1 MB/s | mapping $MAP1 MB/s ($(r $MAP1 $DIRECT1) of direct, $(r $MAP1 $AES) of AES) | socat 2-hop $SOCAT1 MB/s (mapping/socat $(r $MAP1 $SOCAT1)) | ssh -L ${SSH_CIPHER:-} $SSH1 MB/s (mapping/ssh $(r $MAP1 $SSH1))"
echo "4 streams:     direct $DIRECT4 MB/s | mapping $MAP4 MB/s ($(r $MAP4 $DIRECT4) of direct) | socat 2-hop $SOCAT4 MB/s (mapping/socat $(r $MAP4 $SOCAT4)) | ssh -L $SSH4 MB/s (mapping/ssh $(r $MAP4 $SSH4))"
echo "new connections through a mapping: $CPS /s"
echo "resident memory of server+client: $RSS0 MiB idle, $RSS MiB with 2000 idle connections ($(python3 -c "print('%.1f' % (($RSS-$RSS0)*1024/2000))") KiB each)"
