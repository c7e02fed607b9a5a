# make_tls_pair CONF_DIR: the console and the WebDAV service serve https with
# CONF_DIR/cert.pem (certificate chain) and CONF_DIR/key.pem (private key),
# which the program never writes. When neither exists, a self-signed pair is
# made there with openssl (key mode 0600) and a line says so; an existing
# file is never touched. Sourced by scripts/run and the WebDAV client tests.
make_tls_pair() {
  local conf="$1" host tmp
  if [ -e "$conf/cert.pem" ] || [ -e "$conf/key.pem" ]; then
    if [ ! -e "$conf/cert.pem" ] || [ ! -e "$conf/key.pem" ]; then
      echo "warning: $conf holds only one of cert.pem and key.pem; https will not start until both are there" >&2
    fi
    return 0
  fi
  mkdir -p "$conf"
  host="$(hostname 2>/dev/null || true)"
  [[ "$host" =~ ^[A-Za-z0-9.-]+$ ]] || host=localhost
  tmp="$(mktemp -d "$conf/.tls-XXXXXX")"
  if ! (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=$host" \
      -addext "subjectAltName=DNS:$host,DNS:localhost,IP:127.0.0.1,IP:::1" \
      -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1); then
    rm -rf "$tmp"
    echo "warning: openssl could not make a certificate in $conf; https will not start" >&2
    return 1
  fi
  chmod 0644 "$tmp/cert.pem"
  mv "$tmp/key.pem" "$conf/key.pem"
  mv "$tmp/cert.pem" "$conf/cert.pem"
  rmdir "$tmp"
  echo "created a self-signed certificate $conf/cert.pem with its key $conf/key.pem for $host; the README (Set-up) says how to put a real one in their place"
}
