#!/usr/bin/env bash
# Installs what building, running and testing TOLVO needs on Debian 12.
# Idempotent: asks apt only for packages that are missing, so a second run takes a moment.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libfftw3-dev libsamplerate0-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev libxcb-shape0-dev libgl-dev fonts-dejavu-core
  libpipewire-0.3-dev libspa-0.2-dev
  # private sound server and measuring tools for system tests and the demo
  pipewire pipewire-bin wireplumber sox jq
  # locale definitions, compiled by a test that formats under a locale with decimal commas
  locales
  # a private message bus standing in for the system bus in the sleep and wake tests
  dbus-daemon
  # virtual display, tray host and compositor for window tests and the demo
  xvfb x11-utils xdotool trayer xcompmgr imagemagick dbus-daemon
  # checks of the Debian package's desktop entry and metainfo (dpkg-shlibdeps comes with build-essential)
  desktop-file-utils appstream
  # a StatusNotifierItem host and watcher, and the D-Bus client that drives its menu
  haskell-gtk-sni-tray-utils libglib2.0-bin
  # a headless Wayland desktop: compositor, bar with a tray, X compatibility, screenshots
  sway waybar xwayland grim qt6-wayland
  # the accessibility bus and a client of it, to use the panel as a screen reader does
  at-spi2-core python3-pyatspi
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

# The panel's type, "Urbanist" (SIL OFL 1.1), comes from npm as static TTFs, one per weight the
# panel uses. CMake embeds whatever is there at configure time; without them the UI uses the
# default face, so a failure here is reported and tolerated.
fonts_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/fonts/urbanist"
font_files=(400Regular/Urbanist_400Regular.ttf 500Medium/Urbanist_500Medium.ttf
            600SemiBold/Urbanist_600SemiBold.ttf)
fetch_fonts() {
  local f have=1
  for f in "${font_files[@]}" LICENSE_FONT; do
    [ -f "$fonts_dir/$(basename "$f")" ] || have=0
  done
  [ "$have" -eq 1 ] && return 0
  if ! command -v npm >/dev/null 2>&1; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "setup: installing npm to fetch the Urbanist fonts"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null || return 1
  fi
  local tmp rc=0
  tmp="$(mktemp -d)"
  if (cd "$tmp" && npm pack --silent @expo-google-fonts/urbanist@0.4.2 >/dev/null) &&
     tar -xzf "$tmp"/expo-google-fonts-urbanist-*.tgz -C "$tmp" \
       "${font_files[@]/#/package/}" package/LICENSE_FONT; then
    mkdir -p "$fonts_dir"
    for f in "${font_files[@]}" LICENSE_FONT; do
      cp "$tmp/package/$f" "$fonts_dir/"
    done
    echo "setup: fetched the Urbanist fonts into $fonts_dir"
  else
    rc=1
  fi
  rm -rf "$tmp"
  return "$rc"
}
fetch_fonts || echo "setup: could not fetch the Urbanist fonts; the UI uses the default face"
