#!/bin/bash
# xvfb.sh FD [XVFB-ARG...]: starts Xvfb on a free display, writes the display's number to
# FD once the server listens, and stays its parent until it ends (TERM, INT and HUP are
# passed on), so a caller ends both by ending this script.
#
# Xvfb's own -displayfd is not used: it makes its sockets before it takes the display's
# lock file, and so unlinks the socket file of a server holding the same number in another
# network namespace (the test bed's), after which two servers share one number and
# sandboxed web processes, which connect through the file, reach the wrong one. A number
# given on the command line is locked first and refused cleanly when taken.
#
# No `set -u`: with it, bash 5.2 ends itself on a TERM that arrives during `wait` instead
# of running the trap, and the server would be left behind.
fd=${1:?usage: xvfb.sh FD [XVFB-ARG...]}
shift
pid=
ready=0
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null' TERM INT HUP
# A server that finds SIGUSR1 ignored sends it to its parent once it accepts clients; the
# socket file alone can still be a server's of the same number that is going away.
trap 'ready=1' USR1
# Starts of this script take turns (tests start displays in parallel), so two of them never
# try one number at once; best effort: a lock that cannot be had in 10 s is done without.
lock=/tmp/.qy-xvfb.lock
{ exec 9>>"$lock" || exec 9<"$lock"; } 2>/dev/null && flock -w 10 9 2>/dev/null || true

for ((n = 20; n < 500; n++)); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  ready=0
  (trap '' USR1; exec Xvfb ":$n" "$@" 9>&-) &
  pid=$!
  while ((!ready)) && kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  if ((ready)); then
    exec 9>&-
    echo "$n" >&"$fd"
    status=0
    while kill -0 "$pid" 2>/dev/null; do wait "$pid"; status=$?; done
    exit "$status"
  fi
  # Taken meanwhile (its lock refused us): the next number.
  wait "$pid" 2>/dev/null
  pid=
done
echo "xvfb.sh: no free display" >&2
exit 1
