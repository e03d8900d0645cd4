#!/usr/bin/env bash
# Installs what building, running and testing TOLVO needs on Debian 12.
# Idempotent: asks apt only for packages that are missing, so a second run takes a moment.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libfftw3-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev libgl-dev fonts-dejavu-core
  libpipewire-0.3-dev libspa-0.2-dev
  # private sound server and measuring tools for system tests and the demo
  pipewire pipewire-bin wireplumber sox
  # virtual display, tray host and compositor for window tests and the demo
  xvfb x11-utils xdotool trayer xcompmgr imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
