#!/usr/bin/env bash
# The real window under Xvfb, with a minimal window manager (xprobe wm) or openbox, and
# HOME in a temporary folder.
#   window_test.sh CASE APP XPROBE SEED_STORE OUT_DIR SILENT_PORT
# CASE: paints | no-display | close-while-busy | reminder | reminder-keeps-focus | keeper | keeper-reminder
set -euo pipefail
case=$1 app=$2 xprobe=$3 seed=$4 out=$5 port=$6
work=$(mktemp -d)
home=$work/home
data="$home/.local/share/quillory"
mkdir -p "$data" && chmod 700 "$data"
# The instance lock and channel of this run's own, never those of a Quillory the user runs.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case): $*" >&2
  [ -f "$work/app.err" ] && sed 's/^/  app: /' "$work/app.err" >&2
  exit 1
}

# start_display [openbox]: Xvfb with xprobe's window manager, or with openbox.
start_display() {
  bash "$(dirname "$0")/../../tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  if [ "${1:-}" = openbox ]; then
    command -v openbox >/dev/null || fail "openbox is not installed (tools/setup.sh installs it)"
    HOME=$work openbox --sm-disable >"$work/wm.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do "$xprobe" stacking >/dev/null 2>&1 && break; sleep 0.05; done
    "$xprobe" stacking >/dev/null 2>&1 || fail "openbox did not start"
    return
  fi
  "$xprobe" wm >"$work/wm.log" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/wm.log" && break; sleep 0.05; done
}

launch() {
  HOME=$home "$app" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
}

# Closes the window as its title bar's button would, and waits up to $1 seconds for the
# app to end; sets app_status. Now and then GTK drops a WM_DELETE_WINDOW (a bare GTK
# window does the same), so the request is repeated every two seconds.
close_app() {
  local deadline=$((SECONDS + $1)) next=0
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the app did not end within $1 s of closing"
    if [ $SECONDS -ge $next ]; then
      "$xprobe" close Quillory 2>/dev/null || true
      next=$((SECONDS + 2))
    fi
    sleep 0.05
  done
  app_status=0
  wait "$app_pid" || app_status=$?
}

# Closes the window with work left and waits up to 20 s for the same process to go on as
# the keeper program (the close is repeated, as for close_app).
close_to_keeper() {
  local deadline=$((SECONDS + 20)) next=0
  until readlink "/proc/$app_pid/exe" 2>/dev/null | grep -q 'quillory-keeper$'; do
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended with a reminder to come"
    [ $SECONDS -lt $deadline ] || fail "the window did not go"
    [ $SECONDS -ge $next ] && { "$xprobe" close Quillory 2>/dev/null || true; next=$((SECONDS + 2)); }
    sleep 0.05
  done
}

# Polls until xprobe state prints $1, for up to $2 seconds.
wait_state() {
  local deadline=$((SECONDS + $2))
  until [ "$("$xprobe" state Quillory 2>/dev/null)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || fail "window state never became '$1' (last: $("$xprobe" state Quillory 2>&1))"
    sleep 0.1
  done
}

# shellcheck source=page_look.sh
. "$(dirname "$0")/page_look.sh"

# Checks a screenshot of the window: black page, the bead's light figure, the home sphere.
# Prints what is wrong and returns 1, or returns 0.
check_page() {
  local shot=$1 w h
  read -r w h < <(identify -format "%w %h" "$shot")
  [ "$w" = 440 ] && [ "$h" = 680 ] || { echo "window is ${w}x${h}, not 440x680"; return 1; }
  page_painted "$shot" "60x60+360+80" "60x60+10+560" "80x40+180+4" &&
    stars_behind "$shot" "50x400+0+100" "50x400+390+100"
}

shot() {
  import -window root -crop 440x680+0+0 +repage "$1"
}

case $case in
paints)
  # A desktop session always has a runtime folder; without one GLib sends what belongs
  # there (WebKit's sandbox notes) to ~/.cache.
  [ -n "${XDG_RUNTIME_DIR:-}" ] || { export XDG_RUNTIME_DIR=$work/run; mkdir -m 700 "$XDG_RUNTIME_DIR"; }
  start_display
  launch
  "$xprobe" paint Quillory 300000 >/dev/null || fail "the page never painted"
  # The emblem and the font are decoded after the first paint; on a busy machine, seconds.
  deadline=$((SECONDS + 120))
  until shot "$out/window.png" && problem=$(check_page "$out/window.png"); do
    [ $SECONDS -lt $deadline ] || fail "$problem (screenshot $out/window.png)"
    sleep 1
  done
  echo "screenshot: $out/window.png"
  close_app 20
  [ "$app_status" = 0 ] || fail "exit status $app_status after closing"
  # The web view keeps no website data (no HTTP cache, HSTS or storage on disk): once the
  # window has closed, the home folder holds the data folder and nothing else.
  left=$(cd "$home" && find . -mindepth 1 ! -path ./.local ! -path ./.local/share \
    ! -path ./.local/share/quillory ! -path './.local/share/quillory/*')
  [ -z "$left" ] || fail "left in the home folder: $(echo $left)"
  ;;

no-display)
  "$seed" "$data/bead" put strict on
  "$seed" "$data/companion" remind 60 "stretch"
  before=$(cd "$data" && ls -l --time-style=full-iso && sha256sum bead companion)
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY HOME=$home "$app" >"$work/app.out" 2>"$work/app.err"
  status=$?
  set -e
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  [ "$(wc -l <"$work/app.err")" = 1 ] || fail "standard error is not one line"
  grep -Eq '^Quillory could not open its window: .+$' "$work/app.err" || fail "wrong message"
  [ ! -s "$work/app.out" ] || fail "something on standard output"
  after=$(cd "$data" && ls -l --time-style=full-iso && sha256sum bead companion)
  [ "$before" = "$after" ] || fail "the stores changed"
  ;;

close-while-busy)
  # Accepts and never speaks: the page's first qy_exits waits on it, holding the lock,
  # for the transport's 8 s connect time-out.
  python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); held = []
while True:
    c, _ = s.accept(); held.append(c); print("accepted", flush=True)
' "$port" >"$work/silent.log" &
  pids+=($!)
  start_display
  launch
  deadline=$((SECONDS + 300))
  until grep -q accepted "$work/silent.log"; do
    [ $SECONDS -lt $deadline ] || fail "the page never called out"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended early"
    sleep 0.05
  done
  accepted=$(date +%s%N)
  # Closing may take a retry or two to reach GTK; what counts is that once the window has
  # gone, the program ends at once although the call still runs.
  next=0
  while ! "$xprobe" gone Quillory; do
    [ $SECONDS -ge $next ] && { "$xprobe" close Quillory 2>/dev/null || true; next=$((SECONDS + 2)); }
    sleep 0.02
  done
  gone=$(date +%s%N)
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $((($(date +%s%N) - gone) / 1000000)) -lt 3000 ] || fail "still running 3 s after its window closed"
    sleep 0.02
  done
  ended=$(date +%s%N)
  app_status=0
  wait "$app_pid" || app_status=$?
  [ "$app_status" = 0 ] || fail "exit status $app_status after closing during a call"
  [ $(((gone - accepted) / 1000000)) -lt 7000 ] ||
    fail "the window went $(((gone - accepted) / 1000000)) ms after the call began, too late to tell"
  echo "closed during a running call: window gone $(((gone - accepted) / 1000000)) ms into the call, program ended $(((ended - gone) / 1000000)) ms later"
  ;;

reminder)
  # Due 20 s after start: the window is minimised well before that, the page listens by
  # then, and the first pass after the time has come hands both reminders over at once.
  "$seed" "$data/companion" remind 20 "stretch your legs" 20 "drink some water"
  start_display
  launch
  wait_state "above=0 viewable=1" 300
  # A window being mapped may take a minimise request as a map; ask again until it sticks.
  for _ in 1 2 3 4 5; do
    "$xprobe" minimise Quillory
    sleep 2
    [ "$("$xprobe" state Quillory)" = "above=0 viewable=0" ] && break
  done
  wait_state "above=0 viewable=0" 1
  wait_state "above=1 viewable=1" 300
  grep -q '^minimised ' "$work/wm.log" && grep -q '^add ' "$work/wm.log" || fail "window manager saw $(cat "$work/wm.log")"
  # Raised over a page that may have painted while minimised: look at it rather than wait
  # for a first paint.
  deadline=$((SECONDS + 120))
  until shot "$out/reminder.png" && problem=$(check_page "$out/reminder.png"); do
    [ $SECONDS -lt $deadline ] || fail "$problem (screenshot $out/reminder.png)"
    sleep 1
  done
  # The next click in the page settles it; a click that comes before the page waits for
  # one is simply another click.
  for _ in 1 2 3 4 5 6; do
    sleep 2
    xdotool mousemove 220 120 click 1
    [ "$("$xprobe" state Quillory)" = "above=0 viewable=1" ] && break
    sleep 3
    [ "$("$xprobe" state Quillory)" = "above=0 viewable=1" ] && break
  done
  wait_state "above=0 viewable=1" 1
  shot "$out/reminder.png"
  echo "screenshot: $out/reminder.png"
  close_app 20
  [ "$app_status" = 0 ] || fail "exit status $app_status"
  ;;
reminder-keeps-focus)
  # Under openbox, which hands the focus to a window that asks to be activated: the user
  # types in another window while a reminder comes due; the keys keep arriving there, and
  # the Quillory window comes out of being minimised to stand above it.
  "$seed" "$data/companion" remind 25 "stretch your legs"
  start_display openbox
  launch
  wait_state "above=0 viewable=1" 300
  for _ in 1 2 3 4 5; do
    "$xprobe" minimise Quillory
    sleep 1
    [ "$("$xprobe" state Quillory)" = "above=0 viewable=0" ] && break
  done
  wait_state "above=0 viewable=0" 1
  "$xprobe" typist Typist >"$work/typist.log" 2>&1 &
  pids+=($!)
  deadline=$((SECONDS + 20))
  until [ "$("$xprobe" focus 2>/dev/null)" = Typist ]; do
    [ $SECONDS -lt $deadline ] || fail "the typing window never got the focus"
    sleep 0.1
  done
  [ "$("$xprobe" state Quillory)" = "above=0 viewable=0" ] ||
    fail "the reminder came before the typing began; the machine is too slow for this case"
  # One key every tenth of a second until the reminder has raised the window, then a
  # word more.
  typed=0
  deadline=$((SECONDS + 300))
  until [ "$("$xprobe" state Quillory)" != "above=0 viewable=0" ]; do
    [ $SECONDS -lt $deadline ] || fail "the reminder never raised the window"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    xdotool type --delay 0 q
    typed=$((typed + 1))
    sleep 0.1
  done
  # The page takes the reminder after the raise; give it time to do whatever it does.
  for _ in $(seq 20); do
    focused=$("$xprobe" focus 2>/dev/null || true)
    [ "$focused" = Typist ] || fail "the focus went to '$focused' when the reminder came"
    xdotool type --delay 0 q
    typed=$((typed + 1))
    sleep 0.1
  done
  state=$("$xprobe" state Quillory)
  [ "$state" = "above=1 viewable=1" ] || fail "after the reminder the window is '$state'"
  xdotool type --delay 20 "after"
  sleep 1
  focused=$("$xprobe" focus 2>/dev/null || true)
  [ "$focused" = Typist ] || fail "the focus went to '$focused'"
  got=$(grep -c '^key q$' "$work/typist.log" || true)
  [ "$got" = "$typed" ] || fail "typed $typed keys, the typing window got $got"
  tail -n 5 "$work/typist.log" | tr -d '\n' | grep -q 'key akey fkey tkey ekey r' ||
    fail "the last word did not arrive: $(tail -n 5 "$work/typist.log" | tr '\n' ' ')"
  order=$("$xprobe" stacking | grep -nx -e Quillory -e Typist | tr '\n' ' ')
  case $order in
  *Typist*Quillory*) ;;
  *) fail "the window is not above the typing window (bottom to top: $order)" ;;
  esac
  grep -q '^focus out' "$work/typist.log" && fail "the typing window lost the focus for a while"
  echo "typed $typed keys into the other window while the reminder came; all arrived there"
  close_app 20
  [ "$app_status" = 0 ] || fail "exit status $app_status"
  ;;
second-start)
  # A second start asks the first to come forward and ends, touching nothing.
  start_display
  launch
  # Shown is enough: the owner listens before its window is shown.
  deadline=$((SECONDS + 300))
  until xdotool search --onlyvisible --name '^Quillory$' >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "the window never showed"
    sleep 0.2
  done
  t0=$(date +%s%N)
  set +e
  HOME=$home timeout 20 "$app" >"$work/second.out" 2>"$work/second.err"
  status=$?
  set -e
  ms=$((($(date +%s%N) - t0) / 1000000))
  [ "$status" = 0 ] || fail "the second start ended with $status: $(cat "$work/second.err")"
  # Loading GTK and WebKit alone takes about a second on a loaded machine; the figure is
  # printed, and only a second start that opens a window and waits would pass this bound.
  [ "$ms" -lt 8000 ] || fail "the second start took $ms ms"
  [ ! -s "$work/second.out" ] && [ ! -s "$work/second.err" ] || fail "the second start said something"
  kill -0 "$app_pid" 2>/dev/null || fail "the first start ended"
  sleep 1
  windows=$(xdotool search --onlyvisible --name '^Quillory$' 2>/dev/null | wc -l)
  [ "$windows" = 1 ] || fail "$windows windows named Quillory"
  echo "the second start ended in $ms ms; one window"
  # A first start that crashed leaves nothing that stops the next one.
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  launch
  deadline=$((SECONDS + 300))
  until xdotool search --onlyvisible --name '^Quillory$' >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "no window after the first start was killed"
    kill -0 "$app_pid" 2>/dev/null || fail "the start after a crash ended: $(cat "$work/app.err")"
    sleep 0.2
  done
  ;;
keeper)
  export XDG_RUNTIME_DIR=$work/run
  # The login's start with no data folder: nothing to keep, and nothing made.
  rm -rf "$home"
  mkdir -p "$home"
  HOME=$home "$app" --keep || fail "the login's start ended with $?"
  [ -z "$(ls -A "$home")" ] || fail "the login's start made $(cd "$home" && find . -mindepth 1 | head -3)"
  [ -z "$(ls -A "$XDG_RUNTIME_DIR")" ] || fail "the login's start left $(ls -A "$XDG_RUNTIME_DIR")"
  start_display
  launch
  "$xprobe" paint Quillory 300000 >/dev/null || fail "the page never painted"
  HOME=$home "$app" companion remind me to stretch in 30 minutes >"$work/said" || fail "no reminder was set"
  # Closed with a reminder to come: the same process goes on as the keeper program,
  # without the window's toolkit and WebKit's processes.
  close_to_keeper
  deadline=$((SECONDS + 20))
  until [ -z "$(ps -o pid= --ppid "$app_pid")" ]; do
    [ $SECONDS -lt $deadline ] || fail "the keeper still has children: $(ps -o pid=,stat=,args= --ppid "$app_pid")"
    sleep 0.5
  done
  "$xprobe" gone Quillory || fail "a window is still there"
  ! grep -q 'libgtk\|libwebkit' "/proc/$app_pid/maps" || fail "the keeper has the window's libraries loaded"
  echo "the keeper: $(grep '^Pss:' "/proc/$app_pid/smaps_rollup" | tr -s ' '), no child processes, no GTK or WebKit"
  # Answered by the keeper (3: a piece of the tunnel missing on this machine).
  st=0
  HOME=$home "$app" status >"$work/status" 2>/dev/null || st=$?
  { [ "$st" = 0 ] || [ "$st" = 3 ]; } && grep -qx 'Tunnel off.' "$work/status" || fail "status ended with $st: $(cat "$work/status")"
  # SIGTERM (a logout) ends the keeper with nothing left behind but the user's data.
  kill -TERM "$app_pid"
  deadline=$((SECONDS + 20))
  while kill -0 "$app_pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "SIGTERM did not end the keeper"
    sleep 0.1
  done
  [ ! -e "$XDG_RUNTIME_DIR/quillory" ] || fail "left in the runtime folder: $(ls -A "$XDG_RUNTIME_DIR/quillory")"
  [ -s "$home/.local/share/quillory/companion" ] || fail "the reminder was lost"
  echo "SIGTERM ended the keeper, the runtime folder empty, the reminder kept"
  # The reminder still to come keeps the next window's program too; a later start gives
  # the window back, in the keeper's own process.
  launch
  "$xprobe" paint Quillory 300000 >/dev/null || fail "the page never painted"
  close_to_keeper
  HOME=$home "$app" || fail "the second start ended with $?"
  deadline=$((SECONDS + 60))
  until xdotool search --onlyvisible --name '^Quillory$' >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "no window after a second start"
    kill -0 "$app_pid" 2>/dev/null || fail "the keeper ended instead of opening the window"
    sleep 0.2
  done
  echo "a second start opened the window again in the same process"
  # Walking away from the reopened window (carried out by it) leaves no work: closed, the
  # program ends, the data folder and the runtime folder empty.
  HOME=$home "$app" walk-away --yes >"$work/gone" 2>&1 || fail "walk-away ended with $?: $(cat "$work/gone")"
  close_app 30
  [ -z "$(ls -A "$home/.local/share/quillory" 2>/dev/null)" ] ||
    fail "the data folder holds $(ls -A "$home/.local/share/quillory")"
  [ ! -e "$XDG_RUNTIME_DIR/quillory" ] || fail "left in the runtime folder: $(ls -A "$XDG_RUNTIME_DIR/quillory")"
  echo "walked away from the reopened window: it ended with the data folder and the runtime folder empty"
  ;;
keeper-reminder)
  # A reminder due while the window is closed: a notification on a private session bus at
  # its time, given by the keeper; picking it (the listener clicks, with a token) opens
  # the window again in the same process. Needs QY_TEST_LISTENER (tests/wayland's
  # notification listener).
  export XDG_RUNTIME_DIR=$work/run
  notes=$work/notes
  dbus-daemon --session --nofork --print-address=3 3>"$work/bus" 2>"$work/bus.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/bus" ] && break; sleep 0.05; done
  [ -s "$work/bus" ] || fail "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  "$QY_TEST_LISTENER" "$notes" "keeper-token" >"$work/listener.out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q ready "$work/listener.out" && break; sleep 0.05; done
  grep -q ready "$work/listener.out" || fail "the notification listener did not start"
  # Set a minute ahead by a clock 20 s behind: due 40 s from now.
  faketime -f -20s "$seed" "$data/companion" remind 60 "stretch your legs" || fail "no reminder seeded"
  due=$(($(date +%s) + 40))
  start_display
  launch
  "$xprobe" paint Quillory 300000 >/dev/null || fail "the page never painted"
  close_to_keeper
  [ "$(date +%s)" -lt "$due" ] || fail "the keeper took over only after the reminder was due"
  deadline=$((SECONDS + 90))
  until [ -s "$notes" ]; do
    [ $SECONDS -lt $deadline ] || fail "no notification"
    kill -0 "$app_pid" 2>/dev/null || fail "the keeper ended before the reminder"
    sleep 0.1
  done
  echo "notified $(($(date +%s) - due)) s after the reminder was due (the beat is 5 s)"
  grep -q "Reminder: stretch your legs" "$notes" || fail "the notification says: $(cat "$notes")"
  deadline=$((SECONDS + 60))
  until xdotool search --onlyvisible --name '^Quillory$' >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "picking the notification opened no window"
    kill -0 "$app_pid" 2>/dev/null || fail "the keeper ended instead of opening the window"
    sleep 0.2
  done
  readlink "/proc/$app_pid/exe" | grep -q 'quillory-keeper$' && fail "the window is not the program's"
  echo "picking it opened the window in the same process"
  # The reminder was given: no work is left, and closing the window ends the program.
  close_app 30
  [ "$app_status" = 0 ] || fail "exit status $app_status after closing"
  [ "$(wc -l <"$notes")" = 1 ] || fail "$(wc -l <"$notes") notifications, not one"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok: $case"
