#!/usr/bin/env bash
# What a screen reader finds of the real window, through AT-SPI on a private session bus
# (the accessibility bus and its registry start from it, as in a login session). Needs a
# display (DISPLAY) and Debian's pyatspi.
#   atspi_test.sh APP
# Everywhere: the window "Quillory" holds one object, the page, named "Quillory" and focused.
# With GTK 4.14 and later the page's own objects hang under it, and a press of the bead is
# heard. Before 4.14 GTK cannot take them in (no AT-SPI socket): the run says so.
# With QY_ATSPI_TUNNEL=FILE, a helper with the rights to do it brings a tunnel up once FILE
# exists (the program reads an interface named quillory with a 10.66 address as its own):
# the tunnel going on is then heard, and the bead reads as pressed.
set -uo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
atspi() { "$py" "$here/atspi.py" "$@"; }

if [ -z "${QY_ATSPI_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "FAIL: dbus-run-session is missing (tools/setup.sh installs dbus)"; exit 1; }
  "$py" -c 'import pyatspi' 2>/dev/null || { echo "FAIL: pyatspi is missing (tools/setup.sh installs python3-pyatspi)"; exit 1; }
  # The registry and the bus daemon chat on both streams: only the test's own words pass.
  QY_ATSPI_BUS=1 dbus-run-session -- bash "$0" "$@" 2>&1 | grep -v '^dbus-daemon\|^SpiRegistry'
  exit "${PIPESTATUS[0]}"
fi

work=$(mktemp -d)
"$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -s "$work/tree" ] && sed 's/^/  tree: /' "$work/tree"
  sed 's/^/  app: /' "$work/app.err"
  exit 1
}

# The page is in once the web view has taken the focus.
for _ in $(seq 300); do
  atspi tree >"$work/tree" 2>/dev/null && grep -q "^    .* 'Quillory' \[focused\]" "$work/tree" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 0.1
done
grep -q "^  frame 'Quillory'$" "$work/tree" || fail "no window named Quillory"
children=$(grep -c '^    [^ ]' "$work/tree")
[ "$children" = 1 ] || fail "the window holds $children objects, not the page alone"
grep -q "^    .* 'Quillory' \[focused\]$" "$work/tree" || fail "the page is not named Quillory, or not focused"
echo "the window holds one object, $(grep '^    [^ ]' "$work/tree" | sed 's/^ *//')"

gtk=$(dpkg-query -W -f='${Version}' libgtk-4-1 2>/dev/null)
if ! dpkg --compare-versions "$gtk" ge 4.14; then
  echo "GTK $gtk: the page's own objects do not reach the desktop's tree (GTK 4.14 is needed); the command line is the road there"
  exit 0
fi

# The page's objects, with the names and roles a screen reader says.
for _ in $(seq 100); do
  atspi tree >"$work/tree" 2>/dev/null && grep -q "toggle button 'The tunnel'" "$work/tree" && break
  sleep 0.1
done
for want in "document web 'Quillory'" "toggle button 'The tunnel'" "check box 'Strict blocking'" \
  "button 'Check for leaks'" "button 'Companion'" "button 'Sign In'" "button 'Walk Away'"; do
  grep -q "$want\( \[.*\]\)\?$" "$work/tree" || fail "no $want in the tree"
done
echo "GTK $gtk: the page's controls are in the window's tree"

# A press of the bead: the page's new line is said (WebKit says nothing of a live region).
atspi watch 6 "press The tunnel" >"$work/heard" 2>&1 || { cat "$work/heard"; fail "the bead could not be pressed"; }
sed 's/^/  heard: /' "$work/heard"
grep -q "^object:announcement .* 'Connecting.'$" "$work/heard" || fail "\"Connecting.\" was not announced"

# The sign-in form: its field by its label, and two buttons told apart.
atspi watch 1 "press Sign In" >/dev/null 2>&1 || fail "the Sign In button could not be pressed"
atspi tree >"$work/tree" 2>/dev/null
grep -q "'The key to your file, or the sign-in link from [^']*'" "$work/tree" || fail "no sign-in field with its label"
[ "$(grep -c "button 'Sign In'" "$work/tree")" = 1 ] || fail "more than one button named Sign In"
grep -q "button 'Sign In' \[expanded\]$" "$work/tree" || fail "the open form's button does not read as expanded"
grep -q "button 'Sign in with this key'" "$work/tree" || fail "no button to sign in with the key"
echo "the sign-in form: $(grep -o "[a-z ]* 'The key to your file[^']*'" "$work/tree" | sed 's/^ *//'); $(grep -o "button 'Sign In'.*" "$work/tree")"

if [ -n "${QY_ATSPI_TUNNEL:-}" ]; then
  atspi watch 8 "touch $QY_ATSPI_TUNNEL" >"$work/heard" 2>&1 || { cat "$work/heard"; fail "no tunnel was asked for"; }
  sed 's/^/  heard: /' "$work/heard"
  grep -q "^object:announcement .* 'Tunnel on\. .*'$" "$work/heard" || fail "the tunnel going on was not announced"
  atspi tree >"$work/tree" 2>/dev/null
  grep -q "toggle button 'The tunnel' \[pressed\]$" "$work/tree" || fail "the bead does not read as pressed with the tunnel on"
  echo "the tunnel went on: announced, and the bead reads $(grep -o "toggle button 'The tunnel'.*" "$work/tree")"
fi
echo ok
