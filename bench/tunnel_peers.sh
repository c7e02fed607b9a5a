# The peers that bench/tunnel.sh and bench/mapping.sh measure the tunnel
# against; sourced, not run. The caller keeps PIDS (an array of processes to
# end, last first) and WORK (a scratch folder).
#   ssh_forward SSHD_PORT LOCAL_PORT TARGET_PORT
#       a throwaway sshd on loopback with keys made for this run and an
#       `ssh -L LOCAL_PORT:127.0.0.1:TARGET_PORT` through it with the cipher
#       SSH_CIPHER (default aes128-gcm@openssh.com); sets SSH_OK=1 when the
#       forward answers; both run under ${PIN} when set (e.g. "taskset -c 2,3")
#   nginx_small PORT   nginx on loopback answering every request with 3 bytes
#   iperf3_rate PORT [OPTIONS]  MB/s of one iperf3 run of SECS seconds; nothing
#       (and a note on stderr) when the run fails or hangs

SSH_CIPHER="${SSH_CIPHER:-aes128-gcm@openssh.com}"

wait_tcp() { for _ in $(seq "${2:-100}"); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ssh_forward() {
  local sshp=$1 lport=$2 target=$3
  SSH_OK=0
  [ -x /usr/sbin/sshd ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    openssh-server openssh-client >/dev/null 2>&1 || true
  [ -x /usr/sbin/sshd ] || { echo "no sshd: ssh -L is left out" >&2; return 0; }
  local d="$WORK/ssh-$sshp"
  mkdir -p "$d" /run/sshd
  [ -f "$d/host" ] || ssh-keygen -q -t ed25519 -N '' -f "$d/host"
  [ -f "$d/user" ] || ssh-keygen -q -t ed25519 -N '' -f "$d/user"
  cp "$d/user.pub" "$d/auth"
  ${PIN:-} /usr/sbin/sshd -D -f /dev/null -p "$sshp" -o ListenAddress=127.0.0.1 -h "$d/host" -o AuthorizedKeysFile="$d/auth" \
    -o PidFile="$d/pid" -o StrictModes=no -o PermitRootLogin=prohibit-password -o MaxStartups=1000 & PIDS+=($!)
  wait_tcp "$sshp" 50 || return 0
  ${PIN:-} ssh -q -N -c "$SSH_CIPHER" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -i "$d/user" -p "$sshp" -L "$lport:127.0.0.1:$target" root@127.0.0.1 & PIDS+=($!)
  wait_tcp "$lport" 50 && SSH_OK=1
  return 0
}

nginx_small() {
  local port=$1 d="$WORK/nginx-$1"
  mkdir -p "$d"
  cat > "$d/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $d/body; proxy_temp_path $d/proxy; fastcgi_temp_path $d/fcgi;
  uwsgi_temp_path $d/uwsgi; scgi_temp_path $d/scgi;
  server { listen 127.0.0.1:$port backlog=4096; location / { return 200 "ok\n"; } }
}
EOF
  nginx -c "$d/nginx.conf" -p "$d" & PIDS+=($!)
  wait_tcp "$port" 50
}

iperf3_rate() {
  # A run that hangs (a stream that never connects) is cut off and left out.
  timeout $((SECS + 30)) iperf3 -c 127.0.0.1 -p "$1" -t "$SECS" --connect-timeout 10000 ${2:-} -J 2>/dev/null |
    python3 -c '
import json, sys
try:
    print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))
except Exception:
    print("iperf3 run to port %s %s failed, left out" % (sys.argv[1], sys.argv[2]), file=sys.stderr)
' "$1" "${2:-}" || true
}

# "a/b" of two medians with two decimals (0 when b is 0).
ratio() { python3 -c "print('%.2f' % ($1/$2 if $2 else 0))"; }
