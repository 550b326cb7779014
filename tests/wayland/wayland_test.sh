#!/usr/bin/env bash
# The real window on Wayland, under weston's headless back end, with a private session bus
# and a notification server of the tests' own that records what it is sent.
#   wayland_test.sh CASE APP SEED_STORE NOTIFY_LISTENER RECORD_PRESENT OUT_DIR
# CASE: paints | reminder | no-bus | no-server | second-start | x11
set -euo pipefail
case=$1 app=$2 seed=$3 listener=$4 preload=$5 out=$6
work=$(mktemp -d)
home=$work/home
data="$home/.local/share/quillory"
run=$work/run  # the private XDG_RUNTIME_DIR: weston's socket, and nothing else
mkdir -p "$data" "$run" "$work/shots" && chmod 700 "$data" "$run"
export XDG_RUNTIME_DIR=$run WAYLAND_DISPLAY=quillory-test
unset DBUS_SESSION_BUS_ADDRESS
notes=$work/notifications
presents=$work/presents
token=quillory-test-token-4711
pids=()
started=$SECONDS

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case): $*" >&2
  [ -f "$work/app.err" ] && grep -v '^\[ *[0-9.]*\]' "$work/app.err" | sed 's/^/  app: /' >&2
  [ -f "$notes" ] && sed 's/^/  listener: /' "$notes" >&2
  exit 1
}

start_weston() {
  weston --backend=headless-backend.so --use-pixman --debug --no-config --idle-time=0 \
    --socket=quillory-test --width=1280 --height=1024 >"$work/weston.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$run/quillory-test" ] && break; sleep 0.05; done
  [ -S "$run/quillory-test" ] || fail "weston did not start: $(tail -n3 "$work/weston.log")"
}

start_bus() {
  dbus-daemon --session --nofork --print-address=3 3>"$work/bus" 2>"$work/bus.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/bus" ] && break; sleep 0.05; done
  [ -s "$work/bus" ] || fail "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
}

# $1: the activation token to hand over as a user's click would, or nothing.
start_listener() {
  "$listener" "$notes" "$@" >"$work/listener.out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q ready "$work/listener.out" && break; sleep 0.05; done
  grep -q ready "$work/listener.out" || fail "the notification listener did not start"
}

launch() {
  env -u DISPLAY GDK_BACKEND=wayland HOME="$home" QY_TEST_PRESENT_RECORD="$presents" \
    LD_PRELOAD="$preload" "$@" "$app" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
}

# A reminder set a minute ahead, by a clock that runs 50 s behind: due 10 s from now.
seed_reminder() {
  faketime -f -50s "$seed" "$data/companion" remind 60 "$1"
}

shot() {
  rm -f "$work/shots"/*.png
  (cd "$work/shots" && weston-screenshooter >/dev/null 2>&1) || return 1
  cp "$work/shots"/*.png "$1"
}

# shellcheck source=../app/page_look.sh
. "$(dirname "$0")/../app/page_look.sh"

# Checks a screenshot of the desktop: somewhere on it the window's black page, 440 px
# wide, with the bead's light figure in its middle column and the home sphere top left.
# Prints what is wrong and returns 1, or returns 0.
check_page() {
  local shot=$1 geometry w h x y
  # The largest dark area is the page.
  geometry=$(convert "$shot" -colorspace gray -threshold 3% -negate \
      -define connected-components:verbose=true -define connected-components:area-threshold=20000 \
      -connected-components 8 null: | awk '/gray\(255\)/ { if ($4 > best) { best = $4; g = $2 } } END { print g }')
  [ -n "$geometry" ] || { echo "no dark page on the desktop"; return 1; }
  IFS='x+' read -r w h x y <<<"$geometry"
  # The page is the window less GTK's title bar.
  [ "$w" = 440 ] && [ "$h" -ge 600 ] && [ "$h" -le 680 ] || { echo "page is ${w}x${h}, not 440 wide"; return 1; }
  convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage "$work/page.png"
  page_painted "$work/page.png" "60x60+360+80" "60x60+10+520"
}

# Waits up to $2 seconds for a screenshot that passes check_page, saved as $1.
wait_page() {
  local deadline=$((SECONDS + $2)) problem="no screenshot"
  until shot "$1" && problem=$(check_page "$1"); do
    [ $SECONDS -lt $deadline ] || fail "$problem (screenshot $1)"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    sleep 1
  done
}

# How many pixels of an image are the gold of the companion's line.
gold() {
  convert "$1" \( -clone 0 -channel R -separate +channel -threshold 65% \) \
    \( -clone 0 -channel G -separate +channel -threshold 40% \) \
    \( -clone 0 -channel B -separate +channel -threshold 45% -negate \) \
    -delete 0 -evaluate-sequence min -format "%[fx:int(mean*w*h)]" info:
}

# Nothing on standard error that the program or its use of GLib caused; the libraries'
# own notices about a missing bus or accessibility service are theirs, as is WebKit asking
# GDK for the keyboard's state when the window becomes active: weston's headless back end
# has no seat, and so no keyboard.
check_stderr() {
  local ours
  ours=$(grep -v '^\[ *[0-9.]*\]' "$work/app.err" | grep -v "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed" |
    grep -E 'CRITICAL|GLib-GIO|^Quillory|[Nn]otif' || true)
  [ -z "$ours" ] || fail "standard error holds: $ours"
}

# Waits up to $1 seconds until the companion store changes from $2: the ticker has taken
# the reminder out of the book.
wait_taken() {
  local deadline=$((SECONDS + $1))
  until [ "$(sha256sum <"$data/companion")" != "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "the reminder was never taken from the book"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    sleep 0.2
  done
}

case $case in
paints)
  start_weston
  start_bus
  start_listener
  launch WAYLAND_DEBUG=client
  wait_page "$out/wayland.png" 120
  echo "screenshot: $out/wayland.png"
  # What the window asked of the compositor: its size without GTK's shadow, and a minimum
  # (GTK 4.8 counts its shadow into the minimum, so allow for it).
  grep -Eq 'set_window_geometry\([0-9]+, [0-9]+, 440, 680\)' "$work/app.err" ||
    fail "window geometry: $(grep -o 'set_window_geometry([^)]*)' "$work/app.err" | tail -n1)"
  read -r mw mh < <(grep -o 'set_min_size([0-9]*, [0-9]*)' "$work/app.err" | tail -n1 | tr -c '0-9\n' ' ')
  [ "${mw:-0}" -ge 360 ] && [ "$mw" -le 400 ] && [ "${mh:-0}" -ge 560 ] && [ "$mh" -le 600 ] ||
    fail "minimum size asked: ${mw:-none} ${mh:-}"
  check_stderr
  [ ! -s "$notes" ] || fail "a notification without a reminder"
  ;;

reminder)
  # Due 10 s after start, handed to the page and posted once; the listener then clicks it
  # and hands over a token, which the window passes to GTK before presenting itself.
  seed_reminder "stretch your legs & drink water"
  start_weston
  start_bus
  start_listener "$token"
  launch
  wait_page "$out/wayland-reminder.png" 120
  deadline=$((SECONDS + 120))
  until [ -s "$notes" ]; do
    [ $SECONDS -lt $deadline ] || fail "no notification"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    sleep 0.2
  done
  echo "notified $((SECONDS - started)) s after start"
  # Two more ticker passes: still one.
  sleep 11
  [ "$(wc -l <"$notes")" = 1 ] || fail "$(wc -l <"$notes") notifications, not one"
  expected=$(printf 'notify\tQuillory\tquillory\tQuillory reminder\tReminder: stretch your legs &amp; drink water\tdefault,Show\tquillory')
  [ "$(cat "$notes")" = "$expected" ] || fail "notification differs from: $expected"
  grep -q "^startup-id	$token\$" "$presents" 2>/dev/null || fail "the click's token never reached GTK ($(cat "$presents" 2>/dev/null))"
  sed -n "/^startup-id	$token\$/,\$p" "$presents" | grep -q '^present$' || fail "no present after the token"
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  check_stderr
  ;;

no-bus | no-server)
  # No session bus at all, or one where no notification server listens: the window paints,
  # the reminder reaches the page, the program goes on.
  seed_reminder "stretch your legs"
  before=$(sha256sum <"$data/companion")
  start_weston
  [ "$case" = no-bus ] || start_bus
  launch
  wait_page "$out/wayland-$case.png" 120
  wait_taken 120 "$before"
  # The event loop goes on: the page opens the companion with the reminder in it, its
  # line ringed in gold.
  deadline=$((SECONDS + 60))
  until shot "$out/wayland-$case.png" && check_page "$out/wayland-$case.png" >/dev/null &&
        [ "$(gold "$work/page.png")" -gt 500 ]; do
    [ $SECONDS -lt $deadline ] || fail "the page never showed the reminder (screenshot $out/wayland-$case.png)"
    sleep 1
  done
  sleep 6
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  check_stderr
  ;;

second-start)
  # A launcher's second start hands its activation token over; the first window passes
  # it to GTK and presents itself, and the second start ends.
  start_weston
  start_bus
  launch
  wait_page "$out/wayland-second.png" 120
  set +e
  env -u DISPLAY GDK_BACKEND=wayland HOME="$home" XDG_ACTIVATION_TOKEN="$token" \
    timeout 60 "$app" >"$work/second.out" 2>"$work/second.err"
  status=$?
  set -e
  [ "$status" = 0 ] || fail "the second start ended with $status: $(cat "$work/second.err")"
  deadline=$((SECONDS + 20))
  until sed -n "/^startup-id	$token\$/,\$p" "$presents" 2>/dev/null | grep -q '^present$'; do
    [ $SECONDS -lt $deadline ] || fail "the second start's token never reached GTK ($(cat "$presents" 2>/dev/null))"
    sleep 0.2
  done
  kill -0 "$app_pid" 2>/dev/null || fail "the first start ended"
  check_stderr
  ;;

x11)
  # On X11 the window raises itself: no notification besides.
  seed_reminder "stretch your legs"
  before=$(sha256sum <"$data/companion")
  start_bus
  start_listener "$token"
  bash "$(dirname "$0")/../../tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  HOME="$home" DISPLAY=":$(head -n1 "$work/display")" GDK_BACKEND=x11 "$app" \
    >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
  wait_taken 180 "$before"
  sleep 6
  [ ! -s "$notes" ] || fail "a notification on X11"
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok: $case ($((SECONDS - started)) s)"
