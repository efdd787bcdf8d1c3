#!/usr/bin/env bash
# Installs the Debian packages that building, testing and packaging need,
# only when some are missing. Needs root (or sudo) for apt-get.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpcap-dev libcurl4-openssl-dev libidn2-dev libcap-ng-dev
  libsqlite3-dev sqlite3 libcsv-dev ieee-data
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  iproute2 iputils-ping libcap2-bin util-linux python3 python3-aiosmtpd openssl
  dsniff python3-scapy
  dpkg-dev file man-db locales
  debhelper lintian devscripts systemd libsystemd-dev
  systemd-container systemd-journal-remote
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
