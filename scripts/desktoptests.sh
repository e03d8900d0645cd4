#!/usr/bin/env bash
# The tests on the desktops most users have, run headless: GNOME Shell with and without the
# AppIndicator extension, and KDE Plasma. Their packages take about 1.1 GB, so scripts/setup.sh
# leaves them out; this installs them (with sudo when not run as root) when they are missing.
#
#   desktoptests.sh           install what is missing, build, and run these tests
#   desktoptests.sh install   only install (CI, before `make test`, which then runs them too)
#   desktoptests.sh note      print one line naming this command when they are missing
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(gnome-shell gnome-shell-extension-appindicator kwin-wayland plasma-workspace plasma-desktop qtwayland5
  python3-gi)

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done

install() {
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "desktoptests: installing ${missing[*]} (about 1.1 GB)"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

case "${1:-run}" in
  install) install ;;
  note)
    [ ${#missing[@]} -eq 0 ] ||
      echo "The tests on GNOME Shell and Plasma were skipped: \`make desktop-test\` installs their packages (about 1.1 GB) and runs them."
    ;;
  run)
    install
    make --no-print-directory setup compile
    ctest --preset default -L desktop --output-on-failure
    ;;
  *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
