#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the cross build need, and any packages
# named as arguments (scripts/windows-deps.sh passes its own). Only Debian's package registry is
# used; nothing is downloaded from anywhere else.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  libre2-dev libpugixml-dev libdeflate-dev libimgui-dev libglfw3-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  fonts-roboto-unhinted fonts-jetbrains-mono fonts-dejavu-core
  xvfb xdotool imagemagick libgl1-mesa-dri x11-utils
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
