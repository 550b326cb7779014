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
set -u
fd=${1:?usage: xvfb.sh FD [XVFB-ARG...]}
shift
pid=
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null' TERM INT HUP

for ((n = 20; n < 500; n++)); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" "$@" &
  pid=$!
  # The lock file names the server that holds the number; the socket file shows it listens.
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$( { tr -d ' \n' <"/tmp/.X$n-lock"; } 2>/dev/null)" = "$pid" ] && [ -S "/tmp/.X11-unix/X$n" ]; then
      echo "$n" >&"$fd"
      status=0
      while kill -0 "$pid" 2>/dev/null; do wait "$pid"; status=$?; done
      exit "$status"
    fi
    sleep 0.02
  done
  wait "$pid" 2>/dev/null
  pid=
done
echo "xvfb.sh: no free display" >&2
exit 1
