#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
# Idempotent: packages already installed are skipped, so a second run does nothing.
set -euo pipefail

# Besides the build's own, the programs the tests, the package step and the
# benchmarks call: file, dpkg-shlibdeps (dpkg-dev), readelf and strip
# (binutils) for CPack's Debian package; dpkg-deb (dpkg); gzip and zcat;
# setpriv, prlimit, unshare (util-linux) and mount; ip (iproute2); the tiff
# tools, convert/compare/composite (imagemagick) and vips as image oracles;
# systemd-analyze (systemd) for the example units; redis and uftp for the
# benchmarks' baselines.
PACKAGES=(
  build-essential cmake pkg-config
  libomniorb4-dev omniidl omniorb omniorb-nameserver libcos4-dev omnievents libomnievents-dev
  python3 python3-dev
  zlib1g-dev libbz2-dev
  libtiff-dev libtiff-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  imagemagick libvips-tools
  file dpkg dpkg-dev binutils gzip coreutils
  iproute2 util-linux mount procps
  systemd
  uftp redis-server redis-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
