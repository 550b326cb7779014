# shellcheck shell=bash disable=SC2154
# The window checks the package tests share; sourced. The caller has set xprobe, work (a
# scratch folder) and pids (processes to end on exit).

# Prints the failure, and the app's own words when it ran, and ends the test.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app.err" ] && sed 's/^/  app: /' "$work/app.err" >&2
  exit 1
}
# Milliseconds since a start taken with date +%s%N.
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

# An Xvfb display with xprobe's small window manager on it; exports DISPLAY.
start_display() {
  bash "$(dirname "${BASH_SOURCE[0]}")/../../tools/bed/xvfb.sh" 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  "$xprobe" wm >"$work/wm.log" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/wm.log" && break; sleep 0.05; done
}

# Waits for the window to paint the page: the bead's light figure stands in the middle
# column (the emblem is decoded a little after the first paint), so the picture is not
# black alone. Leaves the screenshot at PNG.
await_page() {
  local png=$1 run_px deadline
  "$xprobe" paint Quillory 300000 >/dev/null || fail "the window never painted"
  deadline=$((SECONDS + 120))
  while :; do
    import -window root -crop 440x680+0+0 +repage "$png"
    run_px=$(convert "$png" -crop 1x680+220+0 +repage -colorspace gray -depth 8 txt:- |
             awk -F'[(,)]' 'NR>1 { v=$4+0; if (v>120) { n++; if (n>best) best=n } else n=0 } END { print best+0 }')
    [ "$run_px" -ge 60 ] && break
    [ $SECONDS -lt $deadline ] || fail "no bead figure on the window (screenshot $png)"
    sleep 1
  done
}

# Closes the window as the title bar's button would and waits for the process PID to end
# with 0. The request is repeated, as GTK now and then drops one.
close_window() {
  local pid=$1 deadline=$((SECONDS + 20)) next=0 status=0
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the app did not end after closing"
    [ $SECONDS -ge $next ] && { "$xprobe" close Quillory 2>/dev/null || true; next=$((SECONDS + 2)); }
    sleep 0.05
  done
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status after closing"
}
