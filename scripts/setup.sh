#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, tests and benchmarks need and is
# missing. Safe to run again: installed packages are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libasio-dev nlohmann-json3-dev zlib1g-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  curl procps iproute2 shadowsocks-libev bind9-dnsutils
  qt6-base-dev qtkeychain-qt6-dev libcpp-httplib-dev libmaxminddb-dev libmaxmind-db-writer-perl
  gnome-keyring libsecret-tools dbus dbus-x11 gsettings-desktop-schemas libglib2.0-bin dconf-service
  xvfb xauth trayer xdotool x11-apps imagemagick fonts-dejavu-core python3
  # benchmarks only: nginx is the reference server beside corvane-service
  nginx
  # the relay fleet: signed revocation feed, the service's stores, the fleet script
  libsodium-dev libsqlite3-dev libpq-dev postgresql haproxy prometheus-cpp-dev
  # the QUIC tier's parity (erasure code)
  libisal-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
