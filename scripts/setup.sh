#!/usr/bin/env bash
# Installs what TOLVO needs on Debian 12: `setup.sh run` what building and running it (or its
# demonstration) needs, `setup.sh test` that and what its tests and benchmarks need besides.
# Idempotent: asks apt only for packages that are missing, so a second run takes a moment.
set -euo pipefail

need="${1:-test}"
case "$need" in
  run | test) ;;
  *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libfftw3-dev libsamplerate0-dev libsystemd-dev
  qt6-base-dev libxcb1-dev libxcb-shape0-dev libgl-dev fonts-dejavu-core
  libpipewire-0.3-dev libspa-0.2-dev
  # running: the sound server, and Qt's Wayland platform for a Wayland session
  pipewire pipewire-bin wireplumber qt6-wayland
  # the demonstration on a machine without a desktop: a private sound server with virtual speakers,
  # a virtual display with a tray and a compositor, screenshots, the played and recorded sound
  sox jq dbus-daemon xvfb x11-utils xdotool trayer xcompmgr imagemagick
)
if [ "$need" = test ]; then
  packages+=(
    # test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # locale definitions, compiled by a test that formats under a locale with decimal commas
    locales
    # checks of the Debian package: its desktop entry, metainfo and policy (dpkg-shlibdeps and
    # readelf come with build-essential)
    desktop-file-utils appstream lintian
    # a StatusNotifierItem host and watcher, and the D-Bus client that drives its menu
    haskell-gtk-sni-tray-utils libglib2.0-bin
    # a headless Wayland desktop: compositor, bar with a tray, X compatibility, screenshots
    sway waybar xwayland grim
    # the accessibility bus and a client of it, to use the panel as a screen reader does
    at-spi2-core python3-pyatspi
  )
fi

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
