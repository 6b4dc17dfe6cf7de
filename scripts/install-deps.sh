#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# Only missing packages are installed, so a warm machine returns at once.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  libcurl4-openssl-dev libxml2-dev libxslt1-dev libssl-dev zlib1g-dev
  qt6-base-dev qt6-webengine-dev qt6-multimedia-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb python3-pyftpdlib python3-openssl python3-aiosmtpd ca-certificates openssl
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
