#!/usr/bin/env bash
# The real application as a screen reader meets it over AT-SPI, on a virtual display with a tray and
# a private sound server: the tray icon is a button named after the equalizer's state; a second
# launch opens the panel, which is a window "TOLVO" among the application's children, announced
# with a focus event on its first control; every control is listed with its role, name and value
# in decibels and nothing hidden is; setting each slider's value and doing each switch's and
# button's action changes TOLVO (its settings file and --status) as a click would; Tab goes through
# the controls in order; scaled down to fit a small screen, the panel is found and announced the
# same way. Exits 77 (skipped) when a tool it needs is missing.
#
#   AccessibilitySystemTest.sh TOLVO_BINARY SCRIPTS_DIR
set -euo pipefail

tolvo="$1"
scripts="$2"
probe=(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/AccessibilityProbe.py")

for tool in Xvfb trayer xcompmgr xdotool dbus-daemon gdbus pipewire wireplumber jq /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi is not installed"; exit 77; }

scratch="$(mktemp -d /tmp/tolvo-a11y-test.XXXXXX)"
app_pid=""
# The accessibility bus launcher that our session bus started for us.
a11y_launcher() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.Bus 2>/dev/null | grep -o '[0-9][0-9]*' | tail -n1
}
cleanup() {
  local rc=$?
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    local launcher
    launcher="$(a11y_launcher)"
    # It takes its bus and registry with it.
    if [ -n "$launcher" ] && [ "$(ps -o comm= -p "$launcher" 2>/dev/null)" = at-spi-bus-laun ]; then
      kill -TERM "$launcher" 2>/dev/null || true
    fi
  fi
  "$scripts/virtualdesktop.sh" stop "$scratch/desktop" || true
  "$scripts/soundserver.sh" stop "$scratch/sound" || true
  if [ "$rc" -eq 0 ]; then rm -rf "$scratch"; else echo "kept for inspection: $scratch" >&2; fi
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/DesktopTestSupport.sh"

start_sound_and_desktop

mkdir -p "$scratch/config" "$scratch/tmp"
export XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$tolvo" >"$scratch/tolvo.log" 2>&1 &
app_pid=$!

settings="$scratch/config/tolvo/settings.json"
tree() { "${probe[@]}" tree >"$scratch/tree.txt" 2>>"$scratch/probe.log" && cat "$scratch/tree.txt"; }
has() { tree | grep -qF -- "$1"; }
status() { "$tolvo" --status 2>/dev/null; }
stored() { [ -f "$settings" ] && [ "$(jq -c "$1" "$settings")" = "$2" ]; }

# Before the panel opens: the tray icon, named as its tooltip.
wait_for 'has "push button '"'TOLVO — off'"' actions=Press/ShowMenu"' 100 ||
  fail "no tray icon button named after the state: $(cat "$scratch/tree.txt")"

# A second launch opens the panel: a window of the application, announced, focus on its first
# control (the on/off switch while A/B is disabled).
"${probe[@]}" listen 4 >"$scratch/events.txt" 2>>"$scratch/probe.log" &
listener=$!
sleep 1
"$tolvo" >>"$scratch/tolvo.log" 2>&1
wait "$listener" || fail "the event listener failed: $(cat "$scratch/probe.log")"
panel="$("${probe[@]}" panel 2>&1)" || fail "the panel is not found from the application: $panel"
[ "$panel" = "frame TOLVO 0 parent=TOLVO" ] || fail "the panel is not the application's window: $panel"
grep -qF "window:activate frame 'TOLVO'" "$scratch/events.txt" || fail "no window event: $(cat "$scratch/events.txt")"
grep -qF "focus: check box 'Equalizer on'" "$scratch/events.txt" ||
  fail "no focus event on the first control: $(cat "$scratch/events.txt")"

tree >/dev/null || fail "the tree cannot be read: $(cat "$scratch/probe.log")"
echo "--- the tree with the panel open"
cat "$scratch/tree.txt"
for line in \
  "frame 'TOLVO'" \
  "check box 'A/B' description='Compare with the sound unequalized' [disabled]" \
  "check box 'Equalizer on' [focused] actions=Toggle" \
  "label 'Off — audio untouched'" \
  "push button 'AIRPODS' actions=Press" "push button 'ROCK' actions=Press" \
  "slider 'Bass' value=0 [-24..24 step 0.5] description='+0.0 dB' actions=Increase/Decrease" \
  "slider 'Treble' value=0 [-24..24 step 0.5] description='+0.0 dB' actions=Increase/Decrease" \
  "slider 'Output gain' value=0 [-6..6 step 0.5] description='+0.0 dB' actions=Increase/Decrease" \
  "check box 'Launch at login' actions=Toggle" "check box 'EQ per device'" \
  "check box 'Diagnostic recording'" \
  "push button 'Applications' description='all equalized; choose which applications TOLVO equalizes'" \
  "check box 'Headphone correction' [disabled]" "label 'CORRECTION'" \
  "push button 'IMPORT…' description='Import a headphone correction profile (ParametricEQ.txt)' actions=Press" \
  "push button 'RESET'" "push button 'QUIT'" "push button 'Support'" "push button 'Credits'"; do
  grep -qF -- "$line" "$scratch/tree.txt" || fail "the tree has no \"$line\""
done
! grep -E "not-showing|^ *filler|HOW TO ALLOW ACCESS|CLOSE" "$scratch/tree.txt" ||
  fail "hidden or unnamed objects are in the tree"

# Each switch's and button's action does what a click does.
"${probe[@]}" act "Equalizer on"
wait_for 'status | grep -qx "on: yes"' 100 || fail "the switch's action did not turn TOLVO on: $(status)"
wait_for 'stored .eqEnabled true' 20 || fail "turning on was not stored: $(cat "$settings")"
wait_for 'has "check box '"'Equalizer on'"' [checked,focused]"' 20 || fail "the switch does not show on"
wait_for 'has "push button '"'TOLVO — on'"'"' 20 || fail "the tray icon's name does not say on"

"${probe[@]}" act "A/B"
wait_for 'status | grep -qx "bypassed: yes"' 50 || fail "A/B's action did not bypass: $(status)"
has "check box 'A/B' description='Compare with the sound unequalized' [checked]" || fail "A/B does not show checked"
"${probe[@]}" act "A/B"
wait_for 'status | grep -qx "bypassed: no"' 50 || fail "A/B did not end the bypass: $(status)"

"${probe[@]}" act AIRPODS
wait_for 'stored .bandGains "[20,2,-12,-2,2]"' 50 || fail "AIRPODS was not applied: $(cat "$settings")"
"${probe[@]}" act RESET
wait_for 'stored .bandGains "[0,0,0,0,0]"' 50 || fail "RESET did not flatten the gains: $(cat "$settings")"

# Values are decibels, on a half-decibel step, within the range.
"${probe[@]}" set Bass 7
"${probe[@]}" set Mid -3.3
"${probe[@]}" set Treble 99
"${probe[@]}" set "Output gain" 1.5
wait_for 'stored "[.bandGains, .outputGain]" "[[7,0,-3.5,0,24],1.5]"' 50 ||
  fail "the slider values were not stored: $(cat "$settings")"
wait_for 'status | grep -qx "gains (dB): +7.0 +0.0 -3.5 +0.0 +24.0"' 20 || fail "--status disagrees: $(status)"
status | grep -qx "output gain (dB): +1.5" || fail "--status disagrees on the output gain: $(status)"
has "slider 'Bass' value=7 [-24..24 step 0.5] description='+7.0 dB'" || fail "Bass does not read +7.0 dB"
has "slider 'Output gain' value=1.5 [-6..6 step 0.5] description='+1.5 dB'" || fail "the output does not read +1.5 dB"
"${probe[@]}" act "Output gain" Decrease
wait_for 'stored .outputGain 1' 20 || fail "decreasing the output gain did not take half a decibel off"

"${probe[@]}" act "Launch at login"
wait_for '[ -f "$scratch/config/autostart/tolvo.desktop" ]' 20 || fail "the login switch's action wrote no autostart entry"
has "check box 'Launch at login' [checked]" || fail "the login switch does not show on"
"${probe[@]}" act "Launch at login"
wait_for '[ ! -e "$scratch/config/autostart/tolvo.desktop" ]' 20 || fail "the autostart entry stayed"
"${probe[@]}" act "EQ per device"
wait_for 'stored .perDeviceEQ true' 20 || fail "the per-device switch's action was not stored: $(cat "$settings")"

"${probe[@]}" act Credits
wait_for 'has "push button '"'CLOSE' [focused]"'"' 20 || fail "the credits' CLOSE is not there and focused"
"${probe[@]}" act CLOSE
wait_for '! has CLOSE' 20 || fail "the credits' CLOSE stayed in the tree"

# The icon's press closes the panel and opens it again, focus on the first control (A/B now).
"${probe[@]}" act "TOLVO — on"
wait_for '! has "frame '"'TOLVO'"'"' 50 || fail "pressing the icon did not close the panel"
"${probe[@]}" act "TOLVO — on"
wait_for 'has "frame '"'TOLVO'"'"' 50 || fail "pressing the icon did not open the panel"
wait_for '[ "$("${probe[@]}" focused 2>/dev/null)" = "check box A/B" ]' 20 ||
  fail "reopened, the focus is not on A/B: $("${probe[@]}" focused 2>&1)"

# Tab goes through every control once, in reading order, and comes back round.
order=("check box Equalizer on" "push button AIRPODS" "push button VOCAL" "push button ELECTRO" "push button ROCK"
  "slider Bass" "slider Low-Mid" "slider Mid" "slider High-Mid" "slider Treble" "slider Output gain"
  "check box Launch at login" "check box EQ per device" "check box Diagnostic recording" "push button Applications"
  "push button IMPORT…" "push button RESET" "push button QUIT" "push button Support" "push button Credits" "check box A/B")
for expected in "${order[@]}"; do
  xdotool key Tab
  wait_for '[ "$("${probe[@]}" focused 2>/dev/null)" = "$expected" ]' 20 ||
    fail "Tab reached \"$("${probe[@]}" focused 2>&1)\" where \"$expected\" was expected"
done

"${probe[@]}" act QUIT
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "QUIT's action did not end TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""

# At a scale of 2 the panel opens scaled down in a window of its own: it is still the window that
# is found and announced, once.
QT_SCALE_FACTOR=2 "$tolvo" >>"$scratch/tolvo.log" 2>&1 &
app_pid=$!
wait_for 'has "push button '"'TOLVO — on'"'"' 100 || fail "no tray icon at a scale of 2"
"${probe[@]}" listen 4 >"$scratch/events.txt" 2>>"$scratch/probe.log" &
listener=$!
sleep 1
"$tolvo" >>"$scratch/tolvo.log" 2>&1
wait "$listener" || fail "the event listener failed: $(cat "$scratch/probe.log")"
grep -q "scaled down" "$scratch/tolvo.log" || fail "the panel was not scaled down"
panel="$("${probe[@]}" panel 2>&1)" || fail "the scaled panel is not found from the application: $panel"
[ "$(tree | grep -c "^  frame 'TOLVO'")" -eq 1 ] || fail "the scaled panel is not one window: $(cat "$scratch/tree.txt")"
grep -qF "window:activate frame 'TOLVO'" "$scratch/events.txt" || fail "no window event when scaled: $(cat "$scratch/events.txt")"
grep -qF "focus: check box 'A/B'" "$scratch/events.txt" || fail "no focus event when scaled: $(cat "$scratch/events.txt")"
"${probe[@]}" act QUIT
wait_for '! kill -0 "$app_pid" 2>/dev/null' 100 || fail "QUIT's action did not end the scaled TOLVO"
wait "$app_pid" || fail "TOLVO exited with status $?"
app_pid=""
echo "ok: icon named by state, panel found and announced, every control with role, name and value, actions as clicks, Tab order, scaled"
