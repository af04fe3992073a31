#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# quiet when everything is already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config g++ unzip
  libssl-dev zlib1g-dev libzstd-dev libxxhash-dev
  libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libtinyxml-dev
  libspdlog-dev libfmt-dev libreaderwriterqueue-dev libenet-dev libpcre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
