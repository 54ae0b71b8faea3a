#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
# Idempotent: packages already installed are skipped, so a second run does nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libomniorb4-dev omniidl omniorb omniorb-nameserver libcos4-dev omnievents libomnievents-dev
  python3 python3-dev
  zlib1g-dev libbz2-dev
  libtiff-dev libtiff-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  imagemagick libvips-tools
  iproute2 util-linux procps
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
