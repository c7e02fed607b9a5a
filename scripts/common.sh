# Shared by scripts/run and scripts/test: installs what is missing and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# JOBS in the environment caps the build and test jobs (a shared machine).
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
# ccache keys on paths relative to the checkout, so other checkouts and build
# trees of the same sources share its entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates openssl
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  zlib1g-dev libarchive-dev libexpat1-dev libsqlite3-dev libkainjow-mustache-dev
  libvips-dev libstatgrab-dev libgtest-dev libgmock-dev googletest ccache mold
)
# Every tool the tests call: the browser and its CJK font (screenshots), the
# WebDAV clients, nginx with its WebDAV modules as a sync target, the fixture
# servers' python3, curl and openssl from the harness, unzip, zip and tar for
# archives, nftables, coturn, stun-client and conntrack for the P2P tests and
# their NAT lab, ip and unshare for the tests' namespaces.
APT_TEST_PACKAGES=(chromium fonts-noto-cjk litmus cadaver rclone davfs2 nginx libnginx-mod-http-dav-ext python3 curl openssl unzip zip tar sqlite3 socat iperf3 nftables coturn stun-client conntrack
  procps iproute2 util-linux diffutils)

# The peers that the benchmarks under bench/ measure against; each bench
# installs what it needs of them when missing.
BENCH_APT_PACKAGES=(nginx libnginx-mod-http-dav-ext rsync lighttpd lighttpd-mod-webdav wrk)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_apt() {
  local missing=() installed
  # One query for all: quick when nothing is missing. dpkg-query fails when it
  # has never heard of a package (a fresh machine), which is not an error here.
  installed="$( (dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true) | awk '/ install ok installed$/ {print $1}')"
  for p in "$@"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Node.js may come from another source than Debian (it then carries npm):
# only install Debian's when the commands are missing.
install_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  install_apt nodejs npm
}

# Front-end packages from the npm registry, only when the lock file changed.
install_npm() {
  [ -f "$ROOT/package.json" ] || return 0
  install_node
  local stamp="$ROOT/node_modules/.nv-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/package-lock.json" "$stamp"; then
    (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$ROOT/package-lock.json" "$stamp"
  fi
  # jQuery 1.8.3's npm package is the Node build with native dependencies
  # that no longer compile; only its browser build (tmp/jquery.js) is served,
  # taken from the package tarball without installing it.
  local old_jquery="$ROOT/node_modules/.nv-vendor/jquery-1.8.3/package/tmp/jquery.js"
  if [ ! -f "$old_jquery" ]; then
    mkdir -p "$ROOT/node_modules/.nv-vendor/jquery-1.8.3"
    (cd "$ROOT/node_modules/.nv-vendor/jquery-1.8.3" && npm pack jquery@1.8.3 --silent >/dev/null &&
      tar -xzf jquery-1.8.3.tgz package/tmp/jquery.js)
  fi
}

# build DIR [cmake options...]
build() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir" -j "$JOBS"
}

# The sanitizer build of the tests in build-test/, shared by scripts/test and
# scripts/load-test. The office bridge trusts a loopback block here, so the
# tests can be its document server from 127.0.1.x. Line tables (-g1) are all
# the sanitizers' reports need; full debug information of the Asio and Beast
# templates takes a third of the build's time.
TEST_OPTIONS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DNV_SANITIZE=ON -DNV_WERROR=ON
  -DNV_TESTS=ON -DNV_OFFICE_TRUSTED_NET=127.0.1.0/24)
build_tests() {
  # Configure every time (quick when nothing changed) so option changes reach old build trees.
  cmake -S "$ROOT" -B "$ROOT/build-test" -G Ninja "${TEST_OPTIONS[@]}" >/dev/null
  build "$ROOT/build-test" "${TEST_OPTIONS[@]}"
}

# The tests' time scale: every short timing a test gives the product
# (heartbeats, head deadlines, idle time-outs) is multiplied by
# NV_TIMING_SCALE (tests/time_scale.h). On two cores or fewer, where a
# sanitized suite starves its own timers, it is 3 unless set; elsewhere 1.
# nproc counts the cores this process may run on (taskset included).
set_timing_scale() {
  local cores
  cores="$(nproc 2>/dev/null || echo 2)"
  if [ -z "${NV_TIMING_SCALE:-}" ] && { [ "$cores" -le 2 ] || [ "$JOBS" -le 2 ]; }; then
    NV_TIMING_SCALE=3
  fi
  export NV_TIMING_SCALE="${NV_TIMING_SCALE:-1}"
}

# A duration in seconds as m:ss.
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
